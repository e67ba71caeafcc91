// The desktop services of an X11 session.

#include "clipboard/clipboard_x11.h"
#include "desktop_services.h"
#include "foreground/desktop_x11.h"
#include "host/screen_pixels.h"

#include <QScreen>

namespace pelmar::dictation {

// The lambdas hold plain pointers to objects that the returned struct owns: moving the struct
// leaves them valid, destroying it does not.
DesktopServices createDesktopServices(InjectedKeys& injected)
{
    DesktopServices services;
    auto* helper = new X11ClipboardHelper();
    services.clipboard.reset(helper);
    services.startClipboardHelper = [helper] { return helper->start(); };
    services.stopClipboardHelper = [helper] { helper->stop(); };
    auto* desktop = new X11Desktop(injected);
    services.input.reset(desktop);
    desktop->watchFrontChanges();
    services.keyPolicy = KeyPolicy::X11;
    services.pillTarget = [desktop]() -> std::optional<PillTarget> {
        const std::uint64_t window = desktop->foregroundWindow();
        if (!window) return std::nullopt;
        const std::optional<QRect> frame = desktop->windowGeometry(window);
        if (!frame) return std::nullopt;
        // The monitor that holds the window's centre, else the nearest one, in native pixels.
        QScreen* best = screenAtNativePoint(frame->center());
        if (!best) return std::nullopt;
        const qreal ratio = best->devicePixelRatio();
        const QRect work = nativeAvailableGeometry(*best);
        // The right and bottom edges lie just past the area: x 0 and width 1920 give 1920, where
        // QRect::right() would give 1919.
        const WorkArea area{work.x(), work.y(), work.x() + work.width(), work.y() + work.height()};
        // Logical DPI times the pixel ratio gives the density in native pixels: 96 at ratio 2 is
        // 192, a scale of 2.0. A DPI of zero falls back to 1.0.
        const double dpi = best->logicalDotsPerInch() * ratio;
        return placePill(area, dpi > 0 ? dpi / 96.0 : 1.0);
    };
    return services;
}

}  // namespace pelmar::dictation
