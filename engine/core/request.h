// The engine request record: one of thirty operations with typed keys, decoded strictly from a
// JSON object tagged by "op" or from a positional array. Ranges and meaning are the operations'.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/agent-core/chrome.h"
#include "engine/common/json.h"

namespace ombrix::request {

/// Why a request was refused: the message and, for errors found while the text was read, its
/// position (line 0 otherwise). `text()` is what the error reply carries.
using DecodeError = json::Error;

/// One decoded engine request. It owns everything it holds; nothing refers to the request bytes.
/// Absent optional keys are `std::nullopt`; defaulted keys hold their defaults.
struct Request {
    struct Version {};
    struct CommandPalette {
        std::string query;
    };
    struct Create {
        std::uint64_t cols = 0;
        std::uint64_t rows = 0;
        std::optional<std::string> shell;
        std::optional<std::string> cwd;
        std::optional<bool> headless;
        std::optional<std::uint64_t> scrollback;
        std::optional<std::string> shell_integration_dir;
        std::optional<bool> folder_history;
        std::optional<std::string> restored_text;
    };
    struct ControlAcquire {
        std::uint64_t id = 0;
        std::string actor;
    };
    struct ControlRelease {
        std::uint64_t id = 0;
        std::uint64_t lease = 0;
    };
    struct ControlReclaim {
        std::uint64_t id = 0;
    };
    struct CommandAuthorize {
        std::uint64_t id = 0;
        std::uint64_t lease = 0;
        std::string command;
        std::optional<std::string> expected_cwd;
    };
    struct CommandExecute {
        std::uint64_t id = 0;
        std::uint64_t lease = 0;
        std::uint64_t authorization = 0;
        std::string command;
    };
    struct CommandDeny {
        std::uint64_t id = 0;
        std::uint64_t lease = 0;
    };
    struct ControlAudit {
        std::uint64_t id = 0;
        std::optional<std::uint64_t> after;
    };
    struct CommandHistory {
        std::uint64_t id = 0;
        std::optional<std::uint64_t> after;
    };
    struct ShellState {
        std::uint64_t id = 0;
    };
    struct RecentText {
        std::uint64_t id = 0;
    };
    struct CommandOutput {
        std::uint64_t id = 0;
        std::uint64_t command_id = 0;
    };
    struct Close {
        std::uint64_t id = 0;
    };
    struct Snapshot {
        std::uint64_t id = 0;
        std::optional<std::uint64_t> since;
        std::optional<bool> compact;
        std::optional<bool> allow_shift;
        std::optional<std::string> cells;
        friend bool operator==(const Snapshot&, const Snapshot&) = default;
    };
    struct Input {
        std::uint64_t id = 0;
        std::string text;
        std::optional<bool> paste;
        friend bool operator==(const Input&, const Input&) = default;
    };
    struct InputBytes {
        std::uint64_t id = 0;
        /// Need not be UTF-8.
        std::vector<std::uint8_t> bytes;
    };
    struct Feed {
        std::uint64_t id = 0;
        std::string text;
    };
    struct Resize {
        std::uint64_t id = 0;
        std::uint64_t cols = 0;
        std::uint64_t rows = 0;
    };
    struct Scroll {
        std::uint64_t id = 0;
        std::int32_t lines = 0;
    };
    struct CellSize {
        std::uint64_t id = 0;
        std::uint32_t width = 0;
        std::uint32_t height = 0;
    };
    struct Select {
        std::uint64_t id = 0;
        std::uint64_t start_row = 0;
        std::uint64_t start_col = 0;
        std::uint64_t end_row = 0;
        std::uint64_t end_col = 0;
    };
    struct Find {
        std::uint64_t id = 0;
        std::string text;
        std::optional<std::string> direction;
        bool clear = false;
    };
    struct FindMatches {
        std::uint64_t id = 0;
        std::string text;
        std::optional<std::uint64_t> limit;
        std::optional<std::uint64_t> before_row_id;
        std::optional<std::uint64_t> before_generation;
        std::optional<std::uint64_t> max_lines;
    };
    struct FindReveal {
        std::uint64_t id = 0;
        std::string text;
        std::uint64_t row_id = 0;
        std::uint64_t generation = 0;
        std::uint64_t col = 0;
        std::uint64_t end_col = 0;
    };
    struct Chrome {
        std::uint64_t id = 0;
        /// "clear", "status", "mark", "progress" and "sprite", read by the chrome record rules.
        chrome::ChromeInput input;
    };
    struct ProgramChrome {
        std::uint64_t id = 0;
        bool enabled = false;
    };
    struct Theme {
        std::uint64_t id = 0;
        std::optional<std::uint32_t> foreground;
        std::optional<std::uint32_t> background;
        std::optional<std::uint32_t> cursor;
        std::vector<std::uint32_t> ansi;
    };
    struct NotifyFd {
        std::uint64_t id = 0;
    };

