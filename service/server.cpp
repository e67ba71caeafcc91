/*
 * Answers the desktop's requests: pairing, the pet, and dictation from a new session to the
 * written-up text. The constructor registers the routes, and listen() then puts m_http behind
 * m_door through an in-process server. A dictation opens a session, may send audio parts for
 * transcription and ends with finish, which alone counts words and closes the session. Recognition
 * runs on m_recognition, and its result comes back through m_replies before any session is touched
 * again. m_sessions ties each dictation to one device, while devices, settings and word counts are
 * in m_db. The rules in m_options.faults can hold requests or replace replies.
 */
#include "server.h"
#include "timing.h"

#include "replies.h"
#include "writeup.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRandomGenerator>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <cctype>
#include <utility>

namespace pelmar::service {
namespace {


// Six characters a person reads and types without confusing them.
QString pairCode()
{
    // I, L, O, 0 and 1 are left out. The 31 characters that remain give 31^6, about 887 million,
    // codes.
    static const char alphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
    QString code;
    // sizeof counts the closing zero byte as well, so the bound is 32 - 1 = 31 and the index runs
    // from 0 to 30.
    for (int i = 0; i < 6; ++i) code += QLatin1Char(alphabet[QRandomGenerator::system()->bounded(int(sizeof alphabet - 1))]);
    return code;
}

// Pairing stores this hash in place of the token, and later requests are hashed the same way to be
// compared. A change of the hash or the encoding would lock out each desktop already paired.
QByteArray hashOf(const QString& secret) { return QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256); }

// Gathers the differences of all bytes before it answers, so the time taken does not tell how many
// leading bytes were right. The early return gives away only the length, which is 32 bytes for any
// SHA-256 hash.
bool sameInConstantTime(const QByteArray& a, const QByteArray& b)
{
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}


// The key under which words are counted. The year is the one the ISO week belongs to, not the
// calendar year: 1 January 2027 is a Friday in week 53 of 2026 and gives "2026-W53". With the
// calendar year, the words of that one week would be split over two keys.
QString weekOf(const QDateTime& time)
{
    int year = 0;
    const int week = time.date().weekNumber(&year);
    return QStringLiteral("%1-W%2").arg(year).arg(week, 2, 10, QLatin1Char('0'));
}

// The Monday after `now`, at midnight UTC, which is when weekOf starts a new key. Monday is day 1
// and gets 8 - 1 = 7 days added, Sunday is day 7 and gets 1, so the result is never today.
QString nextWeekStart(const QDateTime& now)
{
    const QDate monday = now.date().addDays(8 - now.date().dayOfWeek());
    return QDateTime(monday, QTime(0, 0), Qt::UTC).toString(Qt::ISODate);
}

// The WebSocket origin of the request's own host, so a stream is on the origin the client
// already talks to; a Host header with anything unusual in it falls back to the loopback address.
QString streamOrigin(const QHttpServerRequest& request, quint16 port)
{
    const QByteArray host = request.value("host");
    // The header is the client's own text and ends up in a URL, so only characters of host names,
    // IP addresses and ports pass: "localhost:8080" is kept, "a/b" is not. The cast matters
    // because isalnum is undefined for negative values, which a plain char can have.
    const bool plain = !host.isEmpty() && host.size() <= 255
                       && std::all_of(host.begin(), host.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == '-' || c == '[' || c == ']'; });
    return QStringLiteral("ws://") + (plain ? QString::fromLatin1(host) : QStringLiteral("127.0.0.1:%1").arg(port));
}




// settings() lays the stored record over these, so a member added here reaches accounts whose
// record was saved without it.
QJsonObject defaultSettings()
{
    return QJsonObject{{QStringLiteral("language"), QStringLiteral("auto")},
                       {QStringLiteral("output"), QStringLiteral("as-spoken")},
                       {QStringLiteral("accuracy"), QStringLiteral("fast")},
                       {QStringLiteral("voiceSend"), false}};
}

}  // namespace

