// The update feed and the rules on its texts: reading the appcast (an RSS 2.0 channel whose items
// name a version and its release page), comparing versions, and cleaning a version for display.
// Fetching the feed and showing what it found belong to `Updater`.
#pragma once

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ombrix::app::updates {

/// The namespace of the feed's own elements in an item.
inline constexpr std::string_view feedNamespace = "https://vantor.com/xml/ombrix-updates";

/// One release of the feed:
///
///     <item>
///       <title>Ombrix 2.0</title>
///       <link>https://vantor.com/ombrix/releases/2.0</link>
///       <ombrix:version>2.0</ombrix:version>
///       <ombrix:displayVersion>2.0</ombrix:displayVersion>   (optional)
///     </item>
struct UpdateItem {
    std::string title;
    /// What is compared with the running version, trimmed.
    std::string version;
    /// What is shown, as the feed gives it (the version's own text when the feed gives none);
    /// clean it with `cleanedVersion` before showing it.
    std::string displayVersionString;
    /// The release page: an absolute https URL with a host.
    std::string infoURL;

    bool operator==(const UpdateItem&) const = default;
};

/// The items of the feed `xml`, in feed order. Items without a version, or whose link is not an
/// https page, are left out. Throws OmbrixError "The update feed could not be read." when `xml`
/// is not well-formed or is no RSS channel.
[[nodiscard]] std::vector<UpdateItem> parseFeed(std::string_view xml);

/// Orders two versions: runs of digits compare as numbers, runs of letters as text, and anything
/// else separates; a missing part counts as a zero beside a number and as more than letters, so
/// that 2.0 = 2.0.0 < 2.0.1 and 2.0b1 < 2.0.
[[nodiscard]] std::strong_ordering compareVersions(std::string_view a, std::string_view b);

/// The item of the highest version above `currentVersion` (the first of equal ones), if any.
[[nodiscard]] std::optional<UpdateItem> newestUpdate(const std::vector<UpdateItem>& items,
                                                     std::string_view currentVersion);

/// The most characters a cleaned version keeps.
inline constexpr std::size_t versionCharacterLimit = 32;

/// `version` made fit for a title-bar button: characters whose first scalar is a line break, and
/// characters holding a control or format scalar, dropped; white space and line breaks trimmed
/// at both ends; the first 32 characters kept. Nothing when no character is left.
[[nodiscard]] std::optional<std::string> cleanedVersion(std::string_view version);

}  // namespace ombrix::app::updates