    /// The alternatives in operation order: the variant index is the operation's index.
    using Operation =
        std::variant<Version, CommandPalette, Create, ControlAcquire, ControlRelease,
                     ControlReclaim, CommandAuthorize, CommandExecute, CommandDeny, ControlAudit,
                     CommandHistory, ShellState, RecentText, CommandOutput, Close, Snapshot, Input,
                     InputBytes, Feed, Resize, Scroll, CellSize, Select, Find, FindMatches,
                     FindReveal, Chrome, ProgramChrome, Theme, NotifyFd>;

    static constexpr std::size_t operation_count = 30;
    /// The "op" names by operation index.
    static constexpr std::array<std::string_view, operation_count> op_names = {"version",
                                                                               "command_palette",
                                                                               "create",
                                                                               "control_acquire",
                                                                               "control_release",
                                                                               "control_reclaim",
                                                                               "command_authorize",
                                                                               "command_execute",
                                                                               "command_deny",
                                                                               "control_audit",
                                                                               "command_history",
                                                                               "shell_state",
                                                                               "recent_text",
                                                                               "command_output",
                                                                               "close",
                                                                               "snapshot",
                                                                               "input",
                                                                               "input_bytes",
                                                                               "feed",
                                                                               "resize",
                                                                               "scroll",
                                                                               "cell_size",
                                                                               "select",
                                                                               "find",
                                                                               "find_matches",
                                                                               "find_reveal",
                                                                               "chrome",
                                                                               "program_chrome",
                                                                               "theme",
                                                                               "notify_fd"};

    Operation operation;

    /// The operation's index, 0 to 29.
    [[nodiscard]] std::size_t index() const noexcept { return operation.index(); }
    /// The operation's "op" name.
    [[nodiscard]] std::string_view op() const noexcept { return op_names[operation.index()]; }
    /// The session id: every operation but "version", "command_palette" and "create" has one.
    [[nodiscard]] std::optional<std::uint64_t> id() const noexcept;
    /// The alternative when it is `T`, else null; valid while the request is unchanged.
    template <typename T>
    [[nodiscard]] const T* get() const noexcept {
        return std::get_if<T>(&operation);
    }

    /// Reads exactly one JSON value from `reader` (white space before it skipped) and leaves the
    /// reader just after it; what may follow is the caller's rule. Stage 1 reads the value and
    /// picks the operation, reporting with positions; stage 2 binds the operation's keys and
    /// reports without one. Nothing of a refused request survives.
    [[nodiscard]] static std::expected<Request, DecodeError> deserialize(json::Reader& reader);
};

/// A whole request buffer as the request handler reads it: from byte 0 with the nesting budget of
/// 128, then nothing but white space ("trailing characters" at the first other byte).
[[nodiscard]] std::expected<Request, DecodeError> decode(std::string_view bytes);

/// The quick way `decode` reads the requests an application sends on every frame and key: a
/// "snapshot" or "input" object written without white space, whose members are unsigned
/// integers, booleans, null and strings of printable ASCII without escapes. It gives the same
/// request `Request::deserialize` gives for such a text, and nothing for every other text (those
/// that are wrong included), which `decode` then reads in full.
[[nodiscard]] std::optional<Request> decode_direct(std::string_view bytes);

}  // namespace ombrix::request
