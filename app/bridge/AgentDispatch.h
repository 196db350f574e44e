// The engine's receipt for a command typed on an agent's behalf, and the errors of running one
// that the pane session and the workspace approval channel raise.
#pragma once

#include <cstdint>
#include <exception>

#include "app/base/app_json.h"
#include "platform/error.h"

namespace ombrix::app {

struct AgentDispatch {
    /// The engine queued the command's bytes for the shell.
    bool accepted = false;
    /// The shell's last command id when the command was typed.
    std::uint64_t after_command_id = 0;
    /// The completion the shell will report for it is the shell's word, not verified.
    bool completion_untrusted = false;

    /// Reads the three keys, all required; throws `DecodingError`.
    [[nodiscard]] static AgentDispatch decode(const app_json::Value& value);
    [[nodiscard]] app_json::Value encode() const;

    bool operator==(const AgentDispatch&) const = default;
};

/// The target pane's shell does not sit at an empty, idle integrated prompt.
class ShellNotReady : public Error {
public:
    ShellNotReady();
};

/// Typing a command failed in a way that leaves open whether the shell got it.
class DispatchUnknown : public Error {
public:
    /// `cause` is the failure of the dispatch step; its sentence ends this one.
    explicit DispatchUnknown(std::exception_ptr cause);

    [[nodiscard]] const std::exception_ptr& cause() const noexcept { return cause_; }

private:
    std::exception_ptr cause_;
};

}  // namespace ombrix::app
