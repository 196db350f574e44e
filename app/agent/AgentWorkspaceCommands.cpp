/*
 * Carries a command into a local workspace pane once a person has allowed it, and later finds out
 * whether a command of unknown outcome was dispatched. command() opens a review with the pane's
 * WorkspaceApproval and hands it to reviewed(), which asks, logs the approval, dispatches and logs
 * the queued input; when that fails, command() decides whether the review must be withdrawn. The
 * request id links the hub's record, the review and the logged events. Since panes, windows and
 * deadlines can change during an await, requireStillCurrent() is repeated before the sheet, the
 * approval event and the dispatch.
 */
#include "app/agent/AgentWorkspaceCommands.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "app/agent/AgentApprovalSheets.h"
#include "app/agent/AgentEventStore.h"
#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/AgentCommandHost.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/AgentApprovalAlert.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

namespace {

using app_json::Value;

/// The longest shell directory of a review that is shown, in UTF-8 bytes.
constexpr std::size_t maxReviewDirectoryBytes = 1024;

}  // namespace

bool AgentWorkspaceCommands::isDisplayableDirectory(std::string_view directory) {
    // The limit counts bytes, not characters: 1024 pass and 1025 do not.
    if (directory.size() > maxReviewDirectoryBytes || text::containsControl(directory))
        return false;
    // U+2028 and U+2029 break lines without being controls.
    return directory.find("\u2028") == std::string_view::npos &&
           directory.find("\u2029") == std::string_view::npos;
}

void AgentWorkspaceCommands::requireStillCurrent(const std::string& id,
                                                 const QPointer<TerminalView>& terminal,
                                                 const QPointer<QWidget>& window,
                                                 const Origin& origin, double deadline) const {
    // Reaching the deadline exactly already counts as expired. This is tested first, so a request
    // that is both late and stale ends as expired.
    if (!(context_.now() < deadline))
        throw AgentQueueEnd(AgentQueueEnd::approvalExpired, "expired");
    if (!context_.current(id, terminal, window, origin))
        throw AgentQueueEnd(AgentQueueEnd::approvalCancelled, "cancelled");
}

Task<AgentDispatch> AgentWorkspaceCommands::command(
    std::shared_ptr<WorkspaceApproval> approval, std::string command, std::string id,
    QPointer<TerminalView> terminal, QPointer<QWidget> window, Origin origin, Source from,
    double deadline, std::string eventSession, std::function<void()> onShown) {
    const AgentRequestRecord* admitted = context_.record(id);
    const std::optional<WorkspaceTarget> workspace =
        terminal ? terminal->session()->workspace() : std::nullopt;
    // Checked before the first suspension, and the lines below rely on it: they dereference the
    // workspace scope and the origin's local process.
    if (origin.isSiri() || !workspace || !workspace->isLocal() || !admitted ||
        !admitted->workspaceScope)
        throw AgentQueueEnd(AgentQueueEnd::approvalCancelled, "cancelled");
    // Copied, because the record behind `admitted` may be gone after an await.
    const WorkspaceApproval::Scope scope = *admitted->workspaceScope;
    const agent_ipc::LocalPeer peer = *origin.localProcess;
    co_await check_cancellation{};
    requireStillCurrent(id, terminal, window, origin, deadline);

    // Stands outside the try block below: if begin() throws, there is no review to withdraw and
    // the error goes straight to the caller.
    Task<WorkspaceApproval::Review> reviewing = approval->begin(id, command, peer, scope);
    const WorkspaceApproval::Review review = co_await reviewing;
    // C++ does not allow co_await inside a catch handler, so the exception is stored and the
    // withdrawal awaited after the handler has ended.
    std::exception_ptr failure;
    bool refused = false;
    AgentDispatch receipt;
    try {
        Task<AgentDispatch> carried =
            reviewed(*approval, review, command, terminal, window, origin, from, deadline,
                     eventSession, std::move(onShown), refused);
        receipt = co_await carried;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        bool unknown = false;
        try {
            std::rethrow_exception(failure);
        } catch (const DispatchUnknown&) {
            unknown = true;
        } catch (...) {
        }
        // The daemon may have the decision already when the outcome is unknown; a refusal sent
        // its own "deny". Any other end withdraws the ticket, whatever the daemon answers.
        if (!unknown && !refused && approval->connected()) {
            Task<void> withdrawn = approval->cancel(review, false);
            try {
                // A failed withdrawal is swallowed so that the caller still gets the original
                // failure.
                co_await withdrawn;
            } catch (...) {
            }
        }
        if (terminal) terminal->poll();
        std::rethrow_exception(failure);
    }
    co_return receipt;
}

