#pragma once
// The service's one public port. Browsers and the companion expect the dictation API and its
// live streams on the same origin, but the packaged HTTP server cannot upgrade a request to a
// WebSocket. So the door reads each new connection's request head, hands WebSocket upgrades
// to the stream server and pipes every other connection, byte for byte, to the HTTP server
// listening on a private loopback port. On the way it follows each request's framing, so a
// body larger than the service takes is refused from its head, before any of it is buffered.
// Replies can be held back for a while (a test fault).
//
// Thread rule: the server's thread.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>

#include <functional>
#include <limits>
#include <optional>

#include <QTcpServer>

class QTcpSocket;
class QWebSocketServer;

namespace pelmar::service {

// The names a browser may use for the service: 127.0.0.1, localhost and [::1] with its port.
// A request naming any other host comes from a page that rebound its own name to loopback.
QList<QByteArray> loopbackHosts(quint16 port);

// Checks one request head (request line and headers, without the blank line) before anything
// of it reaches a handler: framing headers given once, never folded, never both kinds; Host
// one of `hosts`; and on a request that changes state (any method but GET, HEAD and OPTIONS),
// an Origin, when the browser sends one, on one of those hosts. Answers the refusal, if any.
struct DoorRefusal {
    int status;
    const char* reason;  // status line text
    const char* text;    // the `error` of the reply
};
std::optional<DoorRefusal> checkHead(const QByteArray& head, const QList<QByteArray>& hosts);

// Follows the requests on one connection: heads, and bodies by their Content-Length.
class RequestFramer {
public:
    RequestFramer(qint64 bodyLimit, QList<QByteArray> hosts) : m_bodyLimit(bodyLimit), m_hosts(std::move(hosts)) {}

    struct Step {
        QByteArray pass;                // what may go on to the server
        std::optional<DoorRefusal> refuse;  // then answer this and close
        int requests = 0;               // requests whose head went on in this step
        bool closeAfter = false;        // one of them said "Connection: close": nothing after it goes on
    };
    // Passes at most `room` new requests; what follows them is held until the next take().
    // Once it has refused, it passes nothing more.
    Step take(const QByteArray& bytes, int room = std::numeric_limits<int>::max());
    // True while a head or body is partly received.
    bool midRequest() const { return !m_head.isEmpty() || m_bodyLeft > 0; }

private:
    qint64 m_bodyLimit;
    QList<QByteArray> m_hosts;
    QByteArray m_head;
    QByteArray m_held;  // requests beyond the room of the last take()
    qint64 m_bodyLeft = 0;
    bool m_closed = false;
    bool m_refused = false;
};

// Follows the replies on one connection, so the door knows when each is complete: by their
// Content-Length, or, without one, at the end of the connection.
class ReplyFramer {
public:
    // Answers how many replies `bytes` completed.
    int take(const QByteArray& bytes);

private:
    QByteArray m_head;
    qint64 m_bodyLeft = 0;
};

// The HTTP server's listener, which serves only what the front door hands it: connected
// sockets of a private pair, taken as if they had arrived. It holds a loopback port only
// because the HTTP server expects a listening server, and drops every connection made to it.
class InProcessServer : public QTcpServer {
    Q_OBJECT
public:
    using QTcpServer::QTcpServer;
    bool start() { return listen(QHostAddress::LocalHost, 0); }
    void hand(QTcpSocket* socket);

protected:
    void incomingConnection(qintptr descriptor) override;
};

// A connection with no request under way is closed after `idleMs`; a request's body must
// arrive within `bodyMs` of its head, and a later request's head within `bodyMs` of its first
// byte.
struct DoorTimeouts {
    int idleMs = 15'000;
    int bodyMs = 30'000;
};

class FrontDoor : public QObject {
    Q_OBJECT
public:
    // `replyDelayMs` is asked for every piece of a reply; 0 passes it on at once.
    FrontDoor(QWebSocketServer& streams, std::function<int()> replyDelayMs, QObject* parent = nullptr);

    // Listens on `address`:`port` (0 picks one) and hands HTTP to `http`, which no one outside
    // this process can reach (it listens on no port): each connection gets a private socket
    // pair whose far end `http` takes. Answers the port, or 0 on failure.
    quint16 listen(const QHostAddress& address, quint16 port, InProcessServer& http);
    void setTimeouts(DoorTimeouts timeouts) { m_timeouts = timeouts; }

private:
    void admit(QTcpSocket* client);
    void pipe(QTcpSocket* client);

    QTcpServer* m_listener;
    QWebSocketServer& m_streams;
    std::function<int()> m_replyDelayMs;
    InProcessServer* m_http = nullptr;
    QList<QByteArray> m_hosts;
    DoorTimeouts m_timeouts;
};

}  // namespace pelmar::service
