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
// The largest body any route takes: an 8 MiB artwork sheet with its form around it.
constexpr qint64 kBodyLimit = 9 * 1024 * 1024;

// The value of header `name` (lower case) in `head`, or nothing; an empty value when it is
// given more than once with different values.
std::optional<QByteArray> headerValue(const QByteArray& head, const QByteArray& name)
{
    std::optional<QByteArray> found;
    for (const QByteArray& line : head.split('\n')) {
        const qsizetype colon = line.indexOf(':');
        if (colon < 0 || line.left(colon).trimmed().toLower() != name) continue;
        const QByteArray value = line.mid(colon + 1).trimmed();
        if (found && *found != value) return QByteArray();
        found = value;
    }
    return found;
}

}  // namespace

RequestFramer::Step RequestFramer::take(const QByteArray& bytes)
{
    Step step;
    QByteArray rest = bytes;
    while (!rest.isEmpty()) {
        if (m_bodyLeft > 0) {
            const qsizetype n = qsizetype(std::min<qint64>(m_bodyLeft, rest.size()));
            step.pass += rest.left(n);
            rest.remove(0, n);
            m_bodyLeft -= n;
            continue;
        }
        m_head += rest;
        rest.clear();
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (m_head.size() > kHeadLimit) step.refuse = Refusal{431, "Request Header Fields Too Large", "The request head is too large."};
            break;
        }
        const QByteArray head = m_head.left(end + 4);
        rest = m_head.mid(end + 4);
        m_head.clear();
        if (headerValue(head, "transfer-encoding")) {
            step.refuse = Refusal{411, "Length Required", "Send the body with a Content-Length."};
            break;
        }
        const std::optional<QByteArray> length = headerValue(head, "content-length");
        bool isNumber = true;
        const qint64 size = length ? length->toLongLong(&isNumber) : 0;
        if (!isNumber || size < 0 || (length && length->isEmpty())) {
            step.refuse = Refusal{400, "Bad Request", "The Content-Length is not a number."};
            break;
        }
        if (size > m_bodyLimit) {
            step.refuse = Refusal{413, "Payload Too Large", "The request is too large."};
            break;
        }
        step.pass += head;
        m_bodyLeft = size;
    }
    return step;
}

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
        } else if (headerValue(seen.left(end), "upgrade").value_or(QByteArray()).toLower() == "websocket") {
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
    auto framer = std::make_shared<RequestFramer>(kBodyLimit);
    auto forward = [client, backend, framer] {
        if (backend->state() != QAbstractSocket::ConnectedState) return;  // sent once connected
        const RequestFramer::Step step = framer->take(client->readAll());
        backend->write(step.pass);
        if (!step.refuse) return;
        const QByteArray body = QByteArray("{\"error\":\"") + step.refuse->text + "\"}";
        client->write(QByteArray("HTTP/1.1 ") + QByteArray::number(step.refuse->status) + ' ' + step.refuse->reason
                      + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size())
                      + "\r\n\r\n" + body);
        client->disconnect(backend);
        backend->abort();
        client->disconnectFromHost();
    };
    connect(client, &QTcpSocket::readyRead, backend, forward);
    connect(backend, &QTcpSocket::connected, client, forward);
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
