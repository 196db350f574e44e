/*
 * Builds coloured icons by painting a white mask image from the resources and replacing its colour
 * while keeping its alpha.
 */
#include "app/windows/WindowIcons.h"

#include <QPainter>

namespace ombrix::app::WindowIcons {

QPixmap tinted(const QString& name, const QColor& color, int size, double scale) {
    const QString file = QStringLiteral(":/ombrix/windows/%1%2.png")
                             .arg(name, scale > 1 ? QStringLiteral("@2x") : QString());
    QPixmap mask(file);
    // Rounds to the nearest pixel: 13 points at 1.5 give 19.5, so 20.
    const int pixels = static_cast<int>(size * scale + 0.5);
    QPixmap result(pixels, pixels);
    result.fill(Qt::transparent);
    if (mask.isNull()) return result;
    QPainter painter(&result);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(result.rect(), mask);
    // The masks are white with coverage in alpha: keep the alpha, take the colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(result.rect(), color);
    painter.end();
    // Set after painting, so that the drawing above works in device pixels; set earlier, the
    // painter would scale its coordinates too.
    result.setDevicePixelRatio(scale);
    return result;
}

QIcon icon(const QString& name, const QColor& color, int size) {
    QIcon result;
    result.addPixmap(tinted(name, color, size, 1));
    result.addPixmap(tinted(name, color, size, 2));
    return result;
}

}  // namespace ombrix::app::WindowIcons
