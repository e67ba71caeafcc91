#include "host/host_window.h"

#include "bridge/bridge.h"
#include "bridge/event_hub.h"
#include "core/url_policy.h"
#include "host/host_page.h"
#include "host/host_services.h"
#include "host/page_scheme.h"
#include "host/screen_pixels.h"
#include "host/window_position.h"
#include "platform/window_cover_watch.h"

#include <QCloseEvent>
#include <QCursor>
#include <QMenu>
#include <QGuiApplication>
#include <QHideEvent>
#include <QMoveEvent>
#include <QPainterPath>
#include <QRegion>
#include <QResizeEvent>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWebChannel>
#include <QWebEngineView>
#include <QWindow>

#include <cmath>

namespace pelmar {
namespace {

// Sizes a page may ask for stay within what any screen can hold.
constexpr double kMaxLogicalSide = 10000;
// How long after mapping a window the window manager's own placement has arrived.
constexpr int kReplaceAfterMapMs = 60;
// An opaque window's colour until its page paints (the page's own backdrop is the same).
const QColor kOpaqueBackdrop(0x1c, 0x1a, 0x17);

}  // namespace

const WindowSpec& petWindowSpec()
{
    static const WindowSpec spec{QStringLiteral("main"), QStringLiteral("Pelmar Companion"), QSize(360, 410),
                                 QSize(340, 390), true, true, 18};
    return spec;
}

const WindowSpec& pillWindowSpec()
{
    static const WindowSpec spec{QStringLiteral("pill"), QStringLiteral("Pelmar Dictation"), QSize(340, 76),
                                 std::nullopt, false, false, 22};
    return spec;
}

HostWindow::HostWindow(const WindowSpec& spec, QWebEngineProfile* profile, HostServices& services, bool translucent)
    : QWidget(nullptr), m_spec(spec), m_events(services.events), m_translucent(translucent), m_composited(translucent)
{
    // Qt::Tool keeps the window out of the taskbar and the window switcher.
    Qt::WindowFlags flags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
    if (!m_spec.takesFocus) flags |= Qt::WindowDoesNotAcceptFocus;
    if (!m_spec.dropShadow) flags |= Qt::NoDropShadowWindowHint;
    setWindowFlags(flags);
    setAttribute(Qt::WA_TranslucentBackground, m_translucent);
    if (!m_translucent) {
        QPalette palette = this->palette();
        palette.setColor(QPalette::Window, kOpaqueBackdrop);
        setPalette(palette);
        setAutoFillBackground(true);
    }
    setAttribute(Qt::WA_ShowWithoutActivating, !m_spec.takesFocus);
    setWindowTitle(m_spec.title);
    // Equal minimum and maximum tell the window manager the user may not resize; the page
    // changes the size through setInnerSize().
    setFixedSize(m_spec.innerSize);

    m_view = new QWebEngineView(this);
    m_page = new HostPage(profile, services.openUrl, m_view);
    m_page->setBackgroundColor(m_translucent ? QColor(Qt::transparent) : kOpaqueBackdrop);
    m_view->setPage(m_page);
    if (!m_spec.takesFocus) m_view->setFocusPolicy(Qt::NoFocus);
    m_view->setContextMenuPolicy(Qt::CustomContextMenu);
    connect(m_view, &QWidget::customContextMenuRequested, this, [this](const QPoint&) {
        // Where the pointer is: under a reparenting window manager the window's idea of its
        // own place can be stale, and the menu opened far from the click.
        if (m_contextMenu) m_contextMenu->popup(QCursor::pos());
    });
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(m_view);

    m_bridge = new Bridge(m_spec.label, this, services, this);
    m_channel = new QWebChannel(this);
    m_channel->registerObject(QStringLiteral("pelmar"), m_bridge);
    m_page->setWebChannel(m_channel);
    connect(m_page, &QWebEnginePage::loadStarted, m_bridge, &Bridge::resetPage);
    if (!m_composited) applyShape();
}

HostWindow::~HostWindow()
{
    // The page must go before the profile it belongs to; the application deletes windows
    // first and the profile last.
    delete m_view;
}

void HostWindow::setContextMenu(QMenu* menu) { m_contextMenu = menu; }

void HostWindow::loadPage(const QUrl& url) { m_page->load(url); }

bool HostWindow::pageIsTrusted() const { return isPageOrigin(m_page->url()); }

void HostWindow::showFromPage()
{
    // A page shows its window when it starts and whenever the pet has news; neither may take
    // the keyboard from the window the user types in, where a dictation's paste goes too. Only
    // the user's click, the tray's "Show" and a second start give the pet window the focus.
    if (isVisible()) return;
    // The platform reads the wish from the native window when it maps it (on X11 a user time
    // of 0, which tells the window manager not to focus it).
    const bool quiet = testAttribute(Qt::WA_ShowWithoutActivating);
    setAttribute(Qt::WA_ShowWithoutActivating, true);
    if (windowHandle()) windowHandle()->setProperty("_q_showWithoutActivating", true);
    showInPlace();
    setAttribute(Qt::WA_ShowWithoutActivating, quiet);
    if (windowHandle()) windowHandle()->setProperty("_q_showWithoutActivating", quiet);
}

void HostWindow::showAndFocus()
{
    showInPlace();
    raise();
    activateWindow();
}

void HostWindow::setAlwaysOnTop(bool onTop)
{
    Qt::WindowFlags flags = windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, onTop);
    QWindow* native = windowHandle();
    if (!native) {
        setWindowFlags(flags);
        return;
    }
    // The native window takes the change in place (the window manager is told of it). The
    // widget's own setWindowFlag would hide and map the window again, and a window manager may
    // then keep its old stacking: unpinned once, the pet never came back on top.
    overrideWindowFlags(flags);
    Qt::WindowFlags nativeFlags = native->flags();
    nativeFlags.setFlag(Qt::WindowStaysOnTopHint, onTop);
    native->setFlags(nativeFlags);
}

