// Runs one exact shell command on an agent's behalf in one ordinary pane: the engine's control
// lease, the check of an empty, idle, live integrated prompt, the person's approval, a one-use
// authorization bound to the command and the shell's directory, and the typing. The approval
// step (a sheet) is the caller's; the alert that shows the command lives with the widgets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/bridge/AgentDispatch.h"
#include "platform/error.h"
#include "platform/task.h"

namespace ombrix::app {

class TerminalSession;
struct ShellState;

/// What an approval shows about one command.
struct AgentCommandRequest {
    /// The engine session id of the target pane.
    std::uint64_t sessionID = 0;
    /// The name under which the agent holds the control lease.
    std::string actor;
    /// The exact command line.
    std::string command;
    /// The directory the shell reported at its prompt; absent when it reported none.
    std::optional<std::string> cwd = {};
    /// Set only for a command aimed at a persistent workspace on this computer.
    std::optional<std::string> workspaceName = {};
    /// Set only with `workspaceName`: the directory the workspace host found for the shell.
    std::optional<std::string> processDirectory = {};
};

/// One per command, owned by its caller until `execute` ends. Main thread only: the engine calls
/// are synchronous and the task suspends only while it awaits the approval.
class AgentCommandHost {
public:
    /// The step that types an authorized command: (lease, authorization, command) → receipt.
    using Dispatch = std::function<AgentDispatch(std::uint64_t, std::uint64_t, const std::string&)>;
    /// The step that gives a lease back.
    using Release = std::function<void(std::uint64_t)>;
    /// Run after approval and before authorization; it may throw.
    using BeforeAuthorization = std::function<void()>;
    /// Shows the request to the person; true approves. It may throw.
    using Approve = std::function<Task<bool>(const AgentCommandRequest&)>;

    /// The lease the agent keeps, and the engine's receipt.
    struct Result {
        std::uint64_t lease = 0;
        AgentDispatch dispatch;
    };

    /// The host's errors that the bridge and the workspace approval channel raise too.
    using ShellNotReady = app::ShellNotReady;
    using DispatchUnknown = app::DispatchUnknown;

    /// The person reviewing the command refused it.
    class Denied : public Error {
    public:
        Denied() : Error("Command execution denied by the person reviewing it.") {}
    };

    /// The most UTF-8 bytes a command may have.
    static constexpr std::size_t maxCommandBytes = 4096;
    /// Commands longer than this many characters are shown in a scrolling text instead.
    static constexpr std::size_t inlineCommandCharacters = 256;

    /// Types through `session.executeCommand` and releases through "control_release".
    explicit AgentCommandHost(std::shared_ptr<TerminalSession> session);
    /// With other steps (tests of the failures they meet).
    AgentCommandHost(std::shared_ptr<TerminalSession> session, Dispatch dispatch, Release release);

    /// Takes the lease as `actor`, checks the prompt, asks `approve`, runs
    /// `beforeAuthorization`, authorizes and types `command`. On success the agent keeps the
    /// lease. Every failure before the typing gives the lease back and throws its error (with
    /// the release's own failure added unless that lease had already ended); a failed typing
    /// throws `DispatchUnknown` and keeps the lease, because the shell may have the command.
    /// Throws `ShellNotReady`, `Denied`, `CancellationError`, the validator's `OmbrixError` or
    /// the session's errors.
    [[nodiscard]] Task<Result> execute(std::string actor, std::string command,
                                       BeforeAuthorization beforeAuthorization, Approve approve);
    [[nodiscard]] Task<Result> execute(std::string actor, std::string command, Approve approve);

    /// Throws `OmbrixError` unless `command` is one line of 1 to 4096 UTF-8 bytes (not only
    /// white space) without control, line-break or invisible format characters.
    static void validateCommand(std::string_view command);

    /// An empty, unedited prompt of a live shell that reported itself ready.
    [[nodiscard]] static bool readyForCommand(const ShellState& state);

private:
    /// Gives `lease` back after `failure` and throws what the caller should see.
    [[noreturn]] void releaseAfter(std::uint64_t lease, std::exception_ptr failure);

    std::shared_ptr<TerminalSession> session_;
    Dispatch dispatch_;
    Release release_;
};

}  // namespace ombrix::app