// m_door is built from m_streams.connections(), so m_streams has to be declared before m_door in
// the class. The delay is passed as a function and read from m_options at each call, so a change
// made through the control route takes effect without a restart.
Server::Server(Database& database, DecoderPool& decoders, ServiceOptions options)
    : m_db(database), m_decoders(decoders), m_options(options), m_streams(decoders, options.faults.stream),
      m_door(m_streams.connections(), [this] { return m_options.faults.replyDelayMs; })
{
    // An option that is set overwrites the choice in the database; without one, the stored choice
    // stays.
    if (m_options.stream) setStreamOffered(*m_options.stream);
    routeDesktop();
    routeDictation();
    routePages();
    if (m_options.control) routeControl();
    // Injected failures replace the reply of a matching request (tests only; none by default).
    // No reply may be shown inside another site's frame.
    // The dictation's own requests meet theirs before anything is done (a refused finish must
    // leave its session open for the retry); every other reply is replaced afterwards.
    m_http.afterRequest([this](QHttpServerResponse&& response, const QHttpServerRequest& request) {
        const QString path = request.url().path();
        // Paths checked early have already asked takeFailure in their own handler, and asking
        // again would use up a second count of the rule. For the others the handler has done its
        // work by now: a pairing whose reply is replaced is stored all the same.
        if (!path.startsWith(QLatin1StringView(kCheckedEarly))) {
            if (std::optional<QHttpServerResponse> injected = takeFailure(path)) response = std::move(*injected);
        }
        return framed(std::move(response));
    });
    // Recognition runs beside the event loop, on as many threads as the machine has cores (at
    // least two, so one long recording never holds up everyone else's).
    m_recognition.setMaxThreadCount(std::max(2, QThread::idealThreadCount()));
    m_recognition.setExpiryTimeout(-1);  // threads stay, so a part never waits for one to start
    // Decoders ready for a live stream and a chunk at once, so a dictation does not wait for the
    // model; more are made as they are needed (about 60 MB each, so not one per core ahead).
    m_decoders.prepare(2);
}

// The recognition jobs use `this` and the decoder pool, so no member may be destroyed before the
// last job has ended.
Server::~Server() { m_recognition.waitForDone(); }

QHttpServerResponse Server::framed(QHttpServerResponse&& response)
{
    response.setHeader("X-Frame-Options", "DENY");
    // Added, not set: a policy the response already carries stays, and browsers enforce each
    // policy they are sent. X-Frame-Options above is set, which replaces an earlier value.
    response.addHeader("Content-Security-Policy", "frame-ancestors 'none'");
    return std::move(response);
}

// For handlers that hold the responder and write the answer themselves; the frame headers are put
// on here so that these replies carry them too.
void Server::reply(QHttpServerResponder&& responder, QHttpServerResponse&& response)
{
    framed(std::move(response)).write(std::move(responder));
}

// Recognises `audio` on a worker thread, then calls `then` with the text to make the reply. It
// returns at once, so `then` must own what it needs: the request and the caller's locals are gone
// by the time it runs.
void Server::transcribeThen(QHttpServerResponder&& responder, std::vector<std::int16_t> audio,
                            std::function<QHttpServerResponse(const QString& transcript)> then)
{
    // The socket is gone when the client gives up meanwhile; its answer is then dropped.
    auto held = std::make_shared<QHttpServerResponder>(std::move(responder));
    QPointer<QTcpSocket> socket(held->socket());
    // The job has to be copyable to be started, which a responder is not; hence the shared pointer
    // around it.
    m_recognition.start([this, held, socket, audio = std::move(audio), then = std::move(then)] {
        // The lease lasts until the end of this job, so at most one job uses a decoder at a time.
        // An empty lease means no decoder was to be had, and leads to the 503 below.
        DecoderPool::Lease decoder(m_decoders);
        const std::optional<QString> transcript = decoder ? std::optional(decoder->transcribe(audio.data(), audio.size())) : std::nullopt;
        // Back to the thread m_replies belongs to. `then` may change sessions and word counts,
        // which must not happen on a worker while a route handler uses them.
        QMetaObject::invokeMethod(&m_replies, [this, held, socket, transcript, then] {
            // The response is made even when the client has left, so a finish is still counted and
            // its session closed; only the writing is skipped.
            QHttpServerResponse response = transcript ? then(*transcript)
                                                      : failure(Status::ServiceUnavailable, QStringLiteral("The speech model could not be loaded."));
            if (socket && socket->state() == QAbstractSocket::ConnectedState) reply(std::move(*held), std::move(response));
        }, Qt::QueuedConnection);
    });
}

// Whether `id` is an open dictation of this device. A session of another device gets the same
// answer as an unknown one and is left untouched; an expired one is removed on the way, together
// with its stream.
bool Server::liveSession(const QString& id, const QString& deviceId)
{
    const auto session = m_sessions.find(id);
    if (session == m_sessions.end() || session->deviceId != deviceId) return false;
    // The last millisecond still counts: with a lifetime of 60000, a session started at 1000 is
    // live at 61000 and gone at 61001.
    if (session->startedMs >= QDateTime::currentMSecsSinceEpoch() - m_options.sessionLifetimeMs) return true;
    m_streams.forget(id);
    m_sessions.erase(session);
    return false;
}

