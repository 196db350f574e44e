/*
 * Carries a local program's request for a new terminal from the first checks to the reply.
 * `request` registers the opening with the context, runs `open` and cleans up whatever the
 * outcome; `open` records the request, asks the person, records the permission, opens the terminal
 * and waits for its prompt. A failure inside `open` goes through `failureOf`, which records it and
 * turns it into the reply's state and text. The context supplies the clock, the windows and the
 * serving state, and since these can change during any suspension, `open` checks the caller again
 * before it goes on.
 */
#include "app/agent/AgentNewPanes.h"

#include <chrono>
#include <exception>
#include <memory>

#include "app/agent/AgentAlertSheet.h"
#include "app/agent/AgentApprovalAlerts.h"
#include "app/agent/AgentApprovalSheets.h"
#include "app/agent/AgentEventStore.h"
#include "app/base/UUID.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/ShellState.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/AgentCommandHost.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/CloseConfirmation.h"

namespace ombrix::app {

namespace {

using app_json::Value;

/// How long an integrated shell may take to reach its prompt, and the pause between looks.
constexpr double shellReadyWait = 5.0;
// The longest an integrated shell's ready prompt can go unnoticed, apart from delays in resuming.
constexpr std::chrono::milliseconds shellReadyRound{100};

// The third field is the state the caller receives; `failureOf` passes it on unchanged.
AgentRequestFailure busy() {
    return {
        "Another approval is being presented or the approval queue is full. No pane was "
        "opened.",
        std::nullopt, "busy"};
}

/// Whether the new pane's shell sits at a ready, unedited, live prompt; false when its state
/// cannot be read.
bool shellReady(TerminalSession& session) {
    try {
        return AgentCommandHost::readyForCommand(session.shellState());
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Both halves are needed: the service may stop while the connection stays up, and the peer may
// drop while the service runs.
bool AgentNewPanes::callerLive(const agent_ipc::LocalPeer& peer) const {
    return context_.serving() && peer.connected();
}

Task<Value> AgentNewPanes::request(agent_ipc::LocalPeer peer) {
    if (!context_.available())
        throw OmbrixError("Opening panes is unavailable in this Ombrix instance.");
    if (context_.failed()) throw OmbrixError(AgentEventStore::recordingFailed);
    // Refused before anything is registered, so there is nothing to undo and no event is written.
    if (!context_.room() || sheets_.busy()) throw busy();

    const std::string id = UUID::random().uuidString();
    // The deadline is fixed here and covers recording as well as review: time spent on the store
    // is taken from the person's time to answer.
    Opening opening{id, context_.now() + AgentRequestRecord::lifetime,
                    Value{{"peer_uid", peer.uid}, {"peer_pid", peer.pid}, {"request_id", id}}};
    context_.opening(id);
    // Paired with `ended` below. Nothing may leave the function between the two, which is why
    // errors are caught and held.
    context_.began();

    std::exception_ptr failure;
    Value data;
    try {
        Task<Value> opened = open(peer, opening);
        data = co_await opened;
    } catch (...) {
        failure = std::current_exception();
    }
    // Also reached after `open` has stopped the opening itself; the id says which opening is
    // meant.
    context_.stopOpening(id);
    if (failure) sheets_.endSheet(id);
    sheets_.forget(id);
    context_.ended();
    // Thrown after the clean-up, so the caller hears of the failure when the sheet and the opening
    // are already released.
    if (failure) throw failureOf(failure, opening);
    co_return data;
}

Task<Value> AgentNewPanes::open(agent_ipc::LocalPeer peer, Opening& opening) {
    const auto stillWanted = [&] {
        if (!callerLive(peer)) throw CancellationError();
    };
    Task<void> requested = store_.appendDurably("pane_open_requested", "app",
                                                AgentEventProvenance::Host, opening.fields);
    // Nothing is shown to the person until this write has finished; if it throws, the request ends
    // here.
    co_await requested;
    co_await check_cancellation{};
    stillWanted();
    if (opening.deadline - context_.now() < AgentApprovalSheets::minimumReviewTime)
        throw AgentQueueEnd(AgentQueueEnd::approvalExpired, "expired");
    if (sheets_.busy()) throw busy();
    // Held as a `QPointer` because the window can be destroyed while the sheet waits for its
    // answer.
    const QPointer<QWidget> window = context_.approvalWindow();
    if (!window) throw OmbrixError("The approval window is unavailable.");
    const std::optional<double> ready = sheets_.readyTime(window.data());
    if (attachedSheet(window) || (ready && context_.now() < *ready)) throw busy();

    const AgentApprovalSheets::Alert alert{makeAgentAlert(newPaneAlert(peer.pid), window)};
    // Registered before the window is raised and before the first suspension, so other requests
    // find the sheets busy from the start.
    sheets_.present(opening.id, AgentApprovalSheets::Presented{window, alert.alert, nullptr, true,
                                                               context_.now()});
    window->show();
    AgentApprovalSheets::raise(*window);
    using Answer = AgentApprovalWait::Answer;
    // The lifetime is passed along with the absolute deadline, which already includes the time
    // spent before the sheet appeared.
    Task<Answer> asked = AgentApprovalWait::answer(
        *alert.alert, *window, AgentRequestRecord::lifetime, clock_, opening.deadline, true, true,
        [this, peer, window] { return callerLive(peer) && window && window->isVisible(); });
    const Answer answer = co_await asked;
    // Follows every answer, a refusal included, so the next approval can't appear on this window
    // straight away.
    if (window) sheets_.coolDown(window);
    sheets_.forget(opening.id);
    switch (answer) {
    case Answer::Allow:
        co_await check_cancellation{};
        stillWanted();
        break;
    case Answer::Deny:
        throw AgentRequestFailure("Terminal creation denied by the person reviewing it.",
                                  std::nullopt, "denied");
    case Answer::Expired: throw AgentQueueEnd(AgentQueueEnd::approvalExpired, "expired");
    // Any answer other than the three above counts as cancelled, so only an explicit `Allow`
    // reaches the code that opens a terminal.
    default: throw AgentQueueEnd(AgentQueueEnd::approvalCancelled, "cancelled");
    }

    Task<void> allowed = store_.appendDurably("pane_open_allowed", "app",
                                              AgentEventProvenance::Host, opening.fields);
    co_await allowed;
    co_await check_cancellation{};
    stillWanted();
    // The last check before the step that can't be taken back; there is no suspension between it
    // and opening the pane.
    if (context_.failed()) throw OmbrixError("Event recording failed before opening the terminal.");
    const QPointer<TerminalView> pane(&context_.openDefaultPane());
    context_.stopOpening(opening.id);
    // Set before the loop can throw, so a cancellation while waiting tells the caller that a
    // terminal exists.
    opening.opened = true;
    // The 5 s run from the opening of the pane, not from the request, so a slow review doesn't
    // shorten them.
    const double opened = context_.now();

    for (;;) {
        co_await check_cancellation{};
        stillWanted();
        // Checked on each round, before `pane` is used. A pane that was closed or is no longer
        // listed has no ID worth returning.
        if (!pane || pane->stopped() || !context_.listed(*pane))
            throw OmbrixError("The new terminal closed before its pane ID could be returned.");
        const bool ready = shellReady(*pane->session());
        if (ready || !pane->shellIntegrated() || context_.now() - opened >= shellReadyWait)
            co_return Value{{"pane", context_.paneID(*pane)}, {"shell_ready", ready}};
        co_await sleep_for(shellReadyRound, clock_);
    }
}

// An error of no special type keeps the state "failed" and its own text. The others bring their
// state along: an expired wait gives "expired" and the event "pane_open_expired".
AgentRequestFailure AgentNewPanes::failureOf(std::exception_ptr failure, const Opening& opening) {
    std::string state = "failed";
    std::string message;
    try {
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        state = "cancelled";
        message = opening.opened
                      ? "The reply was cancelled after a terminal opened. Check list before "
                        "requesting another."
                      : "The request was cancelled before a terminal opened.";
    } catch (const AgentRequestFailure& refused) {
        state = refused.code;
        message = refused.what();
    } catch (const AgentQueueEnd& ended) {
        state = ended.state;
        message = ended.what();
    } catch (const std::exception& error) {
        message = error.what();
    }
    // Queued rather than awaited, as this function is no coroutine; a write that fails later is
    // reported through the context.
    store_.appendLater("pane_open_" + state, "app", AgentEventProvenance::Host, opening.fields,
                       [this](const std::string& sentence) { context_.fail(sentence); });
    return {message, std::nullopt, state};
}

}  // namespace ombrix::app
