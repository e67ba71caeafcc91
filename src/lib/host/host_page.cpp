#include "host/host_page.h"

#include "core/url_policy.h"
#include "host/page_scheme.h"

#include <QWebEngineFileSystemAccessRequest>
#include <QWebEngineProfile>
#include <QWebEngineQuotaRequest>
#include <QWebEngineRegisterProtocolHandlerRequest>

namespace pelmar {
namespace {

// Stands in for the new window a page asked for: it takes the first URL that would load
// into it, hands it to the system's default handler when the scheme allows, and goes away.
class ExternalLinkPage : public QWebEnginePage {
public:
    ExternalLinkPage(QWebEngineProfile* profile, HostPage::Opener opener, QObject* parent)
        : QWebEnginePage(profile, parent), m_opener(std::move(opener))
    {
    }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool) override
    {
        if (const Result<QUrl> checked = checkOpenUrl(url.toString(QUrl::FullyEncoded)); checked) {
            m_opener(checked.value());
        }
        deleteLater();
        return false;
    }

private:
    HostPage::Opener m_opener;
};

}  // namespace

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
    connect(this, &QWebEnginePage::quotaRequested, this, [](QWebEngineQuotaRequest request) { request.reject(); });
}

bool HostPage::acceptNavigationRequest(const QUrl& url, NavigationType, bool)
{
    return isPageOrigin(url);
}

QWebEnginePage* HostPage::createWindow(WebWindowType)
{
    return new ExternalLinkPage(profile(), m_opener, this);
}

}  // namespace pelmar
