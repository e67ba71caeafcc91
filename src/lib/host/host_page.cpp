#include "host/host_page.h"

#include "core/url_policy.h"
#include "host/page_scheme.h"

#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineQuotaRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>
#include <QWebEngineSettings>

namespace pelmar {

HostPage::HostPage(QWebEngineProfile* profile, Opener opener, QObject* parent)
    : QWebEnginePage(profile, parent), m_opener(std::move(opener))
{
    connect(this, &QWebEnginePage::featurePermissionRequested, this,
            [this](const QUrl& origin, Feature feature) {
                setFeaturePermission(origin, feature, PermissionDeniedByUser);
            });
    connect(this, &QWebEnginePage::fileSystemAccessRequested, this,
            [](QWebEngineFileSystemAccessRequest request) { request.reject(); });
    connect(this, &QWebEnginePage::registerProtocolHandlerRequested, this,
            [](QWebEngineRegisterProtocolHandlerRequest request) { request.reject(); });
    // A new window is never made: its address goes to the system's default handler when the
    // scheme allows (a mail address without its extra fields), and anything else is dropped.
    connect(this, &QWebEnginePage::newWindowRequested, this, [this](QWebEngineNewWindowRequest& request) {
        if (const Result<QUrl> checked = checkOpenUrl(request.requestedUrl().toString(QUrl::FullyEncoded)); checked) {
            m_opener(checked.value());
        }
    });
    // Links of other schemes (mailto, tel, smb...) are never handed on by the engine itself.
    settings()->setUnknownUrlSchemePolicy(QWebEngineSettings::DisallowUnknownUrlSchemes);
    // The dictation cues sound when the chord is pressed elsewhere on the desktop, which is
    // never a gesture inside the page: without this the engine keeps their audio suspended.
    settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    connect(this, &QWebEnginePage::quotaRequested, this, [](QWebEngineQuotaRequest request) { request.reject(); });
}

bool HostPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool)
{
    return isPageOrigin(url);
}

QWebEnginePage* HostPage::createWindow(WebWindowType)
{
    // Reached only for a request the signal above left alone; no page is ever made for one.
    return nullptr;
}

}  // namespace pelmar
