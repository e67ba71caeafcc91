/*
 * Decides whether URLs, HTTP methods, headers, timeouts and event names supplied by a page may be
 * used. checkServiceRequestUrl examines both the raw text and the parsed QUrl, then builds its
 * answer on the base URL. checkOpenUrl works from a list of schemes and filters the fields of
 * mailto links. The remaining checks are independent of one another and keep no state, so a caller
 * has to combine those that apply to its operation.
 */
#include "core/url_policy.h"

#include <QUrlQuery>

#include <cmath>

#include <QStringList>

#include <array>

namespace pelmar {
namespace {

// Space counts as unprintable here. Empty text passes and is left to the URL validity test.
bool isPrintableAscii(QStringView text)
{
    for (QChar c : text) {
        const char16_t u = c.unicode();
        if (u <= 0x20 || u >= 0x7f) return false;
    }
    return true;
}

// The authority exactly as written: between "//" and the first "/", "?" or "#".
QStringView rawAuthority(QStringView raw)
{
    const qsizetype start = raw.indexOf(QLatin1StringView("//"));
    if (start < 0) return {};
    QStringView rest = raw.mid(start + 2);
    qsizetype end = rest.size();
    for (qsizetype i = 0; i < rest.size(); ++i) {
        const QChar c = rest[i];
        if (c == u'/' || c == u'?' || c == u'#') {
            end = i;
            break;
        }
    }
    return rest.left(end);
}

QString baseAuthority(const QUrl& base)
{
    QString authority = base.host(QUrl::FullyEncoded).toLower();
    if (base.port() != -1) authority += u':' + QString::number(base.port());
    return authority;
}

QString defaultPortAuthority(const QUrl& base)
{
    // "http://host:80" and "http://host" name the same place; accept either spelling.
    const int defaultPort = base.scheme() == QLatin1StringView("https") ? 443 : 80;
    QString authority = base.host(QUrl::FullyEncoded).toLower();
    const int port = base.port(defaultPort);
    return port == defaultPort ? authority + u':' + QString::number(port) : QString();
}

bool isTchar(QChar c)
{
    const char16_t u = c.unicode();
    if ((u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')) return true;
    return QStringView(u"!#$%&'*+-.^_`|~").contains(c);
}

// The two-argument arg() fills both places in one pass. With chained calls, a "%2f" inside the
// quoted URL could be taken for the %2 marker. The cut at 200 characters keeps the message short.
Error refused(QStringView raw, const char* why)
{
    return Error::text(QStringLiteral("request to %1 refused: %2")
                           .arg(raw.left(200).toString(), QString::fromLatin1(why)));
}

}  // namespace

Result<QUrl> checkServiceRequestUrl(QStringView raw, const QUrl& base)
{
    if (!isPrintableAscii(raw)) return refused(raw, "the URL holds spaces, control or non-ASCII characters");
    if (raw.contains(u'\\')) return refused(raw, "the URL holds a backslash");
    const QUrl url(raw.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) return refused(raw, "not an absolute URL");
    // QUrl stores schemes in lower case, so "HTTPS:" still matches a base of "https:".
    if (url.scheme() != base.scheme()) return refused(raw, "not the service's scheme");
    if (!url.userInfo().isEmpty()) return refused(raw, "user-info is not allowed");
    const QString authority = rawAuthority(raw).toString().toLower();
    if (authority != baseAuthority(base) && authority != defaultPortAuthority(base)) {
        return refused(raw, "not the service's host and port");
    }
    if (url.hasFragment()) return refused(raw, "fragments are not allowed");

    const QString path = url.path(QUrl::FullyEncoded);
    const QString lowered = path.toLower();
    // An encoded slash does not split a segment below: "a%2f..%2fb" would count as one
    // harmless-looking name here, yet as three segments for a server that decodes it. The
    // lower-cased copy lets "%2F" match as well.
    for (const char* encoded : {"%2e", "%2f", "%5c", "%00"}) {
        if (lowered.contains(QLatin1StringView(encoded))) return refused(raw, "encoded dots or slashes in the path");
    }
    const QStringList segments = path.split(u'/');
    // segments[0] is the empty text before the leading slash; the last may be empty
    // for a trailing slash. Any other empty, "." or ".." segment is refused.
    if (segments.size() < 2 || !segments.first().isEmpty()) return refused(raw, "the path must be absolute");
    for (qsizetype i = 1; i < segments.size(); ++i) {
        const QString& segment = segments[i];
        if (segment == u'.' || segment == QLatin1StringView("..")) return refused(raw, "dot segments in the path");
        // "/api/desktop/x/" ends in an empty segment, which is allowed; "/api//desktop/x" has one
        // in the middle and is refused.
        if (segment.isEmpty() && i != segments.size() - 1) return refused(raw, "empty segments in the path");
    }

    // Trailing slashes are cut so that the prefixes join with exactly one: "/app/" becomes "/app"
    // and then "/app/api/desktop/", and "/" becomes empty. The slash that ends each prefix keeps
    // out neighbours such as "/api/desktopx".
    QString basePath = base.path(QUrl::FullyEncoded);
    while (basePath.endsWith(u'/')) basePath.chop(1);
    const bool underApi = path.startsWith(basePath + QLatin1StringView("/api/desktop/"))
                          || path.startsWith(basePath + QLatin1StringView("/api/dictation/"));
    if (!underApi) return refused(raw, "only the service's desktop and dictation APIs may be reached");

    // Only the path and query come from the page. Both setQuery and setFragment also clear
    // whatever query or fragment the base itself carried.
    QUrl normalised = base;
    normalised.setPath(path, QUrl::TolerantMode);
    normalised.setQuery(url.query(QUrl::FullyEncoded), QUrl::TolerantMode);
    normalised.setFragment({});
    return normalised;
}

// Unlike the service check, this lets non-ASCII characters through to the parser and refuses
// control characters only.
Result<QUrl> checkOpenUrl(QStringView raw)
{
    if (raw.isEmpty()) return Error::text(QStringLiteral("cannot open an empty URL"));
    for (QChar c : raw) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f) {
            return Error::text(QStringLiteral("cannot open a URL with control characters"));
        }
    }
    const QUrl url(raw.toString(), QUrl::StrictMode);
    if (!url.isValid() || url.isRelative()) {
        return Error::text(QStringLiteral("cannot open `%1`: not a valid URL").arg(raw.left(200)));
    }
    const QString scheme = url.scheme();
    static const std::array<QLatin1StringView, 4> allowed{
        QLatin1StringView("http"), QLatin1StringView("https"), QLatin1StringView("mailto"),
        QLatin1StringView("tel")};
    bool known = false;
    for (auto s : allowed) known = known || scheme == s;
    if (!known) {
        return Error::text(QStringLiteral("cannot open `%1`: only http, https, mailto and tel URLs are opened")
                               .arg(raw.left(200)));
    }
    if ((scheme == QLatin1StringView("http") || scheme == QLatin1StringView("https")) && url.host().isEmpty()) {
        return Error::text(QStringLiteral("cannot open `%1`: the URL has no host").arg(raw.left(200)));
    }
    if (scheme == QLatin1StringView("mailto") && url.hasQuery()) {
        // A mail program takes more from the address than a message: "attach=" would send a
        // file of the user's. Only the message's own fields go through.
        QUrlQuery query(url);
        QUrlQuery kept;
        // Names and values stay percent-encoded on the way out and back in, so a "%26" inside a
        // body is not turned into a separator. For example, "mailto:x?subject=Hi&attach=f" becomes
        // "mailto:x?subject=Hi".
        for (const auto& [name, value] : query.queryItems(QUrl::FullyEncoded)) {
            const QString field = name.toLower();
            if (field == u"to" || field == u"cc" || field == u"bcc" || field == u"subject" || field == u"body") {
                kept.addQueryItem(name, value);
            }
        }
        QUrl cleaned = url;
        // A null query removes the "?" as well when no field was kept.
        cleaned.setQuery(kept.isEmpty() ? QString() : kept.query(QUrl::FullyEncoded), QUrl::StrictMode);
        return cleaned;
    }
    return url;
}

// The match is case-sensitive, as HTTP methods are, so "get" is refused.
Status checkHttpMethod(QStringView method)
{
    for (const char* allowed : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE"}) {
        if (method == QLatin1StringView(allowed)) return success();
    }
    return failure(QStringLiteral("HTTP method `%1` is not allowed").arg(method.left(40)));
}

Status checkRequestHeader(QStringView name, QStringView value)
{
    if (name.isEmpty()) return failure(QStringLiteral("a request header needs a name"));
    for (QChar c : name) {
        if (!isTchar(c)) return failure(QStringLiteral("invalid request header name `%1`").arg(name.left(80)));
    }
    // Header names ignore case, so "Cookie" and "COOKIE" are caught alike.
    if (name.compare(QLatin1StringView("host"), Qt::CaseInsensitive) == 0
        || name.compare(QLatin1StringView("cookie"), Qt::CaseInsensitive) == 0) {
        return failure(QStringLiteral("the request header `%1` is set by the host only").arg(name));
    }
    // A line break would end this header and let the rest of the value be read as another one. An
    // empty value is accepted.
    for (QChar c : value) {
        if (c == u'\r' || c == u'\n' || c == u'\0') {
            return failure(QStringLiteral("the request header `%1` holds a line break").arg(name));
        }
    }
    return success();
}

bool isConnectionHeader(QStringView name)
{
    static const QLatin1StringView names[] = {
        QLatin1StringView("connection"), QLatin1StringView("keep-alive"),        QLatin1StringView("proxy-connection"),
        QLatin1StringView("te"),         QLatin1StringView("trailer"),           QLatin1StringView("transfer-encoding"),
        QLatin1StringView("upgrade"),    QLatin1StringView("content-length"),
    };
    for (QLatin1StringView known : names) {
        if (name.compare(known, Qt::CaseInsensitive) == 0) return true;
    }
    return false;
}

// Values out of range are replaced by the default, not clamped: 0, 1.5, 300001 and the text "5000"
// all give 30000, while 300000 is kept.
int proxyTimeoutMs(const QJsonValue& requested)
{
    constexpr int kDefault = 30'000;
    constexpr double kLongest = 300'000;
    if (!requested.isDouble()) return kDefault;
    const double ms = requested.toDouble();
    if (ms < 1 || ms > kLongest || ms != std::floor(ms)) return kDefault;
    return int(ms);
}

bool isHostEvent(QStringView name)
{
    for (QLatin1StringView event : host_events::kAll) {
        if (name == event) return true;
    }
    return false;
}

// Checks the characters only. A host event such as "app:quitting" passes too, so code that lets
// pages emit events needs isHostEvent as well.
bool isValidEventName(QStringView name)
{
    if (name.isEmpty()) return false;
    for (QChar c : name) {
        const char16_t u = c.unicode();
        const bool ok = (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9')
                        || u == u'-' || u == u'/' || u == u':' || u == u'_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace pelmar
