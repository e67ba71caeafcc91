/*
 * Runs HTTP requests for pages and hands each reply over in two stages: the head first, then the
 * body in chunks the page asks for. fetch() checks the arguments, sends the request and files an
 * entry under a new rid. The reply's signals then drive answerHead() and serveRead(), while
 * readBody() parks an answer in the entry and tries serveRead() at once. Signal handlers carry the
 * rid and look the entry up afresh, so after a removal they find nothing left to answer.
 */
#include "bridge/http_proxy.h"

#include "bridge/persistent_cookie_jar.h"
#include "core/url_policy.h"

#include <QJsonArray>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace pelmar {
namespace {

const QString kFailed = QStringLiteral("HTTP request failed: ");

// Chunks handed to the page at once; large enough for a sprite sheet in a few reads.
constexpr qint64 kChunkBytes = 1 << 20;

QString statusText(QNetworkReply* reply)
{
    return QString::fromUtf8(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray());
}

}  // namespace

// The network stack ends a request that times out as if it had been cancelled. The page's own
// cancel removes the request at once, and a refused redirect leaves its reason, so a cancelled
// reply without a reason is a timeout.
bool HttpProxy::timedOut(const Request& request)
{
    return request.reply && request.reply->error() == QNetworkReply::OperationCanceledError && request.failure.isEmpty();
}

QString HttpProxy::timeoutText(const Request& request)
{
    // The division is done in double so fractions survive: 30000 ms reads as "30 s" and 1500 ms as
    // "1.5 s".
    return QStringLiteral("the service did not answer within %1 s").arg(double(request.timeoutMs) / 1000.0);
}

HttpProxy::HttpProxy(QUrl serviceBase, const QString& cookieJarPath, QObject* parent)
    : QObject(parent), m_base(std::move(serviceBase)), m_network(new QNetworkAccessManager(this))
{
    m_network->setCookieJar(new PersistentCookieJar(cookieJarPath, m_network));
    // Under this policy Qt follows a redirect only after redirectAllowed() is emitted on the
    // reply, which gives the handler in fetch() its chance to check each hop.
    m_network->setRedirectPolicy(QNetworkRequest::UserVerifiedRedirectPolicy);
}

HttpProxy::~HttpProxy()
{
    for (Request& request : m_requests) {
        if (request.reply) request.reply->abort();
    }
}

