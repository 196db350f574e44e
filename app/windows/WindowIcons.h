// The windows' own icons (from the folder's resources), tinted to a colour at the size asked.
#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>

namespace ombrix::app::WindowIcons {

/// `name` ("plus", "xmark", "bell", "pause-circle", "exclamation-circle", "checkmark-circle",
/// "warning", "hand") in `color`, `size` points square at `scale` device pixels a point.
[[nodiscard]] QPixmap tinted(const QString& name, const QColor& color, int size, double scale);

/// The same as an icon with the 1× and 2× forms.
[[nodiscard]] QIcon icon(const QString& name, const QColor& color, int size);

/// The colours the overlays and marks use.
inline const QColor orange{0xFF, 0x95, 0x00};
inline const QColor red{0xFF, 0x3B, 0x30};
inline const QColor green{0x34, 0xC7, 0x59};

}  // namespace ombrix::app::WindowIcons