// Keeps a request unanswered when a `hold` rule matches. On true the responder has been moved into
// m_held and the handler must return without using it; on false it is untouched.
bool Server::holdWhenAsked(const QString& path, QHttpServerResponder& responder)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (FailRule& rule : m_options.faults.failRules) {
        // A rule with an end time lives by the clock and ignores its count; one without lives
        // until its count reaches 0. A spent rule stays in the list but matches nothing more.
        const bool live = rule.untilMs > 0 ? now < rule.untilMs : rule.count > 0;
        if (!rule.hold || !live || !path.startsWith(rule.path) || !path.endsWith(rule.endsWith)) continue;
        if (rule.untilMs == 0) --rule.count;
        // The socket is taken before the responder is moved. The QPointer turns null if the socket
        // is destroyed while the request waits.
        QPointer<QTcpSocket> socket(responder.socket());
        m_held.emplace_back(socket, std::move(responder));
        return true;
    }
    return false;
}

// The reply of the first live rule that fits `path`, using up one of its counts, or nothing. Rules
// are tried in list order, and those that hold are left to holdWhenAsked. With path
// "/api/dictation/session" and endsWith "/finish", a rule meets the finish of any session but no
// transcribe; an empty endsWith fits every path.
std::optional<QHttpServerResponse> Server::takeFailure(const QString& path)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    for (FailRule& rule : m_options.faults.failRules) {
        const bool live = rule.untilMs > 0 ? now < rule.untilMs : rule.count > 0;
        if (rule.hold || !live || !path.startsWith(rule.path) || !path.endsWith(rule.endsWith)) continue;
        if (rule.untilMs == 0) --rule.count;
        // A JSON record as the service's own error; anything starting with '<' as the page a
        // captive portal or a proxy answers with; otherwise plain text.
        const char* type = QJsonDocument::fromJson(rule.body).isObject() ? "application/json"
                           : rule.body.startsWith('<')                    ? "text/html"
                                                                          : "text/plain";
        QHttpServerResponse response(type, rule.body, Status(rule.status));
        if (rule.retryAfterSeconds > 0) response.setHeader("Retry-After", QByteArray::number(rule.retryAfterSeconds));
        return response;
    }
    return std::nullopt;
}

// Returns the port m_door reports, or 0 when the in-process server does not start. m_port is kept
// because streamOrigin needs it for its fallback address.
quint16 Server::listen(const QHostAddress& address, quint16 port)
{
    m_door.setTimeouts(m_options.timeouts);
    auto* inner = new InProcessServer();
    if (!inner->start()) {
        delete inner;
        return 0;
    }
    // Bound before the door listens, so the routes are in place when the first connection comes
    // through. After this line `inner` must not be deleted here.
    m_http.bind(inner);  // the HTTP server owns it from here
    m_port = m_door.listen(address, port, *inner);
    return m_port;
}

// The paired device whose bearer token the request carries, or nothing. Unknown, unpaired and
// revoked all look the same to the caller. Since a desktop holds its token before the user has
// confirmed the code, the `paired` test is what keeps the token useless until then.
std::optional<Device> Server::authorised(const QHttpServerRequest& request)
{
    const QByteArray header = request.value("authorization");
    if (!header.startsWith("Bearer ")) return std::nullopt;
    // 7 is the length of "Bearer " with its space. The lookup goes by hash, as the token itself is
    // not stored.
    const QByteArray hash = hashOf(QString::fromUtf8(header.mid(7)));
    std::optional<Device> device = m_db.deviceByTokenHash(hash);
    if (!device || !sameInConstantTime(device->tokenHash, hash) || !device->paired || device->revoked) return std::nullopt;
    return device;
}

// Stored members win over the defaults, and stored members the defaults do not know are passed on
// too.
QJsonObject Server::settings()
{
    QJsonObject merged = defaultSettings();
    const QJsonObject stored = m_db.record(QStringLiteral("settings")).value_or(QJsonObject());
    for (auto it = stored.begin(); it != stored.end(); ++it) merged.insert(it.key(), it.value());
    return merged;
}

// One `now` serves both the week's key and the reset time; two readings could fall on either side
// of Monday midnight and not belong together.
QJsonObject Server::usage()
{
    const QDateTime now = QDateTime::currentDateTimeUtc();
    return QJsonObject{{QStringLiteral("plan"), QStringLiteral("free")},
                       {QStringLiteral("wordsUsed"), m_db.wordsInWeek(weekOf(now))},
                       {QStringLiteral("wordsLimit"), m_options.freeWeeklyWords},
                       {QStringLiteral("resetsAt"), nextWeekStart(now)}};
}

// Empty when nothing was chosen or the choice was "none"; see setStreamOffered.
QString Server::streamOffered()
{
    return m_db.record(QStringLiteral("service")).value_or(QJsonObject()).value(QStringLiteral("stream")).toString();
}

