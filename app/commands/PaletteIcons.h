// The icons of the command palette: a small line drawing for each command's symbol name, in the
// colour of the text beside it.
#pragma once

#include <QColor>
#include <QIcon>

#include <string_view>

namespace ombrix::app {

/// The icon for `symbolName` (a command's or "magnifyingglass"), drawn in `colour` at 16
/// points for 1× and 2× screens; an empty icon for a name it does not know.
[[nodiscard]] QIcon paletteIcon(std::string_view symbolName, const QColor& colour);

}  // namespace ombrix::app