Status HostWindow::setInnerSize(double width, double height)
{
    if (!std::isfinite(width) || !std::isfinite(height) || width < 1 || height < 1 || width > kMaxLogicalSide
        || height > kMaxLogicalSide) {
        return failure(QStringLiteral("invalid window size %1 × %2").arg(width).arg(height));
    }
    QSize size(int(std::lround(width)), int(std::lround(height)));
    if (m_spec.minimumSize) size = size.expandedTo(*m_spec.minimumSize);
    setFixedSize(size);
    // A window that grows (the pet window's Dictation tab) stays whole inside a work area: near
    // the bottom of the screen it moves up rather than run off it.
    if (isVisible()) {
        QList<QRect> areas;
        for (const QScreen* screen : QGuiApplication::screens()) areas << screen->availableGeometry();
        const QPoint inside = placeWithin(QRect(pos(), size), areas);
        if (inside != pos()) move(inside);
    }
    return success();
}

Status HostWindow::setPhysicalPosition(double x, double y)
{
    if (!std::isfinite(x) || !std::isfinite(y) || std::abs(x) > 1e6 || std::abs(y) > 1e6) {
        return failure(QStringLiteral("invalid window position"));
    }
    const QPoint native(int(std::lround(x)), int(std::lround(y)));
    QScreen* screen = screenAtNativePoint(native);
    if (!screen) return failure(QStringLiteral("there is no screen to place the window on"));
    move(fromNativePixels(*screen, native));
    m_placeWhenHidden.reset();  // the page's own place wins
    return success();
}

Status HostWindow::startDragging()
{
    QWindow* handle = windowHandle();
    if (!handle || !handle->startSystemMove()) return failure(QStringLiteral("the window cannot be moved now"));
    return success();
}

QJsonObject HostWindow::stateJson() const
{
    return QJsonObject{{QStringLiteral("label"), m_spec.label},
                       {QStringLiteral("title"), windowTitle()},
                       {QStringLiteral("visible"), isVisible()},
                       {QStringLiteral("focused"), isActiveWindow()},
                       {QStringLiteral("x"), x()},
                       {QStringLiteral("y"), y()},
                       {QStringLiteral("width"), width()},
                       {QStringLiteral("height"), height()},
                       {QStringLiteral("scaleFactor"), devicePixelRatioF()},
                       {QStringLiteral("composited"), m_composited},
                       {QStringLiteral("covered"), m_covered}};
}

void HostWindow::setComposited(bool compositorRuns)
{
    const bool composited = m_translucent && compositorRuns;
    if (composited == m_composited) return;
    m_composited = composited;
    applyShape();
    if (m_events) (void)m_events->emitTo(m_spec.label, QString(host_events::kWindowComposited), QJsonValue(composited));
}

void HostWindow::followCover()
{
    m_cover = WindowCoverWatch::create(winId(), [this](bool covered) {
        m_covered = covered;
        if (m_events) (void)m_events->emitTo(m_spec.label, QString(host_events::kWindowCovered), QJsonValue(covered));
    });
}

void HostWindow::applyShape()
{
    if (m_composited) {
        clearMask();
        return;
    }
    QPainterPath outline;
    outline.addRoundedRect(QRectF(rect()), m_spec.cornerRadius, m_spec.cornerRadius);
    setMask(QRegion(outline.toFillPolygon().toPolygon()));
}

void HostWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    if (!m_composited) applyShape();
}

void HostWindow::showInPlace()
{
    if (isVisible() || !m_placeWhenHidden) {
        show();
        return;
    }
    // A window manager may place a window anew as it maps it; once it has, the window is moved
    // back, which it honours as any move of a shown window.
    const QPoint place = *m_placeWhenHidden;
    move(place);
    show();
    QTimer::singleShot(kReplaceAfterMapMs, this, [this, place] {
        if (isVisible() && pos() != place && !m_placeWhenHidden) move(place);
    });
    m_placeWhenHidden.reset();
}

void HostWindow::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    if (!event->spontaneous()) m_placeWhenHidden = pos();
}

void HostWindow::moveEvent(QMoveEvent* event)
{
    QWidget::moveEvent(event);
    if (isVisible()) emit moved();
}

void HostWindow::closeEvent(QCloseEvent* event)
{
    // No window of this program is destroyed while it runs: closing only hides it.
    event->ignore();
    hide();
}

}  // namespace pelmar