// Both control routes answer with this. `untilMs` is a point in time since the epoch, whereas a
// rule is sent with `forMs`, a length of time from now.
QJsonObject Server::faultsRecord() const
{
    const Faults& f = m_options.faults;
    QJsonArray rules;
    for (const FailRule& rule : f.failRules) {
        rules.append(QJsonObject{{QStringLiteral("path"), rule.path}, {QStringLiteral("status"), rule.status},
                                 {QStringLiteral("body"), QString::fromUtf8(rule.body)}, {QStringLiteral("count"), rule.count},
                                 {QStringLiteral("endsWith"), rule.endsWith}, {QStringLiteral("retryAfter"), rule.retryAfterSeconds},
                                 {QStringLiteral("untilMs"), rule.untilMs}, {QStringLiteral("hold"), rule.hold}});
    }
    return {{QStringLiteral("failUploads"), f.failUploads}, {QStringLiteral("failStatus"), f.failStatus},
            {QStringLiteral("replyDelayMs"), f.replyDelayMs}, {QStringLiteral("fail"), rules},
            {QStringLiteral("dropStreamAfterMs"), f.stream.dropAfterMs}, {QStringLiteral("closeReason"), f.stream.closeReason},
            {QStringLiteral("silentStream"), f.stream.silent}};
}

// Tests change the faults while the service runs. Only members that are given change; "fail"
// replaces the whole list of failure rules. The service listens on loopback only.
void Server::routeControl()
{
    m_http.route("/control/faults", Method::Get, [this] { return json(faultsRecord()); });
    m_http.route("/control/faults", Method::Post, [this](const QHttpServerRequest& request) {
        const std::optional<QJsonObject> body = jsonBody(request);
        if (!body) return failure(Status::BadRequest, QStringLiteral("Send the faults as a JSON object."));
        // All changes go into a copy that replaces the live faults only when the whole body is
        // valid, so a refused request leaves the old faults in force.
        Faults next = m_options.faults;
        // True when the member is absent, which leaves `into` as it was; false for a wrong type or
        // a value outside low to high.
        auto number = [&](const char* key, int& into, int low, int high) {
            const QJsonValue value = body->value(QLatin1StringView(key));
            if (value.isUndefined()) return true;
            if (!value.isDouble() || value.toDouble() < low || value.toDouble() > high) return false;
            into = value.toInt();
            return true;
        };
        bool valid = number("failUploads", next.failUploads, 0, 1'000'000) && number("failStatus", next.failStatus, 400, 599)
                     && number("replyDelayMs", next.replyDelayMs, 0, 600'000) && number("dropStreamAfterMs", next.stream.dropAfterMs, 0, 600'000);
        if (body->contains(QStringLiteral("silentStream"))) {
            valid = valid && body->value(QStringLiteral("silentStream")).isBool();
            next.stream.silent = body->value(QStringLiteral("silentStream")).toBool();
        }
        if (body->contains(QStringLiteral("closeReason"))) {
            valid = valid && body->value(QStringLiteral("closeReason")).isString();
            next.stream.closeReason = body->value(QStringLiteral("closeReason")).toString().left(120);  // a close frame has room for 123 bytes
        }
        if (body->contains(QStringLiteral("fail"))) {
            // An empty list is therefore the way to remove all rules.
            next.failRules.clear();
            for (const QJsonValue& item : body->value(QStringLiteral("fail")).toArray()) {
                const QJsonObject rule = item.toObject();
                // A rule with only a path answers one request with 503 and an empty body. With
                // status 429 and count 2, the next two matching requests get 429.
                FailRule parsed{rule.value(QStringLiteral("path")).toString(), rule.value(QStringLiteral("status")).toInt(503),
                                rule.value(QStringLiteral("body")).toString().toUtf8(), rule.value(QStringLiteral("count")).toInt(1),
                                rule.value(QStringLiteral("endsWith")).toString(), rule.value(QStringLiteral("retryAfter")).toInt(0)};
                const int forMs = rule.value(QStringLiteral("forMs")).toInt(0);
                // The end is fixed when the rule arrives, so its time runs whether or not requests
                // come in.
                if (forMs > 0) parsed.untilMs = QDateTime::currentMSecsSinceEpoch() + forMs;
                if (rule.contains(QStringLiteral("hold"))) {
                    valid = valid && rule.value(QStringLiteral("hold")).isBool();
                    parsed.hold = rule.value(QStringLiteral("hold")).toBool();
                }
                // 200 too: a page in place of the service's answer.
                valid = valid && parsed.path.startsWith(u'/') && (parsed.status == 200 || (parsed.status >= 400 && parsed.status <= 599)) && forMs >= 0
                        && parsed.retryAfterSeconds >= 0 && parsed.retryAfterSeconds <= 3600;
                next.failRules.append(parsed);
            }
            // toArray() above gives an empty list for any other type, which would clear the rules
            // without a word; this check refuses the body instead.
            valid = valid && body->value(QStringLiteral("fail")).isArray();
        }
        if (body->contains(QStringLiteral("stream"))) {
            const QString stream = body->value(QStringLiteral("stream")).toString();
            valid = valid && (stream == u"none" || stream == u"soniox" || stream == u"live");
            // This writes to the database at once, not to the copy, so it has to stay behind all
            // other checks: a later refusal could not take it back.
            if (valid) setStreamOffered(stream);
        }
        if (!valid) return failure(Status::BadRequest, QStringLiteral("A fault is out of range or of the wrong type."));
        // The new rules are in force before the held requests are answered. The list of held ones
        // is emptied by the exchange below, so each is let go once.
        m_options.faults = next;
        m_streams.setFaults(next.stream);
        // Requests held by the rules before are let go, answered as a service that gave up.
        for (auto& [socket, held] : std::exchange(m_held, {})) {
            // A client that has gone away meanwhile gets nothing written.
            if (socket && socket->state() == QAbstractSocket::ConnectedState) {
                reply(std::move(held), failure(Status::ServiceUnavailable, QStringLiteral("Held reply let go.")));
            }
        }
        return json(faultsRecord());
    });
}

