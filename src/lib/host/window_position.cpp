/*
 * Places a window by plain rectangle arithmetic and keeps its top-left corner per screen
 * arrangement in a JSON file. The free functions hold no state; WindowPositions reads its file
 * once, when constructed, and answers from memory after that. recall() gives the stored point as
 * it was saved, so it has to go through placeWithin() with the current work areas before use.
 */
#include "host/window_position.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QStringList>

#include <algorithm>
#include <climits>
#include <cstdlib>

namespace pelmar {
namespace {

qint64 overlap(const QRect& a, const QRect& b)
{
    const QRect both = a.intersected(b);
    return both.isEmpty() ? 0 : qint64(both.width()) * both.height();
}

int clampStart(int start, int length, int areaStart, int areaLength)
{
    // Returning early also keeps std::clamp's upper bound from falling below its lower one, which
    // is undefined. Otherwise start 1800, length 300 in an area from 0 to 1920 gives 1620.
    if (length >= areaLength) return areaStart;
    return std::clamp(start, areaStart, areaStart + areaLength - length);
}

qint64 distance(const QRect& window, const QRect& area)
{
    // The gap along each axis, 0 where the spans overlap; the squared sum is enough for ranking
    // areas.
    const int dx = window.right() < area.left() ? area.left() - window.right() : window.left() > area.right() ? window.left() - area.right() : 0;
    const int dy = window.bottom() < area.top() ? area.top() - window.bottom() : window.top() > area.bottom() ? window.top() - area.bottom() : 0;
    return qint64(dx) * dx + qint64(dy) * dy;
}

}  // namespace

QString screenLayoutKey(QList<QRect> screens)
{
    // Sorting makes the key independent of the order in which the screens are listed.
    std::sort(screens.begin(), screens.end(), [](const QRect& a, const QRect& b) {
        return a.x() != b.x() ? a.x() < b.x() : a.y() < b.y();
    });
    QStringList parts;
    for (const QRect& s : screens) parts << QStringLiteral("%1,%2,%3x%4").arg(s.x()).arg(s.y()).arg(s.width()).arg(s.height());
    return parts.join(u';');
}

QPoint firstPlace(const QSize& window, const QRect& workArea, int margin)
{
    // QRect::right() is left + width - 1, hence the + 1: a 300 wide window in a 1920 wide area at
    // 0 with margin 24 starts at 1596.
    const int x = std::max(workArea.left(), workArea.right() + 1 - margin - window.width());
    const int y = std::max(workArea.top(), workArea.bottom() + 1 - margin - window.height());
    return {x, y};
}

QPoint placeWithin(const QRect& window, const QList<QRect>& workAreas)
{
    if (workAreas.isEmpty()) return window.topLeft();
    const QRect* best = &workAreas.front();
    for (const QRect& area : workAreas) {
        const qint64 here = overlap(window, area);
        const qint64 there = overlap(window, *best);
        // Distance decides only while neither area overlaps the window; on a tie the earlier area
        // stays.
        if (here > there || (here == there && here == 0 && distance(window, area) < distance(window, *best))) best = &area;
    }
    return {clampStart(window.x(), window.width(), best->x(), best->width()),
            clampStart(window.y(), window.height(), best->y(), best->height())};
}

WindowPositions::WindowPositions(QString file) : m_file(std::move(file))
{
    QFile stored(m_file);
    if (!stored.open(QIODevice::ReadOnly)) return;
    const QJsonObject layouts = QJsonDocument::fromJson(stored.readAll()).object();
    for (auto it = layouts.begin(); it != layouts.end(); ++it) {
        const QJsonObject at = it.value().toObject();
        // Without this check a missing coordinate would read as 0.
        if (!at.value(QStringLiteral("x")).isDouble() || !at.value(QStringLiteral("y")).isDouble()) continue;
        m_positions.insert(it.key(), QPoint(at.value(QStringLiteral("x")).toInt(), at.value(QStringLiteral("y")).toInt()));
    }
}

std::optional<QPoint> WindowPositions::recall(const QString& layout) const
{
    const auto found = m_positions.constFind(layout);
    if (found == m_positions.constEnd()) return std::nullopt;
    return found.value();
}

bool WindowPositions::remember(const QString& layout, QPoint at)
{
    // The INT_MIN point stands for a layout not yet known, so its first place differs and is
    // stored.
    if (m_positions.value(layout, QPoint(INT_MIN, INT_MIN)) == at) return true;
    m_positions.insert(layout, at);
    QJsonObject layouts;
    for (auto it = m_positions.constBegin(); it != m_positions.constEnd(); ++it) {
        layouts.insert(it.key(), QJsonObject{{QStringLiteral("x"), it.value().x()}, {QStringLiteral("y"), it.value().y()}});
    }
    // QSaveFile replaces the old file only on commit(), which also reports a failed write().
    QSaveFile file(m_file);
    if (!file.open(QIODevice::WriteOnly)) return false;
    file.write(QJsonDocument(layouts).toJson(QJsonDocument::Compact));
    return file.commit();
}

}  // namespace pelmar