void HttpProxy::fetch(QObject* owner, const QJsonObject& args, Answer answer)
{
    const QString method = args.value(QLatin1StringView("method")).toString(QStringLiteral("GET"));
    // Each early return up to the send answers the caller itself, so a rejected request leaves no
    // entry and uses up no rid.
    if (const Status ok = checkHttpMethod(method); !ok) return answer(ok.error());
    const Result<QUrl> url = checkServiceRequestUrl(args.value(QLatin1StringView("url")).toString(), m_base);
    if (!url) return answer(url.error());

    QNetworkRequest request(url.value());
    const QJsonValue headers = args.value(QLatin1StringView("headers"));
    // Leaving the headers out is fine and gives an empty list below, but an explicit null is
    // neither undefined nor an array and is refused.
    if (!headers.isUndefined() && !headers.isArray()) {
        return answer(Error::text(QStringLiteral("request headers must be a list of [name, value] pairs")));
    }
    for (const QJsonValue& pair : headers.toArray()) {
        const QJsonArray nameValue = pair.toArray();
        if (nameValue.size() != 2 || !nameValue[0].isString() || !nameValue[1].isString()) {
            return answer(Error::text(QStringLiteral("request headers must be a list of [name, value] pairs")));
        }
        const QString name = nameValue[0].toString();
        const QString value = nameValue[1].toString();
        if (const Status ok = checkRequestHeader(name, value); !ok) return answer(ok.error());
        // The check above comes first, so a connection header that fails it ends the request
        // instead of being dropped.
        if (isConnectionHeader(name)) continue;
        request.setRawHeader(name.toUtf8(), value.toUtf8());
    }
    // A service that accepts the connection and never answers must not hold the page's loop:
    // the request ends once nothing has moved for this long.
    const int timeoutMs = proxyTimeoutMs(args.value(QLatin1StringView("timeoutMs")));
    request.setTransferTimeout(timeoutMs);

    QByteArray body;
    const QJsonObject bodySpec = args.value(QLatin1StringView("body")).toObject();
    // When both forms are given, text wins. With neither, or with a body that is not an object,
    // the request goes out with an empty body.
    if (bodySpec.contains(QLatin1StringView("text"))) {
        body = bodySpec.value(QLatin1StringView("text")).toString().toUtf8();
    } else if (bodySpec.contains(QLatin1StringView("base64"))) {
        const auto decoded = QByteArray::fromBase64Encoding(
            bodySpec.value(QLatin1StringView("base64")).toString().toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return answer(Error::text(QStringLiteral("the request body is not valid base64")));
        body = *decoded;
    }

    QNetworkReply* reply = m_network->sendCustomRequest(request, method.toLatin1(), body);
    const int rid = m_nextId++;
    // The values follow the member order of Request; the empty ones are the read answer and the
    // failure text.
    m_requests.insert(rid, Request{owner, reply, std::move(answer), {}, {}, false, timeoutMs});

    connect(reply, &QNetworkReply::redirected, this, [this, rid, reply](const QUrl& target) {
        const Result<QUrl> allowed = checkServiceRequestUrl(target.toString(QUrl::FullyEncoded), m_base);
        if (allowed) {
            emit reply->redirectAllowed();
            return;
        }
        // The reason has to be stored before abort(), which emits finished() during the call:
        // finish() and timedOut() would otherwise take the refusal for a timeout.
        if (auto it = m_requests.find(rid); it != m_requests.end()) {
            it->failure = QStringLiteral("redirect refused: %1").arg(allowed.error().message());
        }
        reply->abort();
    });
    // The head goes out before any data. answerHead() may remove the entry, and serveRead() then
    // finds none and returns.
    connect(reply, &QNetworkReply::readyRead, this, [this, rid] {
        answerHead(rid);
        serveRead(rid);
    });
    connect(reply, &QNetworkReply::finished, this, [this, rid] { finish(rid); });
}

void HttpProxy::answerHead(int rid)
{
    auto it = m_requests.find(rid);
    if (it == m_requests.end() || !it->headAnswer || !it->reply) return;
    QNetworkReply* reply = it->reply;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // Moving the answer out makes the head a one-time reply: later readyRead signals stop at the
    // check above.
    Answer answer = std::exchange(it->headAnswer, nullptr);
    if (!status.isValid() || !it->failure.isEmpty()) {
        // A failure noted when the reply finished already says "HTTP request failed".
        const QString message = it->failure.startsWith(kFailed) ? it->failure
                                : !it->failure.isEmpty() ? kFailed + it->failure
                                : kFailed + (timedOut(*it) ? timeoutText(*it) : reply->errorString());
        m_requests.erase(it);
        reply->deleteLater();
        answer(Error::text(message));
        return;
    }
    QJsonArray headers;
    for (const auto& [name, value] : reply->rawHeaderPairs()) {
        headers.append(QJsonArray{QString::fromUtf8(name), QString::fromUtf8(value)});
    }
    answer(QJsonObject{{QStringLiteral("rid"), rid},
                       {QStringLiteral("status"), status.toInt()},
                       {QStringLiteral("statusText"), statusText(reply)},
                       {QStringLiteral("url"), reply->url().toString(QUrl::FullyEncoded)},
                       {QStringLiteral("headers"), headers}});
}

void HttpProxy::serveRead(int rid)
{
    auto it = m_requests.find(rid);
    if (it == m_requests.end() || !it->readAnswer) return;
    QNetworkReply* reply = it->reply;
    const bool hasData = reply && reply->bytesAvailable() > 0;
    // The answer stays parked in the entry; the next readyRead or finished signal comes back here.
    if (!hasData && !it->finished) return;  // wait for more
    Answer answer = std::exchange(it->readAnswer, nullptr);
    if (hasData) {
        const QByteArray data = reply->read(kChunkBytes);
        // With 2.5 MiB buffered after the reply has finished, three reads return 1, 1 and 0.5 MiB,
        // and only the third says done. If a failure is noted, done stays false, so the page reads
        // once more and receives the error instead of taking a cut-off body for a whole one.
        const bool done = it->finished && reply->bytesAvailable() == 0 && it->failure.isEmpty();
        answer(QJsonObject{{QStringLiteral("data"), QString::fromLatin1(data.toBase64())},
                           {QStringLiteral("done"), done}});
        if (done) {
            m_requests.erase(it);
            reply->deleteLater();
        }
        return;
    }
    // Reached when the reply has finished and nothing is left to read. The text is copied because
    // erasing the entry destroys it.
    const QString failure = it->failure;
    m_requests.erase(it);
    if (reply) reply->deleteLater();
    if (!failure.isEmpty()) {
        answer(Error::text(failure));
    } else {
        // An empty last chunk is normal: the body may be empty, or its final bytes may have been
        // read before the finished signal came.
        answer(QJsonObject{{QStringLiteral("data"), QString()}, {QStringLiteral("done"), true}});
    }
}

void HttpProxy::finish(int rid)
{
    auto it = m_requests.find(rid);
    if (it == m_requests.end()) return;
    // Set before the calls below, since serveRead() keeps a read waiting as long as this is false
    // and no data is there.
    it->finished = true;
    QNetworkReply* reply = it->reply;
    const bool hasStatus = reply && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
    // An HTTP error status is an answer like any other; a broken connection is a failure.
    if (reply && reply->error() != QNetworkReply::NoError && it->failure.isEmpty()
        && (!hasStatus || reply->error() == QNetworkReply::OperationCanceledError
            || reply->error() < QNetworkReply::ContentAccessDenied)) {
        it->failure = kFailed + (timedOut(*it) ? timeoutText(*it) : reply->errorString());
    }
    // A reply without a body may never signal readyRead, so its head is answered here.
    answerHead(rid);
    serveRead(rid);
}

HttpProxy::Request* HttpProxy::owned(QObject* owner, const QJsonObject& args, int& rid, Answer& answer)
{
    // A missing or non-integer rid becomes -1, which matches no entry because ids start at 1.
    rid = args.value(QLatin1StringView("rid")).toInt(-1);
    auto it = m_requests.find(rid);
    // Another owner's request gets the same error as an unknown rid. The caller's answer is used
    // up here, so on nullptr the caller just returns.
    if (it == m_requests.end() || it->owner != owner) {
        answer(Error::text(QStringLiteral("no HTTP request %1 is open").arg(rid)));
        return nullptr;
    }
    return &*it;
}

void HttpProxy::readBody(QObject* owner, const QJsonObject& args, Answer answer)
{
    int rid = 0;
    Request* request = owned(owner, args, rid, answer);
    if (!request) return;
    // An entry has room for one waiting read; a second one is refused and the first keeps waiting.
    if (request->readAnswer) return answer(Error::text(QStringLiteral("a read of this body is already waiting")));
    request->readAnswer = std::move(answer);
    serveRead(rid);
}

void HttpProxy::cancel(QObject* owner, const QJsonObject& args, Answer answer)
{
    int rid = 0;
    Request* request = owned(owner, args, rid, answer);
    if (!request) return;
    Answer waitingRead = std::exchange(request->readAnswer, nullptr);
    Answer waitingHead = std::exchange(request->headAnswer, nullptr);
    QPointer<QNetworkReply> reply = request->reply;
    // The entry goes before abort(), whose finished() signal would otherwise run finish() on it
    // and report a timeout. The answers and the reply pointer were taken out first because removal
    // destroys them.
    m_requests.remove(rid);
    if (reply) {
        reply->abort();
        reply->deleteLater();
    }
    if (waitingRead) waitingRead(Error::text(QStringLiteral("cancelled")));
    if (waitingHead) waitingHead(Error::text(QStringLiteral("cancelled")));
    answer(QJsonValue(QJsonValue::Null));
}

void HttpProxy::dropOwner(QObject* owner)
{
    for (auto it = m_requests.begin(); it != m_requests.end();) {
        if (it->owner != owner) {
            ++it;
            continue;
        }
        QPointer<QNetworkReply> reply = it->reply;
        // Erasing before the abort keeps finish() from touching the hash during this loop. Pending
        // answers are discarded without being called.
        it = m_requests.erase(it);
        if (reply) {
            reply->abort();
            reply->deleteLater();
        }
    }
}

}  // namespace pelmar
