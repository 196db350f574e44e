// Which hyperlink targets of a pane may be opened: web and mail addresses only, of bounded
// length and without control or format characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::app {

class LinkPolicy {
public:
    LinkPolicy() = delete;

    /// The longest target looked at, in UTF-8 bytes.
    static constexpr std::size_t maxTargetBytes = 2048;

    /// `target` when it is an "http" or "https" URL with a host, or a "mailto" URL (scheme in
    /// any case); nothing otherwise.
    [[nodiscard]] static std::optional<std::string> url(std::string_view target);
};

}  // namespace ombrix::app
