// The shell-integration view of a pane: the summary that snapshots carry and the whole state that
// the engine's "shell_state" answers with.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/base/app_json.h"
#include "app/bridge/ControlSummary.h"
#include "app/bridge/ProgramStatus.h"

namespace ombrix::app {

/// What the shell last reported; its own word, checked by JSON type only.
struct ShellSummary {
    /// The working directory of the last OSC 7, as given (may be empty or relative).
    std::optional<std::string> cwd;
    /// The shell sits at its prompt.
    bool ready = false;
    /// The newest command's id; 0 before the first.
    std::uint64_t last_command_id = 0;
    /// Shell-integration reports the engine refused.
    std::uint64_t rejected = 0;
    /// Always true from the engine: the summary is not verified.
    bool untrusted = true;

    /// Throws `DecodingError` for a missing required key or a value of the wrong type.
    [[nodiscard]] static ShellSummary decode(const app_json::Value& value);
    [[nodiscard]] app_json::Value encode() const;

    bool operator==(const ShellSummary&) const = default;
};

/// The reply of "shell_state"; every member is optional and null reads as absent.
struct ShellState {
    std::optional<ShellSummary> shell;
    std::optional<ControlSummary> control;
    std::optional<std::string> title;
    std::optional<bool> exited;
    std::optional<ProgramStatus> program_status;
    /// The device number of the pane's terminal; absent for a headless session.
    std::optional<std::uint64_t> tty_device;

    /// Throws the first `DecodingError` met, nested records included; nothing is kept then.
    [[nodiscard]] static ShellState decode(const app_json::Value& value);
    [[nodiscard]] app_json::Value encode() const;
};

}  // namespace ombrix::app
