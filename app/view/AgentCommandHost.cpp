#include "app/view/AgentCommandHost.h"

#include <utility>

#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/ShellState.h"
#include "app/bridge/TerminalSession.h"
#include "platform/error.h"

namespace ombrix::app {
namespace {

/// The engine's word for a lease that has already ended (reclaimed, or the pane closed).
constexpr std::string_view staleLease = "stale or invalid control lease";

}  // namespace

bool AgentCommandHost::readyForCommand(const ShellState& state) {
    if (!state.shell || !state.shell->ready) return false;
    if (state.control && state.control->prompt_edited.value_or(false)) return false;
    return !state.exited.value_or(false);
}

AgentCommandHost::AgentCommandHost(std::shared_ptr<TerminalSession> session)
    : session_(std::move(session)) {
    TerminalSession& pane = *session_;
    dispatch_ = [&pane](std::uint64_t lease, std::uint64_t authorization,
                        const std::string& command) {
        return pane.executeCommand(lease, authorization, command);
    };
    release_ = [&pane](std::uint64_t lease) { pane.releaseControl(lease); };
}

AgentCommandHost::AgentCommandHost(std::shared_ptr<TerminalSession> session, Dispatch dispatch,
                                   Release release)
    : session_(std::move(session)), dispatch_(std::move(dispatch)), release_(std::move(release)) {}

Task<AgentCommandHost::Result> AgentCommandHost::execute(std::string actor, std::string command,
                                                         Approve approve) {
    // Made before it is awaited: g++ 12 destroys temporaries of a co_await expression twice.
    Task<Result> running = execute(std::move(actor), std::move(command), {}, std::move(approve));
    co_return co_await running;
}

Task<AgentCommandHost::Result> AgentCommandHost::execute(std::string actor, std::string command,
                                                         BeforeAuthorization beforeAuthorization,
                                                         Approve approve) {
    co_await check_cancellation{};
    validateCommand(command);
    const std::uint64_t lease = session_->acquireControl(actor);

    std::exception_ptr failure;
    std::uint64_t authorization = 0;
    try {
        const ShellState state = session_->shellState();
        if (!readyForCommand(state)) throw ShellNotReady();
        const AgentCommandRequest request{
            .sessionID = session_->id(),
            .actor = actor,
            .command = command,
            .cwd = state.shell->cwd,
        };
        Task<bool> review = approve(request);
        const bool approved = co_await review;
        // A cancellation during the review is no answer of the person's: nothing is denied.
        co_await check_cancellation{};
        if (!approved) {
            session_->denyCommand(lease);
            throw Denied();
        }
        if (beforeAuthorization) beforeAuthorization();
        // Bound to the directory the person was shown, so a shell that moved meanwhile refuses.
        authorization = session_->authorizeCommand(lease, command, request.cwd);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) releaseAfter(lease, failure);

    try {
        AgentDispatch receipt = dispatch_(lease, authorization, command);
        co_return Result{lease, receipt};
    } catch (...) {
        // The bytes may have reached the shell: the agent keeps the pane until the person
        // reclaims it.
        throw DispatchUnknown(std::current_exception());
    }
}

void AgentCommandHost::releaseAfter(std::uint64_t lease, std::exception_ptr failure) {
    try {
        release_(lease);
    } catch (const std::exception& cleanup) {
        const std::string reason = cleanup.what();
        if (reason.find(staleLease) == std::string::npos) {
            throw OmbrixError(sentenceOf(failure, "The operation failed.") +
                              " Lease cleanup also failed: " + reason);
        }
    }
    std::rethrow_exception(failure);
}

void AgentCommandHost::validateCommand(std::string_view command) {
    // U+2028 and U+2029 end a line without being controls; the other line breaks are controls.
    const bool refused = text::isBlank(command) || command.size() > maxCommandBytes ||
                         text::containsControl(command) ||
                         command.find("\u2028") != std::string_view::npos ||
                         command.find("\u2029") != std::string_view::npos;
    if (refused) {
        throw OmbrixError(
            "Command must be one line of at most 4096 bytes without controls or invisible "
            "formatting characters.");
    }
}

}  // namespace ombrix::app
