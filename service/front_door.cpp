#include "front_door.h"

#include <QDateTime>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QWebSocketServer>

#include <algorithm>
#include <limits>
#include <memory>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmar::service {
namespace {

constexpr qsizetype kHeadLimit = 16 * 1024;
constexpr int kHeadWaitMs = 10'000;
// Requests of one connection passed on before their replies went out, and reply bytes that may
// wait for a client that does not read before no more of its requests are taken.
constexpr int kRequestsInFlight = 8;
constexpr qint64 kRepliesBuffered = 1024 * 1024;
// The largest body any route takes: an 8 MiB artwork sheet with its form around it.
constexpr qint64 kBodyLimit = 9 * 1024 * 1024;

// A client's last piece of a request body waits for our acknowledgement of the pieces before
// it (its Nagle algorithm), and the kernel holds that acknowledgement back for up to 40 ms:
// after each read it is asked to send it at once. (Linux resets that after a while, so each
// read asks again.)
void acknowledgeAtOnce(QTcpSocket* socket)
{
#ifdef TCP_QUICKACK
    int on = 1;
    ::setsockopt(int(socket->socketDescriptor()), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
#else
    (void)socket;
#endif
}

struct HeaderLine {
    QByteArray name;  // lower case
    QByteArray value;
};

// The header lines of `head` (its request line skipped); nothing when a line is folded or
// malformed, which no client of this service sends and which servers read differently.
std::optional<QList<HeaderLine>> headerLines(const QByteArray& head)
{
    QList<HeaderLine> lines;
    const QList<QByteArray> raw = head.split('\n');
    for (qsizetype i = 1; i < raw.size(); ++i) {
        QByteArray line = raw[i];
        if (line.endsWith('\r')) line.chop(1);
        if (line.isEmpty()) continue;
        if (line.startsWith(' ') || line.startsWith('\t')) return std::nullopt;  // obsolete line folding
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) return std::nullopt;
        const QByteArray name = line.left(colon);
        if (name.contains(' ') || name.contains('\t')) return std::nullopt;  // "Content-Length : 5"
        lines.append({name.toLower(), line.mid(colon + 1).trimmed()});
    }
    return lines;
}

// The one value of header `name` in `lines`, or nothing; `count` says how often it was given.
std::optional<QByteArray> single(const QList<HeaderLine>& lines, const char* name, int& count)
{
    std::optional<QByteArray> value;
    count = 0;
    for (const HeaderLine& line : lines) {
        if (line.name != name) continue;
        ++count;
        value = line.value;
    }
    return value;
}

// The value of header `name` (lower case) in `head`, or nothing.
std::optional<QByteArray> headerValue(const QByteArray& head, const char* name)
{
    const std::optional<QList<HeaderLine>> lines = headerLines(head);
    if (!lines) return std::nullopt;
    int count = 0;
    return single(*lines, name, count);
}

bool isDigits(const QByteArray& text)
{
    return !text.isEmpty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A line feed not preceded by a carriage return. The HTTP server behind the door ends a head at
// "\n\n" as well as at "\r\n\r\n": a head with a bare line feed would be split differently by
// the two, so the door refuses it (and does not wait for the end of a head that has one).
bool hasBareLineFeed(const QByteArray& head)
{
    for (qsizetype i = head.indexOf('\n'); i >= 0; i = head.indexOf('\n', i + 1)) {
        if (i == 0 || head[i - 1] != '\r') return true;
    }
    return false;
}

const DoorRefusal kBareLineFeed{400, "Bad Request", "A line of the request ends without a carriage return."};

QByteArray refusalReply(const DoorRefusal& refusal)
{
    const QByteArray body = QByteArray("{\"error\":\"") + refusal.text + "\"}";
    return QByteArray("HTTP/1.1 ") + QByteArray::number(refusal.status) + ' ' + refusal.reason
           + "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " + QByteArray::number(body.size())
           + "\r\n\r\n" + body;
}

}  // namespace

QList<QByteArray> loopbackHosts(quint16 port)
{
    const QByteArray suffix = ':' + QByteArray::number(port);
    return {"127.0.0.1" + suffix, "localhost" + suffix, "[::1]" + suffix};
}

std::optional<DoorRefusal> checkHead(const QByteArray& head, const QList<QByteArray>& hosts)
{
    const std::optional<QList<HeaderLine>> lines = headerLines(head);
    if (!lines) return DoorRefusal{400, "Bad Request", "A header line is folded or malformed."};
    int lengths = 0;
    int encodings = 0;
    int hostCount = 0;
    int origins = 0;
    const std::optional<QByteArray> length = single(*lines, "content-length", lengths);
    single(*lines, "transfer-encoding", encodings);
    const std::optional<QByteArray> host = single(*lines, "host", hostCount);
    const std::optional<QByteArray> origin = single(*lines, "origin", origins);
    if (lengths > 1 || encodings > 1 || hostCount > 1 || origins > 1 || (lengths > 0 && encodings > 0)) {
        return DoorRefusal{400, "Bad Request", "A framing header is given more than once, or both kinds are."};
    }
    if (encodings > 0) return DoorRefusal{411, "Length Required", "Send the body with a Content-Length."};
    if (hasBareLineFeed(head)) return kBareLineFeed;
    if (length) {
        bool fits = false;
        (void)length->toLongLong(&fits);
        if (!isDigits(*length) || !fits) return DoorRefusal{400, "Bad Request", "The Content-Length is not a number."};
    }
    if (!host || !hosts.contains(host->toLower())) {
        return DoorRefusal{421, "Misdirected Request", "This service answers only to its loopback address."};
    }
    const QByteArray method = head.left(head.indexOf(' '));
    const bool changesState = method != "GET" && method != "HEAD" && method != "OPTIONS";
    if (changesState && origin) {
        const QByteArray prefix = "http://";
        const bool ours = origin->startsWith(prefix) && hosts.contains(origin->mid(prefix.size()).toLower());
        if (!ours) return DoorRefusal{403, "Forbidden", "Requests from other sites are refused."};
    }
    return std::nullopt;
}

RequestFramer::Step RequestFramer::take(const QByteArray& bytes, int room)
{
    Step step;
    if (m_refused) return step;  // nothing after a refusal goes on, whatever else arrives
    QByteArray rest = m_held + bytes;
    m_held.clear();
    while (!rest.isEmpty()) {
        if (m_bodyLeft > 0) {
            const qsizetype n = qsizetype(std::min<qint64>(m_bodyLeft, rest.size()));
            step.pass += rest.left(n);
            rest.remove(0, n);
            m_bodyLeft -= n;
            continue;
        }
        if (m_closed) break;  // the client said it sends nothing after its last request
        if (step.requests >= room) {
            m_held = rest;  // waits for replies to go out first
            break;
        }
        m_head += rest;
        rest.clear();
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0) {
            if (hasBareLineFeed(m_head)) step.refuse = kBareLineFeed;
            else if (m_head.size() > kHeadLimit) step.refuse = DoorRefusal{431, "Request Header Fields Too Large", "The request head is too large."};
            break;
        }
        const QByteArray head = m_head.left(end + 4);
        rest = m_head.mid(end + 4);
        m_head.clear();
        if (const std::optional<DoorRefusal> refused = checkHead(head.left(end), m_hosts)) {
            step.refuse = refused;
            break;
        }
        const qint64 size = headerValue(head.left(end), "content-length").value_or("0").toLongLong();
        if (size > m_bodyLimit) {
            step.refuse = DoorRefusal{413, "Payload Too Large", "The request is too large."};
            break;
        }
        step.pass += head;
        ++step.requests;
        m_bodyLeft = size;
        if (headerValue(head.left(end), "connection").value_or(QByteArray()).toLower() == "close") {
            step.closeAfter = true;
            m_closed = true;
        }
    }
    m_refused = step.refuse.has_value();
    return step;
}

