// The command palette's search: the query goes to the engine's ranking, whose reply is checked
// strictly; whenever that fails the built-in commands are matched by title instead.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/app_json.h"
#include "app/bridge/Data.h"
#include "app/windows/NativeCommand.h"

namespace ombrix::app {

/// One palette entry, as the engine ranks it.
struct CommandDescriptor {
    NativeCommand id;
    /// The row's text.
    std::string title;
    /// The engine's display text of the command's key ("⌘N"), possibly empty; never parsed.
    std::string shortcut;
    /// Words the engine matches; not shown.
    std::vector<std::string> keywords;

    friend bool operator==(const CommandDescriptor&, const CommandDescriptor&) = default;
};

/// One per palette, used on the main thread.
class CommandProvider {
public:
    /// Sends one engine request and returns its reply's "data"; may throw anything.
    using Request = std::function<Data(const app_json::Value&)>;

    static constexpr std::string_view fallbackNotice =
        "Command ranking is unavailable; built-in commands are matched by title.";
    /// The longest query sent, in UTF-8 bytes.
    static constexpr std::size_t maxQueryBytes = 512;
    /// The largest reply read.
    static constexpr std::size_t maxReplyBytes = 65'536;
    static constexpr std::size_t maxDescriptors = 64;
    static constexpr std::size_t maxTitleCharacters = 80;
    static constexpr std::size_t maxShortcutCharacters = 32;
    static constexpr std::size_t maxKeywords = 16;
    static constexpr std::size_t maxKeywordCharacters = 64;

    /// The default request is the linked engine's (`CoreBridge::call`).
    explicit CommandProvider(Request request = {});

    /// The entries for `query`, in the engine's order; the title-matched built-in commands with
    /// `warning` set when the engine's path fails in any way. Never throws.
    [[nodiscard]] std::vector<CommandDescriptor> search(std::string_view query);

    /// `fallbackNotice` after a search that fell back; nothing after one the engine answered.
    [[nodiscard]] const std::optional<std::string>& warning() const noexcept { return warning_; }

    /// The query as sent: trimmed of white space and line breaks, then cut to its longest
    /// prefix of whole scalars within `maxQueryBytes`.
    [[nodiscard]] static std::string cappedQuery(std::string_view query);

    /// The descriptors of a palette reply. Throws `OmbrixError` "Palette response too large",
    /// "Invalid palette schema" or "Invalid palette descriptor", or `DecodingError` for JSON of
    /// the wrong shape or an id that names no command.
    [[nodiscard]] static std::vector<CommandDescriptor> decode(std::string_view reply);

    /// The built-in commands whose title holds `cappedQuery` ignoring case (all of them for an
    /// empty one), without shortcuts or keywords.
    [[nodiscard]] static std::vector<CommandDescriptor> fallback(std::string_view cappedQuery);

private:
    Request request_;
    std::optional<std::string> warning_;
};

}  // namespace ombrix::app
