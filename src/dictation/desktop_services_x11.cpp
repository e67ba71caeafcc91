// The desktop services of an X11 session.

#include "clipboard/clipboard_x11.h"
#include "desktop_services.h"
#include "foreground/desktop_x11.h"

#include <QGuiApplication>
#include <QScreen>

namespace pelmar::dictation {

DesktopServices createDesktopServices(InjectedKeys& injected)
{
    DesktopServices services;
    auto* helper = new X11ClipboardHelper();
    services.clipboard.reset(helper);
    services.startClipboardHelper = [helper] { return helper->start(); };
    services.stopClipboardHelper = [helper] { helper->stop(); };
    auto* desktop = new X11Desktop(injected);
    services.input.reset(desktop);
    services.keyPolicy = KeyPolicy::X11;
    services.pillTarget = [desktop]() -> std::optional<PillTarget> {
        const std::uint64_t window = desktop->foregroundWindow();
        if (!window) return std::nullopt;
        const std::optional<QRect> frame = desktop->windowGeometry(window);
        if (!frame) return std::nullopt;
        // The monitor that holds the window's centre, else the nearest one.
        const QPoint centre = frame->center();
        QScreen* best = nullptr;
        qint64 bestDistance = -1;
        for (QScreen* screen : QGuiApplication::screens()) {
            const qreal ratio = screen->devicePixelRatio();
            const QRect physical(screen->geometry().topLeft() * ratio, screen->geometry().size() * ratio);
            const QPoint nearest(std::clamp(centre.x(), physical.left(), physical.right()),
                                 std::clamp(centre.y(), physical.top(), physical.bottom()));
            const qint64 distance = (nearest - centre).manhattanLength();
            if (bestDistance < 0 || distance < bestDistance) {
                best = screen;
                bestDistance = distance;
            }
        }
        if (!best) return std::nullopt;
        const qreal ratio = best->devicePixelRatio();
        const QRect work = best->availableGeometry();
        const WorkArea area{int(work.x() * ratio), int(work.y() * ratio), int((work.x() + work.width()) * ratio),
                            int((work.y() + work.height()) * ratio)};
        const double dpi = best->logicalDotsPerInch() * ratio;
        return placePill(area, dpi > 0 ? dpi / 96.0 : 1.0);
    };
    return services;
}

}  // namespace pelmar::dictation
