#pragma once
// Where the pet window was, kept across hides and restarts for each arrangement of screens:
// a laptop on its own and the same laptop at a desk with a second monitor each keep their
// own place. A remembered place comes back clamped into a work area, so a monitor that
// changed size or a window dragged half off the screen never leaves the pet out of reach.
//
// Thread rule: main thread.

#include <QHash>
#include <QList>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

#include <optional>

namespace pelmar {

// The arrangement of screens, as a key: each screen's geometry, in order of position.
QString screenLayoutKey(QList<QRect> screens);

// `window` moved the least distance so that it lies inside one of `workAreas`: the one it
// overlaps most, or the nearest when it overlaps none; a window larger than the area keeps
// its top-left corner inside. Unchanged when there are no work areas.
QPoint placeWithin(const QRect& window, const QList<QRect>& workAreas);

// Where a window goes the first time, with no place remembered: the bottom-right corner of
// `workArea`, `margin` in from its edges, as desktop pets sit (out of the way of what the user
// works on, the pairing page's code field among them). A window larger than the area keeps its
// top-left corner inside.
QPoint firstPlace(const QSize& window, const QRect& workArea, int margin = 24);

class WindowPositions {
public:
    // Kept in `file` (JSON); a missing or unreadable file remembers nothing.
    explicit WindowPositions(QString file);

    std::optional<QPoint> recall(const QString& layout) const;
    // Remembers and writes the file; false when it could not be written.
    bool remember(const QString& layout, QPoint at);

private:
    QString m_file;
    QHash<QString, QPoint> m_positions;
};

}  // namespace pelmar
