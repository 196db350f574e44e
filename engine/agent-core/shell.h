// Shell integration of one pane: the working directory, prompt state and announced command
// reported by OSC 7, 133 and 772, and the ring of the last commands with their output. All of it
// comes from the program in the pane and is reported as untrusted.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/json.h"

namespace ombrix::shell {

/// One command the shell ran. Running while `ended_ms` is absent; only the newest can run.
struct CommandRecord {
    /// 1, 2, 3, ... in order of creation; never reused.
    std::uint64_t id = 0;
    /// The command line announced before it started; empty when none was.
    std::string command;
    /// The shell's working directory when it started.
    std::optional<std::string> cwd;
    /// Wall-clock ms since the epoch.
    std::uint64_t started_ms = 0;
    std::optional<std::uint64_t> ended_ms;
    /// The status reported with 133;D;n.
    std::optional<std::uint8_t> exit_code;
    /// Ended by a new prompt, a new command or the end of the session rather than by 133;D.
    bool interrupted = false;
    /// Output did not fit into `output`.
    bool truncated = false;
    /// Raw output written while the command ran, escape sequences included.
    std::string output;

    [[nodiscard]] bool is_running() const noexcept { return !ended_ms.has_value(); }
};

/// Commands kept in the history ring.
inline constexpr std::size_t history_capacity = 64;
/// Output bytes kept per command.
inline constexpr std::size_t output_capacity = 0x4000;

/// The shell-integration state of one pane. Lives in the terminal model and is only touched
/// under the model's mutex.
class Shell {
public:
    /// `now_ms` reads the wall clock in ms since the epoch (tests pass their own).
    explicit Shell(std::function<std::uint64_t()> now_ms = {});

    /// Working directory from the last accepted OSC 7; absent until then.
    std::optional<std::string> cwd;
    /// Command line announced by the last accepted OSC 772 and not used yet.
    std::string next_command;
    /// The last commands, oldest first, at most `history_capacity`.
    std::deque<CommandRecord> history_ring;
    /// Id of the newest record ever created; 0 before the first.
    std::uint64_t last_command_id = 0;
    /// Payloads `observe` did not accept (saturating).
    std::uint64_t rejected = 0;
    /// The shell sits at a prompt.
    bool ready = false;

    /// Consumes the whole body of one OSC 7, 133 or 772, its prefix included. False, with
    /// `rejected` counted, when the body was not accepted.
    bool observe(std::string_view payload);

    /// Ends the running command as interrupted and leaves the prompt state (also when the
    /// child has exited).
    void finish();

    /// Appends the front of a run of terminal output to the running command, as much as fits;
    /// sets `truncated` when any byte did not.
    void capture_output(std::string_view run);

    /// {"cwd", "last_command_id", "ready", "rejected", "untrusted": true}.
    [[nodiscard]] json::Value summary() const;
    /// {"commands": the records after `after` (0 when absent), "last_id", "oldest_id",
    /// "untrusted": true}; outputs are left out.
    [[nodiscard]] json::Value history(std::optional<std::uint64_t> after) const;
    /// {"command_id", "complete", "output_base64", "truncated", "untrusted": true}, or
    /// "unknown or evicted command".
    [[nodiscard]] std::expected<json::Value, std::string> command_output(std::uint64_t id) const;

private:
    [[nodiscard]] CommandRecord* running() noexcept;
    [[nodiscard]] bool observe_cwd(std::string_view url);
    [[nodiscard]] bool observe_command(std::string_view encoded);
    [[nodiscard]] bool observe_mark(std::string_view mark);
    [[nodiscard]] bool start_command();

    std::function<std::uint64_t()> now_ms_;
};

}  // namespace ombrix::shell
