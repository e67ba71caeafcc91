#pragma once
// The service's one public port. Browsers and the companion expect the dictation API and its
// live streams on the same origin, but the packaged HTTP server cannot upgrade a request to a
// WebSocket. So the door reads each new connection's request head, hands WebSocket upgrades
// to the stream server and pipes every other connection, byte for byte, to the HTTP server
// listening on a private loopback port. Replies can be held back for a while (a test fault).
//
// Thread rule: the server's thread.

#include <QHostAddress>
#include <QObject>

#include <functional>

class QTcpServer;
class QTcpSocket;
class QWebSocketServer;

namespace pelmar::service {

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
