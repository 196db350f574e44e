// One marked block of lines that the system owns in a TOML file it does not parse: found,
// replaced and removed by its markers, with every other line left as the user wrote it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::agent_ipc {

struct ManagedTextBlock {
    /// The agent name inside the markers ("grok", "kimi").
    std::string agent;

    /// "# >>> Ombrix (<agent>) >>>"
    std::string startMarker() const;
    /// "# <<< Ombrix (<agent>) <<<"
    std::string endMarker() const;
    /// The start marker, a line feed, `body`, a line feed and the end marker.
    std::string block(std::string_view body) const;

    /// The block text found in `text` (markers included, the following line feed not), or
    /// nothing. Fails for a lone marker, markers out of order, or a second marker of either kind.
    std::optional<std::string> body(std::string_view text) const;

    /// `text` with the block of `body` in place of the old block, or appended after an empty line.
    std::string installing(std::string_view body, std::string_view text) const;

    /// `text` without the block; the line feed after it and an empty line before it stay.
    std::string removing(std::string_view text) const;

    /// Whether the text outside the block defines a server named "ombrix" of its own, judged
    /// line by line (TOML values are not parsed).
    bool conflictsWithGrokServer(std::string_view text) const;
};

}  // namespace ombrix::agent_ipc
