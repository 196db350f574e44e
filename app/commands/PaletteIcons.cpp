/*
 * Turns a symbol name into an icon by finding its line drawing in a constant table and painting it
 * with QPainter. `paletteIcon` looks the name up, `rendered` prepares a transparent pixmap and a
 * pen for one scale, `draw` splits the drawing into shapes, and `numbers` reads the coordinates of
 * each shape. Nothing is cached, so a call for a known name paints both sizes again. Painting on a
 * QPixmap needs a running QGuiApplication.
 */
#include "app/commands/PaletteIcons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <array>
#include <charconv>
#include <vector>

namespace ombrix::app {

namespace {

// Both views point into string literals, so the table can be constexpr and owns no memory.
struct Drawing {
    std::string_view name;
    /// Shapes on a 16 × 16 grid, ";"-separated: "r x y w h" a rectangle, "f x y w h" a filled
    /// one, "c x y r" a circle, "l x1 y1 x2 y2 …" a line through the points, "a x y w h s l" an
    /// arc from `s` degrees over `l`.
    std::string_view shapes;
};

// The array size must follow the number of entries. Too many entries fail to compile; too few
// leave trailing ones with an empty name, which an empty symbol name would match.
constexpr std::array<Drawing, 27> drawings = {{
    {"macwindow.badge.plus", "r 1.5 2.5 11 9;l 1.5 5 12.5 5;l 12.5 10 12.5 15;l 10 12.5 15 12.5"},
    {"plus.square.on.square",
     "r 4.5 4.5 10 10;l 1.5 11 1.5 1.5 11 1.5;l 9.5 7 9.5 12;l 7 9.5 12 9.5"},
    {"rectangle.split.2x1", "r 1.5 3.5 13 9;l 8 3.5 8 12.5"},
    {"xmark.square", "r 2.5 2.5 11 11;l 5.5 5.5 10.5 10.5;l 10.5 5.5 5.5 10.5"},
    {"doc.on.doc", "r 5.5 4.5 8 10;l 3 12 2.5 12 2.5 1.5 10.5 1.5 10.5 2"},
    {"doc.on.clipboard", "r 3.5 2.5 9 12;f 6 1 4 3;l 5.5 7 10.5 7;l 5.5 10 10.5 10"},
    {"magnifyingglass", "c 6.5 6.5 4.5;l 10 10 14.5 14.5"},
    {"text.magnifyingglass", "c 9 9 4;l 12 12 15 15;l 1 2.5 8 2.5;l 1 5.5 4 5.5;l 1 8.5 3.5 8.5"},
    {"textformat.size.larger", "l 1.5 13.5 5.5 2.5 9.5 13.5;l 3 9.5 8 9.5;l 11 6 15 6;l 13 4 13 8"},
    {"textformat.size.smaller", "l 1.5 13.5 5.5 2.5 9.5 13.5;l 3 9.5 8 9.5;l 11 6 15 6"},
    {"textformat.size", "l 1.5 13.5 5.5 2.5 9.5 13.5;l 3 9.5 8 9.5;l 9 13.5 11.5 7 14 13.5"},
    {"person.2.badge.gearshape", "c 5 5 2.5;a 1 9 8 8 0 180;c 11 4.5 2;a 8.5 8 6 6 0 180"},
    {"chevron.right.square", "r 2.5 2.5 11 11;l 7 5 10 8 7 11"},
    {"chevron.left.square", "r 2.5 2.5 11 11;l 9 5 6 8 9 11"},
    {"arrow.right.square", "r 2.5 2.5 11 11;l 5 8 11 8;l 8.5 5.5 11 8 8.5 10.5"},
    {"arrow.left.square", "r 2.5 2.5 11 11;l 11 8 5 8;l 7.5 5.5 5 8 7.5 10.5"},
    {"arrow.clockwise", "a 2.5 2.5 11 11 90 -300;l 9 1 8 2.5 10 4"},
    {"rectangle.topthird.inset.filled", "r 1.5 2.5 13 11;f 3 4 10 3"},
    {"gearshape", "c 8 8 2.5;c 8 8 5.5;l 8 1 8 2.5;l 8 13.5 8 15;l 1 8 2.5 8;l 13.5 8 15 8"},
    {"speaker.wave.2",
     "l 2 6 4.5 6 8 3 8 13 4.5 10 2 10 2 6;a 7 5 5 6 -60 120;a 6 2.5 8 11 -60 120"},
    {"square.and.arrow.down.on.square",
     "l 5 6.5 2.5 6.5 2.5 14.5 13.5 14.5 13.5 6.5 11 6.5;l 8 1.5 8 10;l 5.5 7.5 8 10 10.5 7.5"},
    {"hand.raised", "l 4.5 9 4.5 4;l 7 8 7 2.5;l 9.5 8 9.5 3;l 12 9 12 5;a 4.5 6 7.5 9 180 180"},
    {"arrow.uturn.forward",
     "l 12.5 6.5 5.5 6.5;a 1.5 6.5 8 7 90 180;l 5.5 13.5 8 13.5;l 10 4 12.5 6.5 10 9"},
    {"puzzlepiece.extension",
     "l 2.5 5.5 6 5.5;a 6 3 4 4 200 -220;l 10 5.5 13.5 5.5 13.5 14 2.5 14 2.5 5.5"},
    {"list.bullet.rectangle",
     "r 1.5 2.5 13 11;f 4 5 1.5 1.5;f 4 9 1.5 1.5;l 7 5.75 12 5.75;l 7 9.75 12 9.75"},
    {"arrow.up.left.and.arrow.down.right",
     "l 2 6.5 2 2 6.5 2;l 2 2 7 7;l 14 9.5 14 14 9.5 14;l 14 14 9 9"},
    {"arrow.down.circle", "c 8 8 6.5;l 8 4 8 11.5;l 5 8.5 8 11.5 11 8.5"},
}};

// Reads numbers up to the end or the first token that does not parse, and returns what it has by
// then. A malformed shape therefore tends to arrive in `draw` with too few values and fails the
// size check there.
std::vector<double> numbers(std::string_view text) {
    std::vector<double> out;
    while (!text.empty()) {
        while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
        if (text.empty()) break;
        double value = 0;
        // `from_chars` ignores the locale, so "2.5" reads the same under one that writes a decimal
        // comma. It does not skip blanks either, hence the loop above.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error != std::errc()) break;
        out.push_back(value);
        // A successful parse consumes at least one character, so the outer loop always moves
        // forward.
        text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    }
    return out;
}

// Paints the shapes in the order written, with the pen and the empty brush the caller has set. A
// shape with an unknown letter is skipped without stopping the rest.
void draw(QPainter& painter, std::string_view shapes, const QColor& colour) {
    while (!shapes.empty()) {
        const std::size_t cut = shapes.find(';');
        const std::string_view shape = shapes.substr(0, cut);
        // The last shape has no ";" after it: `cut` is then npos, `substr` has taken the whole
        // rest, and everything is removed, which ends the loop.
        shapes.remove_prefix(cut == std::string_view::npos ? shapes.size() : cut + 1);
        if (shape.empty()) continue;
        // The first character is the kind and the rest its numbers: "c 8 8 2.5" gives 'c' and {8,
        // 8, 2.5}.
        const std::vector<double> v = numbers(shape.substr(1));
        switch (shape.front()) {
        case 'r':
            if (v.size() == 4) painter.drawRoundedRect(QRectF(v[0], v[1], v[2], v[3]), 1.5, 1.5);
            break;
        case 'f':
            // `fillRect` uses neither pen nor brush, so the colour has to be passed in.
            if (v.size() == 4) painter.fillRect(QRectF(v[0], v[1], v[2], v[3]), colour);
            break;
        case 'c':
            if (v.size() == 3) painter.drawEllipse(QPointF(v[0], v[1]), v[2], v[2]);
            break;
        case 'a':
            if (v.size() == 6) {
                // Qt counts arc angles in sixteenths of a degree, anticlockwise from three
                // o'clock. "90 -300" becomes 1440 and -4800: from the top, 300 degrees clockwise.
                painter.drawArc(QRectF(v[0], v[1], v[2], v[3]), static_cast<int>(v[4] * 16),
                                static_cast<int>(v[5] * 16));
            }
            break;
        case 'l': {
            QPainterPath path;
            // Takes the values in pairs; an odd number at the end has no partner and is dropped.
            for (std::size_t i = 0; i + 1 < v.size(); i += 2) {
                if (i == 0) {
                    path.moveTo(v[i], v[i + 1]);
                } else {
                    path.lineTo(v[i], v[i + 1]);
                }
            }
            painter.drawPath(path);
            break;
        }
        default: break;
        }
    }
}

// Paints one drawing at `scale` device pixels per grid unit.
QPixmap rendered(std::string_view shapes, const QColor& colour, double scale) {
    const int side = static_cast<int>(16 * scale);
    QPixmap pixmap(side, side);
    // With the ratio set before the painter opens, the painter works in logical units: at scale 2
    // the pixmap is 32 pixels wide, yet the coordinates still run from 0 to 16.
    pixmap.setDevicePixelRatio(scale);
    // A new pixmap has undefined contents, so it must be cleared before anything is drawn over it.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    QPen pen(colour, 1.25);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    draw(painter, shapes, colour);
    return pixmap;
}

}  // namespace

QIcon paletteIcon(std::string_view symbolName, const QColor& colour) {
    for (const Drawing& d : drawings) {
        if (d.name != symbolName) continue;
        QIcon icon;
        // Both pixmaps have a logical size of 16 and differ only in device pixel ratio, by which
        // QIcon picks the sharper one on a 2× screen.
        icon.addPixmap(rendered(d.shapes, colour, 1));
        icon.addPixmap(rendered(d.shapes, colour, 2));
        return icon;
    }
    return {};
}

}  // namespace ombrix::app
