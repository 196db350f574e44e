// Test helpers that write into a screen the way printing does (written bit, wide spacers,
// wrapping with the padded rule, bookkeeping) and read screens back as text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "engine/vt/screen.h"

namespace ombrix::screen::testing {

/// Prints UTF-8 `text` at the cursor with autowrap; "\n" is carriage return plus line feed.
/// Lines scroll into the scrollback at the bottom. `record`, when given, goes on every cell.
void print(Screen& s, std::string_view text, const common::Ref<CellExtras>& record = nullptr);

/// Line feed as the terminal does it: scroll at the bottom of the region, else move down.
void line_feed(Screen& s);

/// Every row (scrollback, then visible), trailing spaces trimmed; a wrapped row ends in "\\",
/// a padded one in "+\\".
[[nodiscard]] std::vector<std::string> dump(const Screen& s);

/// The logical lines of the screen (wrapped rows joined, padding columns skipped, trailing
/// spaces trimmed), with trailing empty lines removed.
[[nodiscard]] std::vector<std::string> logical_lines(const Screen& s);

}  // namespace ombrix::screen::testing
