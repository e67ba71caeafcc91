#pragma once
// A top-level window holding one web view: frameless, transparent, always on top, out of
// the taskbar, not resizable by the user, created hidden. Closing it only hides it.
//
// Thread rule: main thread only.

#include "bridge/window_control.h"
#include "core/result.h"

#include <QJsonObject>
#include <QPointer>
#include <QSize>
#include <QWidget>

#include <memory>
#include <optional>

class QMenu;
class QWebEngineProfile;
class QWebEngineView;
class QWebChannel;

namespace pelmar {

class Bridge;
class EventHub;
class WindowCoverWatch;
class HostPage;
struct HostServices;

struct WindowSpec {
    QString label;
    QString title;
    QSize innerSize;
    std::optional<QSize> minimumSize;
    bool takesFocus;
    bool dropShadow;
    // The corners' radius of the window's opaque shape where no compositor shows transparency.
    int cornerRadius;
};

// The two windows of the program, in the order they are created.
const WindowSpec& petWindowSpec();
const WindowSpec& pillWindowSpec();

class HostWindow : public QWidget, public WindowControl {
    Q_OBJECT
public:
    // A window that is not `translucent` is an opaque, rounded card from the start: the choice
    // where no compositor runs when the program starts (X11 draws a window with an alpha
    // channel as a black box then, corners and all).
    HostWindow(const WindowSpec& spec, QWebEngineProfile* profile, HostServices& services, bool translucent = true);
    ~HostWindow() override;

    const WindowSpec& spec() const { return m_spec; }
    QString label() const { return m_spec.label; }
    HostPage* page() const { return m_page; }
    Bridge* bridge() const { return m_bridge; }

    void loadPage(const QUrl& url);
    bool pageIsTrusted() const override;
    void showFromPage() override;
    void hideFromPage() override { hide(); }
    void setAlwaysOnTop(bool onTop) override;
    Status setInnerSize(double width, double height) override;
    Status setPhysicalPosition(double x, double y) override;
    Status startDragging() override;
    QJsonObject stateJson() const override;

    // Shows the window and gives it the keyboard focus (the pet window's hand-over and tray).
    void showAndFocus();

    // A right click anywhere in the window opens `menu` (the tray's, so the program's menu is
    // reachable where the desktop has no notification area); without one it opens nothing.
    // The browser engine's own menu (Reload, View page source) never shows.
    void setContextMenu(QMenu* menu);

    // Whether a compositor runs. The window's transparent parts show only in a translucent
    // window while one does; otherwise the window takes a rounded shape and its page is told
    // (event "window:composited", and `composited` in the window's state) to paint an opaque
    // backdrop.
    void setComposited(bool compositorRuns);

    // Tells the page (event "window:covered") whenever another window comes to cover this one
    // completely and when it is seen again. Call once the native window exists.
    void followCover();

signals:
    // The window moved while it was shown (by the user's drag or by the page).
    void moved();

protected:
    void closeEvent(QCloseEvent* event) override;
    void moveEvent(QMoveEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    WindowSpec m_spec;
    QWebEngineView* m_view;
    HostPage* m_page;
    QWebChannel* m_channel;
    Bridge* m_bridge;
    EventHub* m_events;
    QPointer<QMenu> m_contextMenu;
    bool m_translucent;
    bool m_composited;
    bool m_covered = false;
    std::unique_ptr<WindowCoverWatch> m_cover;
    // Where the window was when it was hidden: a window manager places a window anew when it
    // maps it again unless it is told where (and the page did not move it meanwhile).
    std::optional<QPoint> m_placeWhenHidden;

    void showInPlace();
    void applyShape();
};

}  // namespace pelmar
