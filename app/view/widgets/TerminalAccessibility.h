// What a terminal view tells assistive technology beyond its text: the announcement a new
// snapshot calls for, and the UTF-16 range of the local selection. Plain functions of snapshots
// without Qt; the accessible interface (TerminalAccessible.h) and the view use them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/bridge/Snapshot.h"

namespace ombrix::app {

/// A range of UTF-16 code units of the pane's text (its lines joined with line feeds).
struct TextRange {
    std::int64_t location = 0;
    std::int64_t length = 0;

    friend bool operator==(const TextRange&, const TextRange&) = default;
};

/// A grid position of the local selection.
struct SelectionPoint {
    std::int64_t row = 0;
    std::int64_t col = 0;

    friend bool operator==(const SelectionPoint&, const SelectionPoint&) = default;
};

/// The sentence to announce for the change from `previous` to `next`, first rule that applies:
/// the agent control changed hands, the program reports an error, the program went from busy to
/// idle, the shell exited. Nothing without a previous snapshot or for any other change.
[[nodiscard]] std::optional<std::string> accessibilityAnnouncement(const Snapshot* previous,
                                                                   const Snapshot& next);

/// The text range from the earlier to the later selection point, the later cell included;
/// nothing without a snapshot or without both points.
[[nodiscard]] std::optional<TextRange> selectedRange(const Snapshot* snapshot,
                                                     const std::optional<SelectionPoint>& start,
                                                     const std::optional<SelectionPoint>& end);

}  // namespace ombrix::app
