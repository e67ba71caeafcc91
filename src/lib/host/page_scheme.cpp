#include "host/page_scheme.h"

#include <QBuffer>
#include <QFile>
#include <QMimeDatabase>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>

namespace pelmar {
namespace {

// Where the build put the page assets inside the executable's resources.
constexpr char kAssetRoot[] = ":/page";

QString originText() { return QStringLiteral("%1://%2").arg(QLatin1StringView(kPageScheme), QLatin1StringView(kPageHost)); }

QByteArray mimeTypeFor(const QString& path)
{
    if (path.endsWith(QLatin1StringView(".html"))) return "text/html";
    if (path.endsWith(QLatin1StringView(".js"))) return "text/javascript";
    if (path.endsWith(QLatin1StringView(".css"))) return "text/css";
    if (path.endsWith(QLatin1StringView(".svg"))) return "image/svg+xml";
    if (path.endsWith(QLatin1StringView(".png"))) return "image/png";
    if (path.endsWith(QLatin1StringView(".webp"))) return "image/webp";
    return QMimeDatabase().mimeTypeForFile(path, QMimeDatabase::MatchExtension).name().toLatin1();
}

}  // namespace

QUrl pageEntryUrl() { return QUrl(originText() + QStringLiteral("/index.html")); }

bool isPageOrigin(const QUrl& url)
{
    return url.scheme() == QLatin1StringView(kPageScheme) && url.host() == QLatin1StringView(kPageHost)
           && url.port() == -1 && url.userInfo().isEmpty();
}

void registerPageScheme()
{
    QWebEngineUrlScheme scheme(kPageScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // Secure, so the page is a secure context like any https page; CORS-enabled so the page
    // may fetch its own assets. Nothing else may load from it.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::CorsEnabled);
    QWebEngineUrlScheme::registerScheme(scheme);
}

QString contentSecurityPolicy(const QUrl& serviceBase)
{
    const QString origin = originText();
    const QString service = serviceBase.adjusted(QUrl::RemovePath | QUrl::RemoveQuery | QUrl::RemoveFragment
                                                 | QUrl::RemoveUserInfo)
                                .toString(QUrl::FullyEncoded);
    // The service's live streams are WebSockets on its own origin; a source of scheme http
    // does not admit ws, so the WebSocket twin of the origin is named as well.
    QUrl socketOrigin(service);
    socketOrigin.setScheme(socketOrigin.scheme() == u"https" ? QStringLiteral("wss") : QStringLiteral("ws"));
    return QStringLiteral(
               "default-src 'self'; "
               "img-src 'self' %1: %2 data: blob:; "
               "style-src 'self' 'unsafe-inline'; "
               "script-src 'self'; "
               "connect-src 'self' %1: %2 %3 %4")
        .arg(QLatin1StringView(kPageScheme), origin, service, socketOrigin.toString(QUrl::FullyEncoded));
}

PageSchemeHandler::PageSchemeHandler(QString csp, QObject* parent) : QWebEngineUrlSchemeHandler(parent), m_csp(std::move(csp)) {}

void PageSchemeHandler::requestStarted(QWebEngineUrlRequestJob* job)
{
    const QUrl url = job->requestUrl();
    if (!isPageOrigin(url) || job->requestMethod() != "GET") {
        job->fail(QWebEngineUrlRequestJob::RequestDenied);
        return;
    }
    QString path = url.path(QUrl::FullyDecoded);
    if (path.isEmpty() || path == u'/') path = QStringLiteral("/index.html");
    // Bundled assets have plain names in one folder; anything else is not ours to serve.
    if (path.count(u'/') != 1 || path.contains(QLatin1StringView("..")) || path.contains(u'\\')) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QFile file(QLatin1StringView(kAssetRoot) + path);
    if (!file.open(QIODevice::ReadOnly)) {
        job->fail(QWebEngineUrlRequestJob::UrlNotFound);
        return;
    }
    QByteArray content = file.readAll();
    const QByteArray mime = mimeTypeFor(path);
    if (mime == "text/html") {
        // Qt 6.4's scheme handler cannot set response headers, so the policy goes into the
        // document as its first element, ahead of every script and style. Chromium enforces a
        // policy delivered this way for everything the document loads.
        const QByteArray meta = "<meta http-equiv=\"Content-Security-Policy\" content=\""
                                + m_csp.toHtmlEscaped().toUtf8() + "\">";
        const qsizetype head = content.indexOf("<head>");
        if (head < 0) {
            job->fail(QWebEngineUrlRequestJob::RequestFailed);  // a page without a head cannot be protected
            return;
        }
        content.insert(head + 6, meta);
    }
    auto* buffer = new QBuffer(job);
    buffer->setData(content);
    buffer->open(QIODevice::ReadOnly);
    job->reply(mime, buffer);
}

}  // namespace pelmar