// Reads the record, changes one member and writes it back, so that other members of `service` are
// kept.
void Server::setStreamOffered(const QString& stream)
{
    QJsonObject service = m_db.record(QStringLiteral("service")).value_or(QJsonObject());
    // "none" is stored as an empty string, the same thing streamOffered returns when there is no
    // record.
    service.insert(QStringLiteral("stream"), stream == u"none" ? QString() : stream);
    m_db.setRecord(QStringLiteral("service"), service);
}

// Pairing takes two routes: start hands out the secrets and the code, and status is polled until
// the code is confirmed or has expired. The other routes here need the finished pairing and go
// through authorised().
void Server::routeDesktop()
{
    m_http.route("/api/desktop/pair/start", Method::Post, [this](const QHttpServerRequest& request) {
        const std::optional<QJsonObject> body = jsonBody(request);
        // An empty body is allowed and leads to the default name; a body that is there but is not
        // a JSON object is refused.
        if (!body && !request.body().isEmpty()) return failure(Status::BadRequest, QStringLiteral("Send the desktop's name as JSON."));
        Device device;
        device.name = body ? body->value(QStringLiteral("name")).toString().simplified().left(64) : QString();
        if (device.name.isEmpty()) device.name = QStringLiteral("Pelmar Desktop");
        device.deviceId = QString::fromLatin1(randomBytes(16).toHex());
        // Two secrets with separate uses: `token` is for requests after the pairing, `pollToken`
        // only for asking how the pairing stands.
        const QString token = randomToken(32);
        const QString pollToken = randomToken(32);
        device.tokenHash = hashOf(token);
        device.pollTokenHash = hashOf(pollToken);
        device.pairCode = pairCode();
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // With a lifetime of ten minutes, a code made at 12:00 runs out at 12:10, and a pairing
        // started after 12:20 clears it away.
        device.codeExpiresMs = now + m_options.pairCodeLifetimeMs;
        // Desktops that never paired are forgotten once their code has been expired for as long
        // as it was valid (time enough for a polling desktop to hear it expired).
        m_db.forgetExpiredPairings(now - m_options.pairCodeLifetimeMs);
        if (!m_db.insertDevice(device)) return failure(Status::InternalServerError, QStringLiteral("Could not start a pairing."));
        // The only time the two tokens leave the service: the device record has just their hashes,
        // so a desktop that loses them must pair anew.
        return json({{QStringLiteral("deviceId"), device.deviceId},
                     {QStringLiteral("token"), token},
                     {QStringLiteral("pollToken"), pollToken},
                     {QStringLiteral("pairCode"), device.pairCode},
                     {QStringLiteral("expiresAt"), QDateTime::fromMSecsSinceEpoch(device.codeExpiresMs, Qt::UTC).toString(Qt::ISODateWithMs)}});
    });

    // Uses deviceId and pollToken instead of authorised(), which refuses a desktop that is not
    // paired yet.
    m_http.route("/api/desktop/pair/status", Method::Post, [this](const QHttpServerRequest& request) {
        const std::optional<QJsonObject> body = jsonBody(request);
        if (!body) return failure(Status::BadRequest, QStringLiteral("Send deviceId and pollToken as JSON."));
        const std::optional<Device> device = m_db.deviceById(body->value(QStringLiteral("deviceId")).toString());
        if (!device || device->revoked) return failure(Status::NotFound, QStringLiteral("This desktop is not known."));
        if (!sameInConstantTime(device->pollTokenHash, hashOf(body->value(QStringLiteral("pollToken")).toString()))) {
            return failure(Status::Unauthorized, QStringLiteral("This pairing cannot be checked with that token."));
        }
        // Asked before the expiry, so a desktop that polls late still hears that it was paired,
        // even when the code has run out since.
        if (device->paired) return json({{QStringLiteral("status"), QStringLiteral("paired")}});
        if (QDateTime::currentMSecsSinceEpoch() > device->codeExpiresMs) return failure(Status::Gone, QStringLiteral("This code has expired."));
        return json({{QStringLiteral("status"), QStringLiteral("pending")}});
    });

    m_http.route("/api/desktop/state", Method::Get, [this](const QHttpServerRequest& request) {
        if (!authorised(request)) return failure(Status::Unauthorized, QStringLiteral("This desktop is not paired."));
        const std::optional<QJsonObject> pet = m_db.record(QStringLiteral("pet"));
        // Without a pet the member is there and null, so the desktop can tell "no pet" from a
        // reply of another shape.
        return json({{QStringLiteral("pet"), pet ? QJsonValue(*pet) : QJsonValue(QJsonValue::Null)}});
    });

    m_http.route("/api/desktop/sprite", Method::Get, [this](const QHttpServerRequest& request) {
        if (!authorised(request)) return failure(Status::Unauthorized, QStringLiteral("This desktop is not paired."));
        const std::optional<QJsonObject> pet = m_db.record(QStringLiteral("pet"));
        const std::optional<QByteArray> sheet = m_db.blob(QStringLiteral("sprite"));
        // The record decides as well as the stored sheet: once withSprite has removed `sprite`
        // from the pet, a sheet still in the database is not served.
        if (!pet || !pet->contains(QStringLiteral("sprite")) || !sheet) return failure(Status::NotFound, QStringLiteral("This pet has no artwork."));
        return QHttpServerResponse("image/webp", *sheet);
    });

    m_http.route("/api/desktop/me", Method::Get, [this](const QHttpServerRequest& request) {
        if (!authorised(request)) return failure(Status::Unauthorized, QStringLiteral("This desktop is not paired."));
        return json({{QStringLiteral("dictation"), QJsonObject{{QStringLiteral("settings"), settings()}, {QStringLiteral("quota"), usage()}}}});
    });
}