int ReplyFramer::take(const QByteArray& bytes)
{
    int completed = 0;
    QByteArray rest = bytes;
    while (!rest.isEmpty()) {
        if (m_bodyLeft > 0) {
            const qsizetype n = qsizetype(std::min<qint64>(m_bodyLeft, rest.size()));
            rest.remove(0, n);
            m_bodyLeft -= n;
            if (m_bodyLeft == 0) ++completed;
            continue;
        }
        m_head += rest;
        rest.clear();
        const qsizetype end = m_head.indexOf("\r\n\r\n");
        if (end < 0) break;
        const QByteArray head = m_head.left(end);
        rest = m_head.mid(end + 4);
        m_head.clear();
        // A reply without a length runs to the end of the connection; the door then never
        // counts it complete, and the connection ends when the server closes it.
        m_bodyLeft = headerValue(head, "content-length").value_or("-1").toLongLong();
        if (m_bodyLeft < 0) m_bodyLeft = std::numeric_limits<qint64>::max();
        if (m_bodyLeft == 0) ++completed;
    }
    return completed;
}

void InProcessServer::hand(QTcpSocket* socket)
{
    addPendingConnection(socket);
    emit newConnection();
}

void InProcessServer::incomingConnection(qintptr descriptor) { ::close(int(descriptor)); }

