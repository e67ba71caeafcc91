#include "front_door.h"

#include <QDateTime>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocketServer>

#include <algorithm>
#include <memory>

namespace pelmar::service {
namespace {

constexpr qsizetype kHeadLimit = 16 * 1024;
constexpr int kHeadWaitMs = 10'000;

// True when the head asks to become a WebSocket ("Upgrade: websocket", any case).
bool asksForWebSocket(const QByteArray& head)
{
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0) continue;
        if (line.left(colon).trimmed().toLower() == "upgrade" && line.mid(colon + 1).trimmed().toLower() == "websocket") return true;
    }
    return false;
}

}  // namespace

FrontDoor::FrontDoor(QWebSocketServer& streams, std::function<int()> replyDelayMs, QObject* parent)
    : QObject(parent), m_listener(new QTcpServer(this)), m_streams(streams), m_replyDelayMs(std::move(replyDelayMs))
{
    connect(m_listener, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = m_listener->nextPendingConnection()) admit(client);
    });
}

quint16 FrontDoor::listen(const QHostAddress& address, quint16 port, quint16 httpPort)
{
    m_httpPort = httpPort;
    return m_listener->listen(address, port) ? m_listener->serverPort() : 0;
}

void FrontDoor::admit(QTcpSocket* client)
{
    // The head is only peeked at: whoever takes the connection reads it from the start.
    auto* waiting = new QTimer(client);
    waiting->setSingleShot(true);
    connect(waiting, &QTimer::timeout, client, [client] { client->abort(); });
    connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
    auto decide = [this, client, waiting] {
        const QByteArray seen = client->peek(kHeadLimit);
        const qsizetype end = seen.indexOf("\r\n\r\n");
        if (end < 0 && seen.size() < kHeadLimit) return;  // the head is not complete yet
        client->disconnect(this);
        delete waiting;
        if (end < 0) {
            client->write("HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            client->disconnectFromHost();
        } else if (asksForWebSocket(seen.left(end))) {
            disconnect(client, &QTcpSocket::disconnected, client, nullptr);
            m_streams.handleConnection(client);
            emit client->readyRead();  // the handshake is already waiting in the buffer
        } else {
            pipe(client);
        }
    };
    connect(client, &QTcpSocket::readyRead, this, decide);
    waiting->start(kHeadWaitMs);
    if (client->bytesAvailable() > 0) decide();
}

void FrontDoor::pipe(QTcpSocket* client)
{
    auto* backend = new QTcpSocket(client);
    QPointer<QTcpSocket> clientAlive(client);
    connect(client, &QTcpSocket::readyRead, backend, [client, backend] {
        if (backend->state() == QAbstractSocket::ConnectedState) backend->write(client->readAll());
    });
    connect(backend, &QTcpSocket::connected, client, [client, backend] { backend->write(client->readAll()); });
    // Held-back pieces keep their order: none is due before the one sent ahead of it.
    auto lastDue = std::make_shared<qint64>(0);
    auto pass = [this, clientAlive, lastDue](std::function<void(QTcpSocket*)> step) {
        const int delay = m_replyDelayMs ? m_replyDelayMs() : 0;
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        if (delay <= 0 && *lastDue <= now) {
            step(clientAlive.data());
            return;
        }
        *lastDue = std::max(now + delay, *lastDue);
        QTimer::singleShot(int(*lastDue - now), clientAlive.data(), [clientAlive, step] {
            if (clientAlive) step(clientAlive.data());
        });
    };
    connect(backend, &QTcpSocket::readyRead, client, [backend, pass] {
        pass([bytes = backend->readAll()](QTcpSocket* to) { to->write(bytes); });
    });
    // Either side closing closes the other once what it sent has gone out.
    connect(backend, &QTcpSocket::disconnected, client, [pass] { pass([](QTcpSocket* to) { to->disconnectFromHost(); }); });
    connect(backend, &QTcpSocket::errorOccurred, client, [client](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError) client->disconnectFromHost();
    });
    connect(client, &QTcpSocket::disconnected, backend, [backend] { backend->disconnectFromHost(); });
    backend->connectToHost(QHostAddress::LocalHost, m_httpPort);
}

}  // namespace pelmar::service
