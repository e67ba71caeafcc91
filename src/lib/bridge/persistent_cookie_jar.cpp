/*
 * Keeps the cookie list in memory and mirrors it to a text file, one cookie per line in Set-Cookie
 * form. The constructor loads the file, and the two overrides let the base class do the work and
 * rewrite the whole file when it reports a change.
 */
#include "bridge/persistent_cookie_jar.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QNetworkCookie>
#include <QSaveFile>

namespace pelmar {

PersistentCookieJar::PersistentCookieJar(QString path, QObject* parent)
    : QNetworkCookieJar(parent), m_path(std::move(path))
{
    load();
}

void PersistentCookieJar::load()
{
    QFile file(m_path);
    if (!file.open(QIODevice::ReadOnly)) return;  // no jar yet
    QList<QNetworkCookie> cookies;
    const QDateTime now = QDateTime::currentDateTimeUtc();
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        if (line.isEmpty()) continue;
        for (const QNetworkCookie& cookie : QNetworkCookie::parseCookies(line)) {
            // Session cookies have no expiry date to compare, so they are kept; expired ones are
            // left out.
            if (cookie.isSessionCookie() || cookie.expirationDate() > now) cookies.append(cookie);
        }
    }
    setAllCookies(cookies);
}

void PersistentCookieJar::save() const
{
    QDir().mkpath(QFileInfo(m_path).absolutePath());
    QSaveFile file(m_path);
    if (!file.open(QIODevice::WriteOnly)) return;  // cookies are not relied on; a failed save loses nothing else
    // Permissions are narrowed before the first cookie is written.
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (const QNetworkCookie& cookie : allCookies()) {
        file.write(cookie.toRawForm(QNetworkCookie::Full));
        file.write("\n");
    }
    // The old file stays in place until this call, so an interrupted save leaves the previous jar
    // intact.
    file.commit();
}

bool PersistentCookieJar::setCookiesFromUrl(const QList<QNetworkCookie>& cookies, const QUrl& url)
{
    const bool changed = QNetworkCookieJar::setCookiesFromUrl(cookies, url);
    if (changed) save();
    return changed;
}

bool PersistentCookieJar::deleteCookie(const QNetworkCookie& cookie)
{
    const bool deleted = QNetworkCookieJar::deleteCookie(cookie);
    if (deleted) save();
    return deleted;
}

}  // namespace pelmar