FrontDoor::FrontDoor(QWebSocketServer& streams, std::function<int()> replyDelayMs, QObject* parent)
    : QObject(parent), m_listener(new QTcpServer(this)), m_streams(streams), m_replyDelayMs(std::move(replyDelayMs))
{
    connect(m_listener, &QTcpServer::newConnection, this, [this] {
        while (QTcpSocket* client = m_listener->nextPendingConnection()) admit(client);
    });
}

quint16 FrontDoor::listen(const QHostAddress& address, quint16 port, InProcessServer& http)
{
    m_http = &http;
    if (!m_listener->listen(address, port)) return 0;
    m_hosts = loopbackHosts(m_listener->serverPort());
    return m_listener->serverPort();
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
        if (hasBareLineFeed(end < 0 ? seen : seen.left(end))) {
            client->disconnect(this);
            delete waiting;
            client->write(refusalReply(kBareLineFeed));
            client->disconnectFromHost();
            return;
        }
        if (end < 0 && seen.size() < kHeadLimit) return;  // the head is not complete yet
        client->disconnect(this);
        delete waiting;
        if (end < 0) {
            client->write("HTTP/1.1 431 Request Header Fields Too Large\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            client->disconnectFromHost();
        } else if (headerValue(seen.left(end), "upgrade").value_or(QByteArray()).toLower() == "websocket") {
            if (const std::optional<DoorRefusal> refused = checkHead(seen.left(end), m_hosts)) {
                client->write(refusalReply(*refused));
                client->disconnectFromHost();
                return;
            }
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
    // The HTTP server's end of the connection is one side of a socket pair it is handed
    // directly; it listens on no port, so nothing outside the process reaches it.
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
        client->write(refusalReply(DoorRefusal{503, "Service Unavailable", "The service is out of connections."}));
        client->disconnectFromHost();
        return;
    }
    auto* backend = new QTcpSocket(client);
    auto* serverEnd = new QTcpSocket();
    if (!backend->setSocketDescriptor(ends[0]) || !serverEnd->setSocketDescriptor(ends[1])) {
        ::close(ends[0]);
        ::close(ends[1]);
        delete serverEnd;
        client->abort();
        return;
    }
    m_http->hand(serverEnd);

    QPointer<QTcpSocket> clientAlive(client);
    auto framer = std::make_shared<RequestFramer>(kBodyLimit, m_hosts);
    auto replies = std::make_shared<ReplyFramer>();
    // Requests passed on whose replies are not complete, and whether the client asked to close.
    auto open = std::make_shared<int>(0);
    auto closing = std::make_shared<bool>(false);
    // A refused request's answer, held until the replies of the requests before it went out
    // (replies keep the order of their requests); then the connection ends.
    auto refusal = std::make_shared<std::optional<DoorRefusal>>();
    auto refuseNow = [client, backend, refusal] {
        client->write(refusalReply(**refusal));
        client->disconnect(backend);
        backend->abort();
        client->disconnectFromHost();
    };
    // Idle between requests, or slow with a body: the connection ends.
    auto* idle = new QTimer(client);
    idle->setSingleShot(true);
    connect(idle, &QTimer::timeout, client, [client, framer] {
        if (framer->midRequest()) {
            client->write(refusalReply(DoorRefusal{408, "Request Timeout", "The request did not arrive in time."}));
        }
        client->disconnectFromHost();
    });
    // A request's head and body have a deadline from their start, which later bytes do not
    // move: a byte every few seconds would otherwise hold the connection for ever.
    auto underWay = std::make_shared<bool>(false);
    auto rearm = [this, idle, framer, open, underWay] {
        if (framer->midRequest()) {
            if (!*underWay) idle->start(m_timeouts.bodyMs);
            *underWay = true;
            return;
        }
        *underWay = false;
        if (*open == 0) idle->start(m_timeouts.idleMs);
        else idle->stop();  // the server is working on a reply
    };
    // Requests are passed on a few at a time: a client that sends many and reads none of the
    // replies would otherwise have them pile up here. What it sends meanwhile waits in its own
    // socket (the read buffer is small).
    client->setReadBufferSize(kHeadLimit * 4);
    auto forward = [client, backend, framer, open, closing, rearm, underWay, refusal, refuseNow] {
        if (*refusal) return;
        if (*open >= kRequestsInFlight || client->bytesToWrite() >= kRepliesBuffered) return;
        const QByteArray received = client->readAll();
        acknowledgeAtOnce(client);
        const RequestFramer::Step step = framer->take(received, kRequestsInFlight - *open);
        if (step.requests > 0) *underWay = false;  // a head arrived: its body's time starts now
        backend->write(step.pass);
        *open += step.requests;
        *closing = *closing || step.closeAfter;
        if (step.refuse) {
            *refusal = step.refuse;
            if (*open == 0) refuseNow();
            return;
        }
        rearm();
    };
    connect(client, &QTcpSocket::readyRead, backend, forward);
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
    // A reply counts as given once it went out to the client (a held-back one is still open).
    connect(backend, &QTcpSocket::readyRead, client, [backend, pass, replies, open, closing, rearm, forward, refusal, refuseNow] {
        const QByteArray bytes = backend->readAll();
        const int completed = replies->take(bytes);
        pass([bytes, completed, open, closing, rearm, forward, refusal, refuseNow](QTcpSocket* to) {
            to->write(bytes);
            *open = std::max(0, *open - completed);
            if (*refusal) {
                if (*open == 0) refuseNow();
                return;
            }
            if (*closing && *open == 0) to->disconnectFromHost();  // the client asked to close after this reply
            rearm();
            // Room for the requests that waited, once the replies before them are on their way
            // out (not piling up unread).
            if (completed > 0 && to->bytesToWrite() < kRepliesBuffered) forward();
        });
    });
    connect(client, &QTcpSocket::bytesWritten, backend, [client, forward] {
        if (client->bytesToWrite() < kRepliesBuffered) forward();
    });
    // Either side closing closes the other once what it sent has gone out.
    connect(backend, &QTcpSocket::disconnected, client, [pass] { pass([](QTcpSocket* to) { to->disconnectFromHost(); }); });
    connect(backend, &QTcpSocket::errorOccurred, client, [client](QAbstractSocket::SocketError error) {
        if (error != QAbstractSocket::RemoteHostClosedError) client->disconnectFromHost();
    });
    connect(client, &QTcpSocket::disconnected, backend, [backend] { backend->disconnectFromHost(); });
    rearm();
    forward();  // the head is already waiting
}

}  // namespace pelmar::service
