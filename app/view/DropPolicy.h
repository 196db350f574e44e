// What a drop of files or text onto a pane types: dropped files become their shell-quoted local
// paths, ready to be used as arguments; a dropped text item goes in unchanged. Refusals carry one
// sentence. Values only; the view's clipboard side reads the drag and pastes the result.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/view/DefaultTerminal.h"

namespace ombrix::app::DropPolicy {

/// The most items one drop may hold.
inline constexpr std::size_t maximumItems = 64;
/// The longest URL of one dropped file, in bytes.
inline constexpr std::size_t maximumURLBytes = 8192;
/// The most bytes the quoted paths of a file drop may add up to, a separator after each.
inline constexpr std::size_t maximumPathBytes = 65536;

/// One item of a drag.
struct DropItem {
    /// The URL of a file item; nothing for a text item.
    std::optional<std::string> fileURL;
    /// The item's plain text, when it has one.
    std::optional<std::string> text;

    bool operator==(const DropItem&) const = default;
};

/// The items of a drag that offers `uriList` (the "text/uri-list" data, when offered) and
/// `plainText` (its "text/plain" data, when offered): one per entry of the list, in order, a
/// "file:" entry a file item and any other a text item holding `plainText`, else the entry
/// itself; without a list, one text item of `plainText`; none without either. Comment lines and
/// empty lines of the list are no entries.
[[nodiscard]] std::vector<DropItem> items(std::optional<std::string_view> uriList,
                                          std::optional<std::string> plainText);

/// The text a drop of `items` types into a pane whose shell is of family `shell` (nothing for a
/// shell that cannot quote paths), or nothing when there is nothing to type. Throws `OmbrixError`
/// with the refusal's sentence; nothing partial is returned.
[[nodiscard]] std::optional<std::string> text(std::span<const DropItem> items,
                                              std::optional<DefaultTerminal::LaunchShell> shell);

}  // namespace ombrix::app::DropPolicy