// A session is opened, used by any number of transcribe requests and closed by finish. These three
// ask for injected failures themselves, before they change anything, which is why the
// constructor's afterRequest handler leaves their paths alone.
void Server::routeDictation()
{
    m_http.route("/api/dictation/session", Method::Post, [this](const QHttpServerRequest& request) {
        timingMark("session-in", QString());
        if (std::optional<QHttpServerResponse> injected = takeFailure(request.url().path())) return std::move(*injected);
        const std::optional<Device> device = authorised(request);
        if (!device) return failure(Status::Unauthorized, QStringLiteral("This desktop is not paired."));
        // The body must be a JSON object, but none of its members are read.
        if (!jsonBody(request)) return failure(Status::BadRequest, QStringLiteral("Send the session as a JSON object."));
        const QJsonObject quota = usage();
        // At the limit no new dictation starts. How many words this one will bring is not known
        // yet, so writeUpFinish compares again with the real number.
        if (quota.value(QStringLiteral("wordsUsed")).toInteger() >= m_options.freeWeeklyWords) {
            return failure(Status::PaymentRequired, QStringLiteral("You've used this week's free words."),
                           {{QStringLiteral("resetsAt"), quota.value(QStringLiteral("resetsAt"))}});
        }
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        // Expired sessions are cleared out here because liveSession removes one only when it is
        // asked for, and an abandoned dictation is never asked for again.
        for (auto it = m_sessions.begin(); it != m_sessions.end();) {
            if (it->startedMs >= now - m_options.sessionLifetimeMs) {
                ++it;
                continue;
            }
            // The stream is forgotten first, since the key cannot be read once the entry is
            // erased. erase() returns the next entry, so this branch does not step forward itself.
            m_streams.forget(it.key());
            it = m_sessions.erase(it);
        }
        const QString id = QString::fromLatin1(randomBytes(16).toHex());
        m_sessions.insert(id, Session{device->deviceId, now});
        QJsonObject reply{{QStringLiteral("id"), id}, {QStringLiteral("maxSeconds"), 300}};
        const QJsonObject stream = m_streams.offer(streamOffered(), id, streamOrigin(request, m_port));
        // An empty offer means there is no stream; the member is then left out and the desktop has
        // the transcribe route to send its audio to.
        if (!stream.isEmpty()) reply.insert(QStringLiteral("stream"), stream);
        timingMark("session-out", id);
        return json(reply);
    });

    // Turns one piece of audio into text and sends it back without counting words. The session
    // stays open whatever the outcome, so a failed part can be sent again. The client returns the
    // collected text in the `transcript` of its finish.
    m_http.route("/api/dictation/session/<arg>/transcribe", Method::Post, [this](const QString& id, const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        timingMark("audio-in", id);
        // Once a request is held, its responder is gone, so nothing below may run.
        if (holdWhenAsked(request.url().path(), responder)) return;
        if (std::optional<QHttpServerResponse> injected = takeFailure(request.url().path())) return reply(std::move(responder), std::move(*injected));
        const std::optional<Device> device = authorised(request);
        if (!device) return reply(std::move(responder), failure(Status::Unauthorized, QStringLiteral("This desktop is not paired.")));
        if (!liveSession(id, device->deviceId)) return reply(std::move(responder), failure(Status::NotFound, QStringLiteral("No such dictation.")));
        // Counted down only after the pairing and the session have been checked, so a request that
        // would be refused anyway does not use up an injected failure.
        if (m_options.faults.failUploads > 0) {
            --m_options.faults.failUploads;
            return reply(std::move(responder), failure(Status(m_options.faults.failStatus), QStringLiteral("Injected failure %1.").arg(m_options.faults.failStatus)));
        }
        auto samples = readWav(request.body());
        if (const auto* problem = std::get_if<QString>(&samples)) return reply(std::move(responder), failure(Status::BadRequest, *problem));
        // `id` is copied into the callback, as the reference ends with this handler.
        transcribeThen(std::move(responder), std::move(std::get<std::vector<std::int16_t>>(samples)), [id](const QString& transcript) {
            timingMark("transcribe-out", id);
            return json({{QStringLiteral("transcript"), transcript}});
        });
    });

    m_http.route("/api/dictation/session/<arg>/finish", Method::Post, [this](const QString& id, const QHttpServerRequest& request, QHttpServerResponder&& responder) {
        timingMark("finish-in", id);
        if (holdWhenAsked(request.url().path(), responder)) return;
        if (std::optional<QHttpServerResponse> injected = takeFailure(request.url().path())) return reply(std::move(responder), std::move(*injected));
        finish(id, request, std::move(responder));
    });

    // The body is stored as it came, with no check of names or values; settings() fills in
    // defaults for what it leaves out.
    m_http.route("/api/dictation/settings", Method::Put, [this](const QHttpServerRequest& request) {
        if (!authorised(request)) return failure(Status::Unauthorized, QStringLiteral("This desktop is not paired."));
        const std::optional<QJsonObject> body = jsonBody(request);
        if (!body) return failure(Status::BadRequest, QStringLiteral("Send the settings as a JSON object of at most 64 KiB."));
        if (!m_db.setRecord(QStringLiteral("settings"), *body)) return failure(Status::InternalServerError, QStringLiteral("The settings could not be saved."));
        return json({{QStringLiteral("ok"), true}});
    });

    m_http.route("/api/dictation/usage", Method::Get, [this](const QHttpServerRequest& request) {
        if (!authorised(request)) return failure(Status::Unauthorized, QStringLiteral("This desktop is not paired."));
        return json(usage());
    });

    // A fixed list, not a look at the loaded decoders. Each of the two roles has one default
    // model, which is free, and one paid model.
    m_http.route("/api/dictation/models", Method::Get, [this](const QHttpServerRequest& request) {
        if (!authorised(request)) return failure(Status::Unauthorized, QStringLiteral("This desktop is not paired."));
        auto model = [](const char* id, const char* name, const char* role, bool isDefault, bool paid) {
            return QJsonObject{{QStringLiteral("id"), QString::fromLatin1(id)}, {QStringLiteral("name"), QString::fromLatin1(name)},
                               {QStringLiteral("role"), QString::fromLatin1(role)}, {QStringLiteral("isDefault"), isDefault},
                               {QStringLiteral("paid"), paid}};
        };
        return json({{QStringLiteral("models"), QJsonArray{model("sphinx-en", "PocketSphinx English", "transcribe", true, false),
                                                           model("sphinx-en-large", "PocketSphinx English (large)", "transcribe", false, true),
                                                           model("rules", "House style rules", "cleanup", true, false),
                                                           model("rules-formal", "Formal rules", "cleanup", false, true)}}});
    });
}

