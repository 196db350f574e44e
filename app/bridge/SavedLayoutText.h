// The bound on text that a pane restores from a saved layout: the newest lines and bytes of it,
// without control characters.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace ombrix::app {

class SavedLayoutText {
public:
    SavedLayoutText() = delete;

    /// The most lines kept.
    static constexpr std::size_t maxLines = 200;

    /// `text` without control and format characters (line feeds kept), then its last 200 lines,
    /// then the longest tail of whole scalars within `maxBytes` UTF-8 bytes; "" for a budget
    /// below 1. The cut may split a character made of several scalars.
    [[nodiscard]] static std::string bounded(std::string_view text, std::int64_t maxBytes);
};

}  // namespace ombrix::app
