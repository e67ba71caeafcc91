#pragma once
// The local stand-in for the Pelmar service: the desktop API (pairing, pet state, account),
// the dictation API (sessions, chunk transcription, finish with the write-up, settings,
// usage, models) and the page where the user confirms a pairing.
//
// Thread rule: everything runs on the thread of the Qt event loop, except speech recognition
// of chunks and tails, which runs on the server's recognition threads and answers back here.

#include "database.h"
#include "decoder_pool.h"
#include "front_door.h"
#include "streams.h"

#include <QHash>
#include <QHttpServer>
#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QTcpSocket>
#include <QThreadPool>

#include <functional>
#include <optional>
#include <vector>

namespace pelmar::service {

// A fault for tests: the next `count` requests whose path begins with `path` (and ends with
// `endsWith`, when given) are answered with `status` and `body` (sent as it is, JSON or not)
// instead of being served; with `forMs`, every such request until that long after the rule was
// set. `retryAfterSeconds` adds a Retry-After header.
struct FailRule {
    QString path;
    int status = 503;
    QByteArray body;
    int count = 1;
    QString endsWith;
    int retryAfterSeconds = 0;
    qint64 untilMs = 0;  // set from forMs: the rule holds until then, whatever the count
    // The matching request gets no answer at all until the faults are changed (uploads and
    // the finish only): a reply that never comes.
    bool hold = false;
};

// Faults for tests, all off by default. Set from the command line, and at run time through
// POST /control/faults when the service was started with --control.
struct Faults {
    int failUploads = 0;  // answer this many chunk uploads with `failStatus`
    int failStatus = 503;
    int replyDelayMs = 0;  // hold every reply back this long
    QList<FailRule> failRules;
    StreamFaults stream;
};

struct ServiceOptions {
    qint64 freeWeeklyWords = 2000;
    qint64 pairCodeLifetimeMs = 10 * 60 * 1000;
    // A dictation session not finished within this long is abandoned: forgotten, with its
    // stream's key, when the next one starts (a dictation is at most five minutes long).
    qint64 sessionLifetimeMs = 30 * 60 * 1000;
    std::optional<QString> stream;  // when given, the live stream sessions offer from now on
    bool control = false;           // offer POST /control/faults
    DoorTimeouts timeouts;
    Faults faults;
};

class Server {
public:
    Server(Database& database, DecoderPool& decoders, ServiceOptions options);
    ~Server();

    // Listens on `address`:`port` (0 picks a free port); answers the port, or 0 on failure.
    quint16 listen(const QHostAddress& address, quint16 port);

private:
    struct Session {
        QString deviceId;
        qint64 startedMs = 0;
    };

    void routeDesktop();
    void routeDictation();
    void routePages();
    void routePetPages();
    void routeDictationPage();
    void routeChatPage();
    struct Refusal {
        QHttpServerResponder::StatusCode status;
        QString text;
        int retryAfterSeconds = 0;
    };
    static constexpr int kWrongCodesAllowed = 10;
    static constexpr qint64 kWrongCodeWindowMs = 60'000;
    // Confirms the pairing whose code the user typed; why not, when it cannot.
    std::optional<Refusal> confirmPairing(const QString& code);
    // The pet after a change made on a page, stored; false when it could not be stored.
    bool storePet(const QJsonObject& pet);

    std::optional<Device> authorised(const QHttpServerRequest& request);
    // The session `id` of the desktop `deviceId` while within its lifetime, else none; one past
    // it is forgotten at once, with its stream.
    bool liveSession(const QString& id, const QString& deviceId);
    // The injected failure for a request to `path`, when a rule holds (its count is taken).
    std::optional<QHttpServerResponse> takeFailure(const QString& path);
    // Keeps the request unanswered when a holding rule matches it (its count is taken).
    bool holdWhenAsked(const QString& path, QHttpServerResponder& responder);
    // Requests under this path meet injected failures before they are served.
    static constexpr const char* kCheckedEarly = "/api/dictation/session";
    void finish(const QString& id, const QHttpServerRequest& request, QHttpServerResponder&& responder);
    // The finish's write-up, on the event loop's thread, once the tail (if any) is heard.
    QHttpServerResponse writeUpFinish(const QString& id, const QString& deviceId, const QJsonObject& meta, const QString& tailText);
    // Every reply leaves with the headers that keep it out of other sites' frames.
    static QHttpServerResponse framed(QHttpServerResponse&& response);
    static void reply(QHttpServerResponder&& responder, QHttpServerResponse&& response);
    // Recognises `audio` on a recognition thread, then answers `then`'s reply on this thread.
    void transcribeThen(QHttpServerResponder&& responder, std::vector<std::int16_t> audio,
                        std::function<QHttpServerResponse(const QString& transcript)> then);
    QJsonObject settings();
    QJsonObject usage();
    QString streamOffered();
    void setStreamOffered(const QString& stream);
    void routeControl();
    QJsonObject faultsRecord() const;

    Database& m_db;
    DecoderPool& m_decoders;
    ServiceOptions m_options;
    QHttpServer m_http;
    StreamHub m_streams;
    FrontDoor m_door;
    quint16 m_port = 0;
    QHash<QString, Session> m_sessions;
    QList<qint64> m_wrongCodes;  // when each recent wrong pairing code was typed
    // Requests kept unanswered by a holding rule, with their connections (gone once the client left).
    std::vector<std::pair<QPointer<QTcpSocket>, QHttpServerResponder>> m_held;
    QObject m_replies;           // recognition's results come back to this thread through it
    QThreadPool m_recognition;   // last: its threads are done before anything they use goes
};

}  // namespace pelmar::service
