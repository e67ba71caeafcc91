#pragma once
// A cookie jar kept in one file, read at start and rewritten on every change, readable by
// the user only. The program authenticates with a bearer token and does not rely on
// cookies; the jar keeps whatever the service sets across restarts.

#include <QNetworkCookieJar>
#include <QString>

namespace pelmar {

class PersistentCookieJar : public QNetworkCookieJar {
public:
    PersistentCookieJar(QString path, QObject* parent = nullptr);

    bool setCookiesFromUrl(const QList<QNetworkCookie>& cookies, const QUrl& url) override;
    bool deleteCookie(const QNetworkCookie& cookie) override;

private:
    void load();
    void save() const;
    QString m_path;
};

}  // namespace pelmar