// Ends a dictation in one of two ways: a JSON body carries text alone and is written up at once,
// while a multipart body also brings the last piece of audio, which is recognised first. Both end
// in writeUpFinish.
void Server::finish(const QString& id, const QHttpServerRequest& request, QHttpServerResponder&& responder)
{
    // Moves the responder away, so it may be called once and only while the responder is still
    // here; each call below returns straight after.
    auto refuse = [&](Status status, const QString& text) {
        reply(std::move(responder), failure(status, text));
        timingMark("finish-out", id);
    };
    const std::optional<Device> device = authorised(request);
    if (!device) return refuse(Status::Unauthorized, QStringLiteral("This desktop is not paired."));
    if (!liveSession(id, device->deviceId)) return refuse(Status::NotFound, QStringLiteral("No such dictation."));

    const QByteArray contentType = request.value("content-type");
    if (!contentType.startsWith("multipart/form-data")) {
        const std::optional<QJsonObject> body = jsonBody(request);
        if (!body) return refuse(Status::BadRequest, QStringLiteral("Send the finish request as a JSON object."));
        reply(std::move(responder), writeUpFinish(id, device->deviceId, *body, QString()));
        timingMark("finish-out", id);
        return;
    }
    // Room for the largest audio and the largest JSON together, 4 MiB + 64 KiB = 4259840 bytes.
    // readWav still holds the audio part to its own limit.
    if (request.body().size() > kAudioLimit + kJsonLimit) return refuse(Status::PayloadTooLarge, QStringLiteral("The request is too large."));
    const QList<FormPart> parts = readForm(contentType, request.body());
    const FormPart* metaPart = findPart(parts, u"meta");
    const FormPart* audioPart = findPart(parts, u"audio");
    // A missing `meta` becomes an empty document, which is not an object, so one test below covers
    // both a missing and an unreadable one. The part pointers lead into `parts`, which lives until
    // the end of this method.
    const QJsonDocument document = metaPart ? QJsonDocument::fromJson(metaPart->data) : QJsonDocument();
    if (!document.isObject() || !audioPart) return refuse(Status::BadRequest, QStringLiteral("Send the fields audio and meta."));
    auto samples = readWav(audioPart->data);
    if (const auto* problem = std::get_if<QString>(&samples)) return refuse(Status::BadRequest, *problem);
    // The callback gets its own copies of the ids and of `meta`, because the form and the request
    // do not outlast this call.
    transcribeThen(std::move(responder), std::move(std::get<std::vector<std::int16_t>>(samples)),
                   [this, id, deviceId = device->deviceId, meta = document.object()](const QString& tailText) {
                       QHttpServerResponse response = writeUpFinish(id, deviceId, meta, tailText);
                       timingMark("finish-out", id);
                       return response;
                   });
}

