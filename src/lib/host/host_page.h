#pragma once
// The web page of a host window. It keeps the document on the page's own origin: any
// navigation elsewhere is refused and the page stays where it was. New-window requests
// (window.open, a link with a new-window target, a Ctrl- or Shift-click) never make a page;
// their http, https, mailto and tel URLs go to the system's default handler (a mail address
// keeps only the message's fields), and anything else is dropped.
// Every web permission (camera, microphone, location, notifications...) is denied: the
// microphone is the host's job.

#include <QWebEnginePage>

#include <functional>

namespace pelmar {

class HostPage : public QWebEnginePage {
    Q_OBJECT
public:
    using Opener = std::function<bool(const QUrl&)>;

    HostPage(QWebEngineProfile* profile, Opener opener, QObject* parent = nullptr);

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override;
    QWebEnginePage* createWindow(WebWindowType type) override;

private:
    Opener m_opener;
};

}  // namespace pelmar
