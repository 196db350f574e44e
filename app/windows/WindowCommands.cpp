#include "app/windows/WindowCommands.h"

#include <algorithm>
#include <cmath>

namespace ombrix::app::windowCommands {

namespace {

double linear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

std::optional<std::size_t> adjacentPane(std::size_t index, int offset, std::size_t count) {
    if (count < 2) return std::nullopt;
    const auto n = static_cast<long long>(count);
    const long long i = static_cast<long long>(std::min(index, count - 1)) + offset;
    return static_cast<std::size_t>((i % n + n) % n);
}

double steppedFontSize(double size, int delta) {
    return std::clamp(size + delta, minFontSize, maxFontSize);
}

bool isDark(const QColor& colour) {
    const QColor rgb = colour.toRgb();
    if (!rgb.isValid()) return true;
    const double luminance =
        0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
    return luminance < 0.18;
}

QPalette chromePalette(const QColor& background) {
    const QColor opaque(background.red(), background.green(), background.blue());
    const bool dark = isDark(opaque);
    const QColor text = dark ? QColor(0xE6, 0xE6, 0xE6) : QColor(0x1A, 0x1A, 0x1A);
    const QColor base = dark ? opaque.lighter(130) : opaque.darker(104);
    QPalette palette(text, opaque, opaque.lighter(150), opaque.darker(150), opaque.darker(120),
                     text, text, base, opaque);
    palette.setColor(QPalette::PlaceholderText,
                     dark ? QColor(0x9A, 0x9A, 0x9A) : QColor(0x6E, 0x6E, 0x6E));
    palette.setColor(QPalette::Highlight,
                     dark ? QColor(0x3D, 0x6F, 0xB8) : QColor(0x30, 0x8C, 0xE8));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Button, base);
    return palette;
}

}  // namespace ombrix::app::windowCommands