Task<AgentDispatch> AgentWorkspaceCommands::reviewed(
    WorkspaceApproval& approval, WorkspaceApproval::Review review, std::string command,
    QPointer<TerminalView> terminal, QPointer<QWidget> window, Origin origin, Source from,
    double deadline, std::string eventSession, std::function<void()> onShown, bool& refused) {
    const agent_ipc::LocalPeer peer = *origin.localProcess;
    const WorkspaceApproval::Scope scope = *context_.record(review.request_id)->workspaceScope;
    // Refers into the by-value `review`, which this coroutine's frame keeps alive across the
    // awaits.
    const std::string& id = review.request_id;
    if (terminal) terminal->poll();
    co_await check_cancellation{};
    requireStillCurrent(id, terminal, window, origin, deadline);
    // Thrown before the sheet appears and with `refused` still false, so command() withdraws the
    // review.
    if (!isDisplayableDirectory(review.directory))
        throw OmbrixError("The workspace shell directory cannot be displayed safely.");

    std::string caller;
    if (const std::optional<std::string> described = from.describe(terminal->session()->id()))
        caller = *described + "\n";
    caller += origin.explanation();
    AgentCommandRequest request{terminal->session()->id(),
                                origin.actor(),
                                command,
                                review.cwd,
                                terminal->session()->workspace()->name,
                                review.directory};
    const AgentApprovalSheets::Alert alert{
        AgentApprovalAlert::approvalAlert(request, caller, window)};
    using Answer = AgentApprovalSheets::Answer;
    Task<Answer> sheet = sheets_.showSheet(*alert.alert, id, *window, *terminal, origin, deadline,
                                           [this, id, onShown = std::move(onShown)] {
                                               onShown();
                                               context_.shown(id);
                                           });
    const Answer answer = co_await sheet;
    const bool allowed = answer == Answer::Allow;
    // Reported before the next await, so the hub knows the answer even if a later step fails.
    context_.answered(id, allowed);
    if (!allowed) {
        // Set before the refusal is sent: if cancel() throws, command() must not send a second
        // cancel for the same review.
        refused = true;
        Task<void> refusal = approval.cancel(review, true);
        co_await refusal;
        throw AgentCommandHost::Denied();
    }

    co_await check_cancellation{};
    // The sheet may have been open for a long time, so an answer of Allow counts only if the
    // request is still current.
    requireStillCurrent(id, terminal, window, origin, deadline);
    // The event holds a digest of the directory, not its path.
    Value approved = {{"request_id", id},
                      {"workspace_instance", approval.instance()},
                      {"workspace_attachment", approval.attachment()},
                      {"directory_sha256", AgentEventStore::digest(review.directory)}};
    Task<void> approvalLogged =
        store_.appendDurably("workspace_command_approved", eventSession, AgentEventProvenance::Host,
                             std::move(approved));
    // Awaited before the dispatch, so a command whose approval could not be logged is not sent.
    co_await approvalLogged;

    co_await check_cancellation{};
    requireStillCurrent(id, terminal, window, origin, deadline);
    Task<AgentDispatch> dispatching = approval.dispatch(review, peer, scope);
    const AgentDispatch receipt = co_await dispatching;
    Task<void> queued =
        store_.appendDurably("workspace_input_queued", eventSession, AgentEventProvenance::Host,
                             Value{{"request_id", id}, {"completion_untrusted", true}});
    try {
        co_await queued;
    } catch (const std::exception& error) {
        context_.fail(error.what());
        // The input has been dispatched by now, so a logging failure cannot be reported as if
        // nothing had happened. DispatchUnknown also keeps command() from withdrawing the review.
        throw DispatchUnknown(std::current_exception());
    }
    if (terminal) terminal->poll();
    co_return receipt;
}

Task<bool> AgentWorkspaceCommands::checkReceipt(std::string id, UUID generation) {
    // Finds the channel to ask, or null when the record is gone, belongs to another generation,
    // has a decision or has left "outcome_unknown". It is a lambda because the same test runs
    // before and after the wait.
    const auto channel = [&]() -> std::shared_ptr<WorkspaceApproval> {
        const AgentRequestRecord* found = context_.record(id);
        if (!found || found->generation != generation || !context_.serving() || found->decision ||
            found->state != "outcome_unknown" || !found->workspaceInstance)
            return nullptr;
        for (TerminalView* view : context_.panes()) {
            if (view->stopped()) continue;
            const std::shared_ptr<WorkspaceApproval>& approval =
                view->session()->workspaceApproval();
            // The pane must be attached to the very workspace instance the request went to;
            // another instance could not answer for it.
            if (approval && approval->instance() == *found->workspaceInstance) return approval;
        }
        return nullptr;
    };
    // The shared pointer keeps the channel alive during the wait even if its pane closes.
    const std::shared_ptr<WorkspaceApproval> asked = channel();
    if (!asked) co_return false;
    std::string state;
    try {
        Task<std::string> receipt = asked->receipt(id);
        state = co_await receipt;
    } catch (...) {
        // An error proves nothing about the dispatch, so it counts as no receipt and the record
        // stays unchanged.
        co_return false;
    }
    // The record and the panes may have changed while the workspace answered.
    if (state != "dispatched" || channel() != asked) co_return false;
    context_.receiptObserved(id);
    co_return true;
}

}  // namespace ombrix::app
