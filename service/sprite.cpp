#include "sprite.h"

#include <QColor>
#include <QCryptographicHash>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <webp/decode.h>
#include <webp/encode.h>

#include <array>
#include <cmath>
#include <numbers>

namespace pelmar::service {
namespace {

int rowsOf(int version) { return version == 2 ? 11 : 9; }

// Frames of each row: idle, running right, running left, waving, jumping, failed, waiting,
// running, review, and in layout 2 looking right and looking left.
int framesOf(int row, int version)
{
    static constexpr std::array<int, 11> frames{6, 8, 8, 4, 5, 8, 6, 6, 6, 8, 8};
    return row == 0 && version == 2 ? 7 : frames[std::size_t(row)];
}

// How the pet stands in one frame.
struct Stance {
    double dx = 0, dy = 0;     // body offset
    double squash = 0;         // > 0 flatter and wider
    double lookX = 0;          // pupils left (< 0) or right
    double legPhase = -1;      // < 0: legs still
    double armAngle = -1;      // ≥ 0: a raised arm at this angle (degrees)
    bool eyesClosed = false;
    bool eyesCrossed = false;  // the snag face
    bool question = false;     // a bobbing mark over the head
    double markY = 0;
    bool paper = false;        // reading a page
};

Stance stanceFor(int row, double t)
{
    const double wave = std::sin(2 * std::numbers::pi * t);
    Stance s;
    switch (row) {
    case 0: s.dy = 3 * wave; s.squash = 0.02 * wave; s.eyesClosed = t > 0.8; break;
    case 1: s.dx = -24 + 48 * t; s.dy = -4 * std::abs(wave); s.lookX = 5; s.legPhase = t; break;
    case 2: s.dx = 24 - 48 * t; s.dy = -4 * std::abs(wave); s.lookX = -5; s.legPhase = t; break;
    case 3: s.armAngle = 30 + 35 * (0.5 + 0.5 * wave); break;
    case 4: s.dy = -42 * std::sin(std::numbers::pi * t); s.squash = t < 0.1 || t > 0.9 ? 0.1 : -0.05; break;
    case 5: s.dy = 10 * t; s.squash = 0.12 * t; s.eyesCrossed = true; break;
    case 6: s.question = true; s.markY = 6 * wave; s.lookX = 3; break;
    case 7: s.dy = -3 * std::abs(wave); s.legPhase = t; s.dx = 2 * wave; break;
    case 8: s.paper = true; s.lookX = 5 * wave; break;
    case 9: s.lookX = 7; s.dx = 3 * wave; break;
    default: s.lookX = -7; s.dx = 3 * wave; break;
    }
    return s;
}

void drawPet(QPainter& p, QPointF origin, const Stance& s, const PaletteColours& c)
{
    const QColor coat(QLatin1StringView(c.coat)), shadow(QLatin1StringView(c.shadow)), belly(QLatin1StringView(c.belly)),
        inside(QLatin1StringView(c.inside)), accent(QLatin1StringView(c.accent)), ink(QStringLiteral("#2A211B"));
    const double cx = origin.x() + kCellWidth / 2.0 + s.dx;
    const double ground = origin.y() + 192;
    const double w = 112 * (1 + s.squash), h = 104 * (1 - s.squash);
    const double top = ground - 22 - h + s.dy;
    p.setPen(Qt::NoPen);

    // Shadow on the ground, smaller while in the air.
    const double lift = std::max(0.0, -s.dy) / 60;
    p.setBrush(QColor(0, 0, 0, 40));
    p.drawEllipse(QPointF(origin.x() + kCellWidth / 2.0 + s.dx, ground), 44 * (1 - lift * 0.5), 7 * (1 - lift * 0.5));

    // Legs.
    p.setBrush(shadow);
    for (int side : {-1, 1}) {
        const double swing = s.legPhase < 0 ? 0 : 8 * std::sin(2 * std::numbers::pi * s.legPhase + (side > 0 ? std::numbers::pi : 0));
        p.drawRoundedRect(QRectF(cx + side * 24 - 9 + swing, top + h - 8, 18, 24), 8, 8);
    }
    // Ears.
    for (int side : {-1, 1}) {
        QPainterPath ear;
        ear.moveTo(cx + side * 22, top + 14);
        ear.lineTo(cx + side * 46, top - 22);
        ear.lineTo(cx + side * 52, top + 26);
        p.setBrush(shadow);
        p.drawPath(ear);
    }
    // Body and face.
    p.setBrush(coat);
    p.drawEllipse(QPointF(cx, top + h / 2), w / 2, h / 2);
    p.setBrush(belly);
    p.drawEllipse(QPointF(cx, top + h * 0.68), w * 0.3, h * 0.26);
    p.setBrush(inside);
    for (int side : {-1, 1}) p.drawEllipse(QPointF(cx + side * 30, top + h * 0.5), 8, 5);
    // Scarf.
    p.setBrush(accent);
    p.drawRoundedRect(QRectF(cx - w * 0.36, top + h * 0.78, w * 0.72, 10), 5, 5);

    // Eyes.
    const double eyeY = top + h * 0.38;
    for (int side : {-1, 1}) {
        const QPointF eye(cx + side * 20, eyeY);
        if (s.eyesCrossed) {
            p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(eye + QPointF(-5, -5), eye + QPointF(5, 5));
            p.drawLine(eye + QPointF(-5, 5), eye + QPointF(5, -5));
            p.setPen(Qt::NoPen);
        } else if (s.eyesClosed) {
            p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
            p.drawLine(eye + QPointF(-6, 0), eye + QPointF(6, 0));
            p.setPen(Qt::NoPen);
        } else {
            p.setBrush(Qt::white);
            p.drawEllipse(eye, 8, 9);
            p.setBrush(ink);
            p.drawEllipse(eye + QPointF(s.lookX * 0.6, 1), 4.5, 5);
        }
    }
    p.setBrush(shadow);
    p.drawEllipse(QPointF(cx, top + h * 0.5), 5, 4);

    if (s.armAngle >= 0) {
        p.save();
        p.translate(cx + w * 0.42, top + h * 0.55);
        p.rotate(-s.armAngle);
        p.setBrush(coat);
        p.drawRoundedRect(QRectF(0, -8, 40, 16), 8, 8);
        p.restore();
    }
    if (s.question) {
        p.setBrush(accent);
        p.drawEllipse(QPointF(cx + 34, top - 30 + s.markY), 10, 10);
        p.setBrush(ink);
        p.drawEllipse(QPointF(cx + 34, top - 30 + s.markY), 3, 3);
    }
    if (s.paper) {
        p.setBrush(QColor(QStringLiteral("#FFFDF6")));
        p.drawRoundedRect(QRectF(cx - 26, top + h * 0.58, 52, 34), 4, 4);
        p.setPen(QPen(shadow, 2));
        for (int line = 0; line < 3; ++line) p.drawLine(QPointF(cx - 18, top + h * 0.58 + 9 + line * 8), QPointF(cx + 18, top + h * 0.58 + 9 + line * 8));
        p.setPen(Qt::NoPen);
    }
}

}  // namespace

std::variant<int, QString> sheetVersion(const QByteArray& webp)
{
    if (webp.size() > kSheetLimit) return QStringLiteral("The sheet is larger than 8 MiB.");
    int width = 0, height = 0;
    if (webp.size() < 12 || !webp.startsWith("RIFF") || webp.mid(8, 4) != "WEBP"
        || !WebPGetInfo(reinterpret_cast<const std::uint8_t*>(webp.constData()), std::size_t(webp.size()), &width, &height)) {
        return QStringLiteral("The sheet is not a WebP image.");
    }
    for (int version : {1, 2}) {
        if (width == kCellWidth * kSheetColumns && height == kCellHeight * rowsOf(version)) return version;
    }
    return QStringLiteral("A sheet is 1536 pixels wide and 1872 (layout 1) or 2288 (layout 2) tall; this one is %1 × %2.").arg(width).arg(height);
}

std::variant<QByteArray, QString> drawSheet(int version, const PaletteColours& colours)
{
    const int rows = rowsOf(version);
    QImage sheet(kCellWidth * kSheetColumns, kCellHeight * rows, QImage::Format_RGBA8888);
    sheet.fill(Qt::transparent);
    {
        QPainter painter(&sheet);
        painter.setRenderHint(QPainter::Antialiasing);
        for (int row = 0; row < rows; ++row) {
            const int frames = framesOf(row, version);
            for (int frame = 0; frame < frames; ++frame) {
                painter.save();
                painter.setClipRect(frame * kCellWidth, row * kCellHeight, kCellWidth, kCellHeight);
                drawPet(painter, QPointF(frame * kCellWidth, row * kCellHeight), stanceFor(row, double(frame) / frames), colours);
                painter.restore();
            }
        }
    }
    std::uint8_t* encoded = nullptr;
    const std::size_t size = WebPEncodeRGBA(sheet.constBits(), sheet.width(), sheet.height(), int(sheet.bytesPerLine()), 85, &encoded);
    if (size == 0) return QStringLiteral("The sheet could not be encoded.");
    QByteArray bytes(reinterpret_cast<const char*>(encoded), qsizetype(size));
    WebPFree(encoded);
    return bytes;
}

QString sheetRevision(const QByteArray& webp)
{
    return QString::fromLatin1(QCryptographicHash::hash(webp, QCryptographicHash::Sha256).toHex().left(16));
}

}  // namespace pelmar::service
