#pragma once
// Live transcription over WebSocket, in the two protocols the
// companion speaks: the Soniox protocol (configuration first, binary audio, tokens with
// is_final, "finalize" answered with "<fin>" and finished) and the second one (setup and
// setupComplete, realtimeInput audio in Base64, serverContent transcriptions). Each session
// that offers a stream gets a URL with a key of its own; a connection without it is closed.
//
// Thread rule: the server's thread.

#include "transcriber.h"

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
};

class StreamHub : public QObject {
    Q_OBJECT
public:
    StreamHub(Transcriber& transcriber, StreamFaults faults, QObject* parent = nullptr);

    // Listens for stream connections on 127.0.0.1 (port 0 picks one); answers the port or 0.
    quint16 listen(quint16 port);
    // "soniox" or "live" (anything else: no stream); answers the session's stream description.
    QJsonObject offer(const QString& provider, const QString& sessionId);

private:
    struct Connection;
    void accept(std::unique_ptr<QWebSocket> socket);

    QWebSocketServer* m_server;
    Transcriber& m_transcriber;
    StreamFaults m_faults;
    QHash<QString, QString> m_keys;  // session id → stream key
};

}  // namespace pelmar::service
