#pragma once
// The local origin both windows load their page from: "pelmar://app/". The handler serves
// only the bundled page assets compiled into the executable, and gives every document the
// content security policy.
//
// Thread rule: the scheme is registered before the application object exists; the handler
// lives on the main thread.

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebEngineUrlSchemeHandler>

namespace pelmar {

inline constexpr char kPageScheme[] = "pelmar";
inline constexpr char kPageHost[] = "app";

// The page's entry document.
QUrl pageEntryUrl();
// True for URLs of the page's own origin.
bool isPageOrigin(const QUrl& url);

// Must run before the QApplication is built.
void registerPageScheme();

// The content security policy of both pages; `serviceBase` gives the origin the page may
// connect to.
QString contentSecurityPolicy(const QUrl& serviceBase);

class PageSchemeHandler : public QWebEngineUrlSchemeHandler {
    Q_OBJECT
public:
    PageSchemeHandler(QString csp, QObject* parent = nullptr);
    void requestStarted(QWebEngineUrlRequestJob* job) override;

private:
    QString m_csp;
};

}  // namespace pelmar