// Writes up the whole dictation, counts its words and closes the session. `tailText` is what the
// last audio gave, empty when there was none. A refusal returns before anything is counted or
// closed.
QHttpServerResponse Server::writeUpFinish(const QString& id, const QString& deviceId, const QJsonObject& meta, const QString& tailText)
{
    // Checked again after the tail's recognition: the same finish sent twice is written up,
    // and its words counted, once.
    if (!liveSession(id, deviceId)) return failure(Status::NotFound, QStringLiteral("No such dictation."));

    QString transcript = meta.value(QStringLiteral("transcript")).toString().trimmed();
    // The tail is joined with one space: "send it" and "today" give "send it today". With only one
    // of the two there, no stray space is added.
    if (!tailText.isEmpty()) transcript = transcript.isEmpty() ? tailText : transcript + u' ' + tailText;
    const QJsonObject current = settings();
    // A missing `style` counts as `clean`. Voice sending is taken from the account's settings
    // alone; the request has no say in it.
    WriteUp result = writeUp(transcript, meta.value(QStringLiteral("style")).toString(QStringLiteral("clean")),
                             current.value(QStringLiteral("voiceSend")).toBool(), meta.value(QStringLiteral("selection")).toString());
    // The output script of the request, else of the account's settings; a spoken command's
    // result is the user's own text and keeps its script.
    if (meta.value(QStringLiteral("selection")).toString().isEmpty()) {
        result.text = writeOut(result.text, meta.value(QStringLiteral("output")).toString(current.value(QStringLiteral("output")).toString()));
    }

    const QDateTime now = QDateTime::currentDateTimeUtc();
    const QString week = weekOf(now);
    // The limit itself may be reached but not passed: with 1000 words allowed and 990 used, a text
    // of 10 is written up and one of 11 is refused. The refused session stays open until its
    // lifetime ends.
    if (m_db.wordsInWeek(week) + result.words > m_options.freeWeeklyWords) {
        return failure(Status::PaymentRequired, QStringLiteral("You've used this week's free words."),
                       {{QStringLiteral("resetsAt"), nextWeekStart(now)}});
    }
    m_db.addWords(week, result.words);
    // From here a repeated finish fails at liveSession above, so the words just added cannot be
    // added twice.
    m_sessions.remove(id);
    m_streams.forget(id);
    // usage() is read after addWords, so the quota in the reply already includes this dictation.
    return json({{QStringLiteral("text"), result.text},
                 {QStringLiteral("raw"), result.raw},
                 {QStringLiteral("style"), result.style},
                 {QStringLiteral("words"), result.words},
                 {QStringLiteral("submit"), result.submit},
                 {QStringLiteral("quota"), usage()}});
}

}  // namespace pelmar::service
