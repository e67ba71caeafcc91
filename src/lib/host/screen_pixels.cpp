/*
 * Converts points and rectangles between logical and native pixels, scaling about each screen's
 * own corner, and picks a native point's screen by its native rectangle.
 */
#include "host/screen_pixels.h"

#include <QGuiApplication>
#include <QScreen>

#include <algorithm>
#include <cmath>

namespace pelmar {

QPoint toNativePixels(const QScreen& screen, QPoint logical)
{
    const QPoint origin = screen.geometry().topLeft();
    const qreal ratio = screen.devicePixelRatio();
    // With the corner at (1920, 0) and ratio 1.5, logical (2020, 100) becomes native (2070, 150).
    return origin + QPoint(int(std::lround((logical.x() - origin.x()) * ratio)), int(std::lround((logical.y() - origin.y()) * ratio)));
}

QPoint fromNativePixels(const QScreen& screen, QPoint native)
{
    const QPoint origin = screen.geometry().topLeft();
    const qreal ratio = screen.devicePixelRatio();
    // Rounding can lose a pixel: at ratio 1.5 from a zero corner, native 1 gives logical 1, which
    // converts back to 2.
    return origin + QPoint(int(std::lround((native.x() - origin.x()) / ratio)), int(std::lround((native.y() - origin.y()) / ratio)));
}

QRect nativeGeometry(const QScreen& screen)
{
    const QRect logical = screen.geometry();
    return QRect(logical.topLeft(), logical.size() * screen.devicePixelRatio());
}

QRect nativeAvailableGeometry(const QScreen& screen)
{
    const QRect logical = screen.availableGeometry();
    // This corner can lie away from the screen's own, so it needs converting too.
    return QRect(toNativePixels(screen, logical.topLeft()), logical.size() * screen.devicePixelRatio());
}

QScreen* screenAtNativePoint(QPoint native)
{
    QScreen* best = nullptr;
    qint64 bestDistance = -1;
    for (QScreen* screen : QGuiApplication::screens()) {
        const QRect area = nativeGeometry(*screen);
        // A point inside the screen clamps to itself, giving distance 0.
        const QPoint nearest(std::clamp(native.x(), area.left(), area.right()), std::clamp(native.y(), area.top(), area.bottom()));
        const qint64 distance = (nearest - native).manhattanLength();
        // On a tie the screen listed first stays.
        if (bestDistance < 0 || distance < bestDistance) {
            best = screen;
            bestDistance = distance;
        }
    }
    return best;
}

}  // namespace pelmar
