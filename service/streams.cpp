/*
 * Runs live transcription streams over WebSocket. offer() stores a key for a session and returns
 * the URL that carries it; accept() matches that key, takes a decoder from the pool and ties
 * socket and decoder together in a Connection. From there text() reads the control messages,
 * append() feeds audio and sends interim words, and finish() sends the final ones. When the socket
 * disconnects, the Connection is deleted and its destructor gives the decoder back.
 */
#include "streams.h"
#include "timing.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRandomGenerator>
#include <QTimer>
#include <QUrlQuery>
#include <QWebSocket>
#include <QWebSocketServer>

namespace pelmar::service {
namespace {

// A partial transcript is offered after every this much new audio.
constexpr std::size_t kPartialEverySamples = 16000;

QString streamKey()
{
    // 24 bytes are the six 32-bit words filled in below, and make 32 Base64 characters with no
    // padding. The URL alphabet lets the key stand in a query string without escaping.
    QByteArray bytes(24, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32*>(bytes.data()), 6);
    return QString::fromLatin1(bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString compact(const QJsonObject& object) { return QString::fromUtf8(QJsonDocument(object).toJson(QJsonDocument::Compact)); }

}  // namespace

// One open stream, a child of the hub, which owns its socket and has a decoder on loan from the
// pool.
struct StreamHub::Connection : QObject {
    StreamHub& hub;
    std::unique_ptr<QWebSocket> socket;
    std::unique_ptr<Transcriber> decoder;
    // Picks the protocol for reading and answering; binary messages count as audio only when it is
    // set.
    bool soniox;
    bool configured = false;
    bool finished = false;
    bool silent = false;  // a test fault: nothing is said after set-up
    QString session;
    std::size_t samples = 0;
    // The value of samples at the last check for a partial, so the difference between the two is
    // the audio heard since.
    std::size_t partialAt = 0;
    QString lastPartial;

    Connection(StreamHub& h, std::unique_ptr<QWebSocket> s, std::unique_ptr<Transcriber> d, bool isSoniox)
        : hub(h), socket(std::move(s)), decoder(std::move(d)), soniox(isSoniox)
    {
        // The utterance must be open before the first audio arrives, because Transcriber::feed()
        // drops samples outside one.
        decoder->begin();
    }
    ~Connection() override
    {
        // Closes an utterance the client abandoned, so the pool gets back an idle decoder. After
        // finish() this call does nothing.
        decoder->end();
        hub.m_decoders.giveBack(std::move(decoder));
    }

    // Feeds 16-bit samples and offers a partial once 16000 new ones have come. With 3200-byte
    // messages that is 1600 samples a time, so the tenth message triggers the first check.
    void append(const QByteArray& bytes)
    {
        if (finished) return;
        if (samples == 0) timingMark("audio-in", session);
        // Two bytes make a sample; an odd last byte is left out by the division.
        const std::size_t count = std::size_t(bytes.size()) / 2;
        decoder->feed(reinterpret_cast<const std::int16_t*>(bytes.constData()), count);
        samples += count;
        // partialAt is an earlier value of samples, so the unsigned difference cannot wrap. The
        // silent test comes after feeding: the decoder still hears the audio.
        if (samples - partialAt < kPartialEverySamples || silent) return;
        // Moved on even when the words turn out unchanged, so the next check waits for another
        // 16000 samples.
        partialAt = samples;
        const QString partial = decoder->partial();
        if (partial == lastPartial) return;
        lastPartial = partial;
        if (soniox) {
            socket->sendTextMessage(compact({{QStringLiteral("tokens"), QJsonArray{QJsonObject{{QStringLiteral("text"), partial}, {QStringLiteral("is_final"), false}}}}}));
        } else {
            socket->sendTextMessage(compact({{QStringLiteral("serverContent"), QJsonObject{{QStringLiteral("interimInputTranscription"), QJsonObject{{QStringLiteral("text"), partial}}}}}}));
        }
    }

    // Ends the utterance and sends its final words; a second call does nothing, and append()
    // ignores audio from here on. The socket stays open.
    void finish()
    {
        if (finished) return;
        finished = true;
        timingMark("stream-end-in", session);
        const QString text = decoder->end();
        if (silent) return;
        if (soniox) {
            QJsonArray tokens;
            // Silence yields no word token, but the "<fin>" token below is still sent, so the
            // client learns that the end was handled.
            if (!text.isEmpty()) tokens.append(QJsonObject{{QStringLiteral("text"), text}, {QStringLiteral("is_final"), true}});
            tokens.append(QJsonObject{{QStringLiteral("text"), QStringLiteral("<fin>")}, {QStringLiteral("is_final"), true}});
            socket->sendTextMessage(compact({{QStringLiteral("tokens"), tokens}, {QStringLiteral("finished"), true}}));
        } else {
            socket->sendTextMessage(compact({{QStringLiteral("serverContent"), QJsonObject{{QStringLiteral("inputTranscription"), QJsonObject{{QStringLiteral("text"), text}}}}}}));
        }
        timingMark("stream-final-out", session);
    }

    void text(const QString& message)
    {
        const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8());
        if (!document.isObject()) {
            refuse(QStringLiteral("Send JSON messages."));
            return;
        }
        const QJsonObject object = document.object();
        if (soniox) {
            if (!configured) {
                // The first JSON object counts as the configuration whatever it holds, so a
                // "finalize" sent first ends nothing.
                configured = true;  // the configuration comes first
                return;
            }
            if (object.value(QStringLiteral("type")).toString() == u"finalize") finish();
            return;
        }
        // Tested before the configured check, as this message is what sets it. A repeated setup is
        // just confirmed again and leaves the utterance as it is.
        if (object.contains(QStringLiteral("setup"))) {
            configured = true;
            socket->sendTextMessage(compact({{QStringLiteral("setupComplete"), QJsonObject{}}}));
            return;
        }
        // A missing or mistyped value gives an empty object, so the message matches neither branch
        // below and is ignored.
        const QJsonObject input = object.value(QStringLiteral("realtimeInput")).toObject();
        if (!configured) {
            refuse(QStringLiteral("Send setup first."));
        } else if (input.contains(QStringLiteral("audio"))) {
            // With the abort option one bad character fails the whole message; skipping it would
            // shift the sample bytes that follow.
            const auto decoded = QByteArray::fromBase64Encoding(input.value(QStringLiteral("audio")).toObject().value(QStringLiteral("data")).toString().toLatin1(),
                                                                QByteArray::AbortOnBase64DecodingErrors);
            if (!decoded) refuse(QStringLiteral("The audio is not Base64."));
            else append(*decoded);
        } else if (input.value(QStringLiteral("audioStreamEnd")).toBool()) {
            finish();
        }
    }

    // Reports the error in the client's own protocol and leaves the stream open, so the client can
    // go on sending.
    void refuse(const QString& why)
    {
        if (soniox) {
            socket->sendTextMessage(compact({{QStringLiteral("error_code"), 400}, {QStringLiteral("error_message"), why}}));
        } else {
            socket->sendTextMessage(compact({{QStringLiteral("error"), QJsonObject{{QStringLiteral("message"), why}}}}));
        }
    }
};

StreamHub::StreamHub(DecoderPool& decoders, StreamFaults faults, QObject* parent)
    : QObject(parent),
      m_server(new QWebSocketServer(QStringLiteral("pelmar-service"), QWebSocketServer::NonSecureMode, this)),
      m_decoders(decoders),
      m_faults(std::move(faults))
{
    // One signal may stand for several waiting connections, so the loop empties the queue.
    connect(m_server, &QWebSocketServer::newConnection, this, [this] {
        while (m_server->hasPendingConnections()) accept(std::unique_ptr<QWebSocket>(m_server->nextPendingConnection()));
    });
}

// A new offer for the same session replaces its key, so the earlier URL stops working. An unknown
// provider gets an empty object and no key is stored. The key lasts until accept() uses it or
// forget() removes it.
QJsonObject StreamHub::offer(const QString& provider, const QString& sessionId, const QString& origin)
{
    if (provider != u"soniox" && provider != u"live") return {};
    const QString key = streamKey();
    m_keys.insert(sessionId, key);
    // The three values go in with a single arg() call, so a percent sign inside the session id is
    // not taken for another placeholder.
    const QString url = origin + QStringLiteral("/api/dictation/stream/%1/%2?key=%3").arg(provider, sessionId, key);
    if (provider == u"soniox") {
        return {{QStringLiteral("provider"), QStringLiteral("soniox")},
                {QStringLiteral("url"), url},
                {QStringLiteral("config"), QJsonObject{{QStringLiteral("model"), QStringLiteral("sphinx-en")}, {QStringLiteral("audio_format"), QStringLiteral("pcm_s16le")}, {QStringLiteral("sample_rate"), 16000}, {QStringLiteral("num_channels"), 1}}}};
    }
    return {{QStringLiteral("provider"), QStringLiteral("live")},
            {QStringLiteral("url"), url},
            {QStringLiteral("setup"), QJsonObject{{QStringLiteral("model"), QStringLiteral("sphinx-en")}}}};
}

void StreamHub::accept(std::unique_ptr<QWebSocket> socket)
{
    // A stream carries 100 ms of audio a message (3.2 kB, or its Base64 in JSON); anything far
    // larger would hold up every other connection while it is read, so it closes the stream.
    constexpr quint64 kMessageLimit = 256 * 1024;
    socket->setMaxAllowedIncomingFrameSize(kMessageLimit);
    socket->setMaxAllowedIncomingMessageSize(kMessageLimit);
    const QUrl url = socket->requestUrl();
    const QStringList path = url.path().split(u'/', Qt::SkipEmptyParts);  // api dictation stream PROVIDER SESSION
    const QString key = QUrlQuery(url).queryItemValue(QStringLiteral("key"));
    // The size test must come first: it keeps the path indexes that follow in range.
    const bool known = path.size() == 5 && path[0] == u"api" && path[1] == u"dictation" && path[2] == u"stream"
                       && (path[3] == u"soniox" || path[3] == u"live") && m_keys.contains(path[4]) && !key.isEmpty()
                       && m_keys.value(path[4]) == key;
    if (!known) {
        socket->close(QWebSocketProtocol::CloseCodePolicyViolated, QStringLiteral("unknown stream"));
        return;  // the socket goes with the unique pointer
    }
    // Taken before the key is removed, so a client turned away for want of a decoder can try the
    // same URL again.
    std::unique_ptr<Transcriber> decoder = m_decoders.take();
    if (!decoder) {
        socket->close(QWebSocketProtocol::CloseCode(1011), QStringLiteral("no decoder"));  // 1011: the server could not go on
        return;
    }
    m_keys.remove(path[4]);  // one connection per session
    timingMark("stream-open", path[4]);
    auto* connection = new Connection(*this, std::move(socket), std::move(decoder), path[3] == u"soniox");
    connection->setParent(this);
    // Faults are copied when the stream opens; a later setFaults() affects streams opened after
    // it.
    connection->silent = m_faults.silent;
    connection->session = path[4];
    QWebSocket* ws = connection->socket.get();
    // Passing the connection as context ends the slot when the connection is destroyed, so the
    // captured pointer is not used after that.
    connect(ws, &QWebSocket::textMessageReceived, connection, [connection](const QString& m) { connection->text(m); });
    connect(ws, &QWebSocket::binaryMessageReceived, connection, [connection](const QByteArray& data) {
        if (!connection->soniox || data.isEmpty()) return;  // the empty message ends the audio
        connection->append(data);
    });
    // Deletion is deferred because the signal comes from the socket that the connection owns;
    // deleting at once would destroy the socket in the middle of its own signal.
    connect(ws, &QWebSocket::disconnected, connection, [connection] { connection->deleteLater(); });
    // A close (or a broken frame) in the same packet as the handshake ends the socket before
    // anyone listened for it: its disconnected signal is gone, and the decoder with it.
    if (ws->state() == QAbstractSocket::UnconnectedState) connection->deleteLater();
    if (m_faults.dropAfterMs > 0) {
        // The connection as context also cancels the timer if the stream has gone before the delay
        // is over.
        QTimer::singleShot(m_faults.dropAfterMs, connection, [connection, reason = m_faults.closeReason] {
            connection->socket->close(QWebSocketProtocol::CloseCode(1011), reason);  // 1011: the server could not go on
        });
    }
}

}  // namespace pelmar::service
