#pragma once
// Live transcription over WebSocket, in the two protocols the
// companion speaks: the Soniox protocol (configuration first, binary audio, tokens with
// is_final, "finalize" answered with "<fin>" and finished) and the second one (setup and
// setupComplete, realtimeInput audio in Base64, serverContent transcriptions). Each session
// that offers a stream gets a URL with a key of its own; a connection without it is closed.
// The connections arrive through the service's one port (front_door.h).
//
// Thread rule: the server's thread.

#include "decoder_pool.h"

#include <QHash>
#include <QObject>
#include <QUrl>

#include <memory>
#include <vector>

class QWebSocket;
class QWebSocketServer;

namespace pelmar::service {

struct StreamFaults {
    int dropAfterMs = 0;  // close every stream this long after it opened (0: never)
    QString closeReason;
    bool silent = false;  // after set-up the recogniser says nothing more, not even its end
};

class StreamHub : public QObject {
    Q_OBJECT
public:
    StreamHub(DecoderPool& decoders, StreamFaults faults, QObject* parent = nullptr);

    // Takes the connections the front door hands over (it never listens itself).
    QWebSocketServer& connections() { return *m_server; }
    // "soniox" or "live" (anything else: no stream); answers the session's stream description
    // with a URL on `origin` (for example "ws://127.0.0.1:8787").
    QJsonObject offer(const QString& provider, const QString& sessionId, const QString& origin);
    // The session is over: its stream's key no longer opens a stream.
    void forget(const QString& sessionId) { m_keys.remove(sessionId); }
    void setFaults(StreamFaults faults) { m_faults = std::move(faults); }
    const StreamFaults& faults() const { return m_faults; }

private:
    struct Connection;
    void accept(std::unique_ptr<QWebSocket> socket);

    QWebSocketServer* m_server;
    // Each open stream decodes with a decoder of its own, as the audio arrives.
    DecoderPool& m_decoders;
    StreamFaults m_faults;
    QHash<QString, QString> m_keys;  // session id → stream key
};

}  // namespace pelmar::service
