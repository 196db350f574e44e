// The command palette: the catalogue of the application's native commands and the ranking of a
// typed query against it. Stateless; the request front door enforces the query's size limit.
#pragma once

#include <array>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/json.h"

namespace ombrix::palette {

/// One catalogue entry; all fixed text.
struct Command {
    std::string_view id;        ///< the application's native-command identifier
    std::string_view title;     ///< what the palette shows
    std::string_view shortcut;  ///< as displayed; may be empty
    std::span<const std::string_view> keywords;
};

inline constexpr std::size_t command_count = 29;
/// Longest query the front door accepts, in bytes.
inline constexpr std::size_t max_query_bytes = 512;
/// Characters of the normalised query that take part in matching.
inline constexpr std::size_t needle_chars = 128;

/// The catalogue in its fixed order (the order of an empty query's answer).
[[nodiscard]] std::span<const Command, command_count> commands() noexcept;

/// Control characters and the line and paragraph separators become spaces, white space is
/// trimmed from both ends, then NFKC and the Unicode lower-case mapping are applied. Inner runs
/// of spaces stay. Invalid UTF-8 is read as U+FFFD.
[[nodiscard]] std::string normalize(std::string_view text);

/// The entries matching `query`, best first: substring matches by earliest offset, then
/// subsequence matches by fewest gap characters, ties in catalogue order. All entries for a
/// query that normalises to nothing.
[[nodiscard]] std::vector<const Command*> search(std::string_view query);

/// The reply data: {"commands":[{"id","keywords","shortcut","title"}...],"version":1}.
[[nodiscard]] json::Value envelope(std::span<const Command* const> commands);

}  // namespace ombrix::palette
