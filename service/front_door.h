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
#include <QObject>

#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;
class QWebSocketServer;

namespace pelmar::service {

// Follows the requests on one connection: heads, and bodies by their Content-Length.
class RequestFramer {
public:
    explicit RequestFramer(qint64 bodyLimit) : m_bodyLimit(bodyLimit) {}

    struct Refusal {
        int status;
        const char* reason;  // status line text
        const char* text;    // the `error` of the reply
    };
    struct Step {
        QByteArray pass;                // what may go on to the server
        std::optional<Refusal> refuse;  // then answer this and close
    };
    Step take(const QByteArray& bytes);

private:
    qint64 m_bodyLimit;
    QByteArray m_head;
    qint64 m_bodyLeft = 0;
};

class FrontDoor : public QObject {
    Q_OBJECT
public:
    // `replyDelayMs` is asked for every piece of a reply; 0 passes it on at once.
    FrontDoor(QWebSocketServer& streams, std::function<int()> replyDelayMs, QObject* parent = nullptr);

    // Listens on `address`:`port` (0 picks one) and pipes HTTP to 127.0.0.1:`httpPort`;
    // answers the port, or 0 on failure.
    quint16 listen(const QHostAddress& address, quint16 port, quint16 httpPort);

private:
    void admit(QTcpSocket* client);
    void pipe(QTcpSocket* client);

    QTcpServer* m_listener;
    QWebSocketServer& m_streams;
    std::function<int()> m_replyDelayMs;
    quint16 m_httpPort = 0;
};

}  // namespace pelmar::service
