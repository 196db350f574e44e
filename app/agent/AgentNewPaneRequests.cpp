// An agent's request for a fresh terminal: one at a time and never beside another approval, the
// person's answer in a sheet on the approval window, the new window with the default shell, and
// the wait of up to 5 s for its prompt. Nothing is typed into the new pane.
#include <chrono>
#include <exception>
#include <memory>

#include "app/agent/AgentAlertSheet.h"
#include "app/agent/AgentApprovalAlerts.h"
#include "app/agent/AgentRequestHub.h"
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
// Sets how finely the wait is cut: with a limit of 5 s, about 50 looks at most.
constexpr std::chrono::milliseconds shellReadyRound{100};

// Used both for the first refusal and for a sheet that turns up later; both come before any window
// is opened, as the text promises.
AgentRequestHub::RequestFailure busy() {
    return {
        "Another approval is being presented or the approval queue is full. No pane was "
        "opened.",
        std::nullopt, "busy"};
}

/// Whether the new pane's shell sits at a ready, unedited, live prompt; false when its state
/// cannot be read.
bool shellReady(TerminalSession& session) {
    // A state that can't be read yet is treated as "not ready", so the wait goes on instead of
    // failing the request.
    try {
        return AgentCommandHost::readyForCommand(session.shellState());
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Asked again after each suspension, because the caller can disconnect, or requests be switched
// off, while the coroutine waits.
bool AgentRequestHub::callerLive(const agent_ipc::LocalPeer& peer) const {
    return !stopped_ && enabled_ && peer.connected();
}

Task<Value> AgentRequestHub::requestNewPane(agent_ipc::LocalPeer peer) {
    if (!paneApprovalWindow || !openDefaultPane)
        throw OmbrixError("Opening panes is unavailable in this Ombrix instance.");
    if (failure_) throw OmbrixError(recordingFailed);
    // Up to 63 pending requests leave room for this one; at 64 it is refused. These early refusals
    // are thrown before the `try` below, so they leave no event.
    if (openingPaneID_ || pendingCount() > 63 || sheets_.busy()) throw busy();

    const std::string id = UUID::random().uuidString();
    NewPane opening{id, now() + requestTimeout,
                    Value{{"peer_uid", peer.uid}, {"peer_pid", peer.pid}, {"request_id", id}}};
    // Claimed before the first suspension, so a second request arriving meanwhile finds the place
    // taken.
    setOpeningPaneID(id);
    ++inFlight_;

    // The error is kept rather than passed straight on, so that the clean-up below runs for
    // success and failure alike.
    std::exception_ptr failure;
    Value data;
    try {
        Task<Value> opened = openNewPane(peer, opening);
        data = co_await opened;
    } catch (...) {
        failure = std::current_exception();
    }
    // The id is compared because the claim may belong to someone else by now. `openNewPane` gives
    // it up once the window is open, so request B can claim it while A still waits for its prompt;
    // A ending must not clear B's claim.
    if (openingPaneID_ == id) setOpeningPaneID(std::nullopt);
    // A failure can arrive while the sheet is still up, for instance when the task is cancelled
    // during the wait.
    if (failure) sheets_.endSheet(id);
    sheets_.forget(id);
    --inFlight_;
    if (failure) throw newPaneFailure(failure, opening);
    co_return data;
}

// Two durable events frame the decision: the request is on record before anyone is asked, and the
// permission before a window is opened.
Task<Value> AgentRequestHub::openNewPane(agent_ipc::LocalPeer peer, NewPane& opening) {
    // `check_cancellation` covers this task, while this covers the caller and the hub. Both end as
    // `CancellationError` and are reported alike.
    const auto stillWanted = [&] {
        if (!callerLive(peer)) throw CancellationError();
    };
    Task<void> requested = store_->appendDurably("pane_open_requested", "app",
                                                 AgentEventProvenance::Host, opening.fields);
    co_await requested;
    co_await check_cancellation{};
    stillWanted();
    // Recording used up part of the deadline. Too little left to read the alert counts as expired,
    // and no sheet is shown.
    if (opening.deadline - now() < AgentApprovalSheets::minimumReviewTime)
        throw QueueEnd(QueueEnd::approvalExpired, "expired");
    // The answer from `requestNewPane` is stale after the wait for the store: another sheet may
    // have come up since.
    if (sheets_.busy()) throw busy();
    const QPointer<QWidget> window = paneApprovalWindow();
    if (!window) throw OmbrixError("The approval window is unavailable.");
    const std::optional<double> ready = sheets_.readyTime(window.data());
    // A window still cooling down from an earlier sheet is refused. With a ready time of 20.0, a
    // request at 19.6 is busy and one at 20.0 goes on.
    if (attachedSheet(window) || (ready && now() < *ready)) throw busy();

    const SheetAlert alert{makeAgentAlert(newPaneAlert(peer.pid), window)};
    sheets_.present(opening.id, Presented{window, alert.alert, nullptr, true, now()});
    window->show();
    AgentApprovalSheets::raise(*window);
    // The predicate holds only while the caller is live and the window exists and is visible; the
    // `QPointer` turns null if the window is destroyed.
    Task<Answer> asked = AgentApprovalWait::answer(
        *alert.alert, *window, requestTimeout, clock_, opening.deadline, true, true,
        [this, peer, window] { return callerLive(peer) && window && window->isVisible(); });
    const Answer answer = co_await asked;
    if (window) sheets_.coolDown(window);
    sheets_.forget(opening.id);
    switch (answer) {
    case Answer::Allow:
        // Permission isn't enough by itself: the caller may have left between the click and this
        // point.
        co_await check_cancellation{};
        stillWanted();
        break;
    case Answer::Deny:
        throw RequestFailure("Terminal creation denied by the person reviewing it.", std::nullopt,
                             "denied");
    case Answer::Expired: throw QueueEnd(QueueEnd::approvalExpired, "expired");
    default: throw QueueEnd(QueueEnd::approvalCancelled, "cancelled");
    }

    Task<void> allowed = store_->appendDurably("pane_open_allowed", "app",
                                               AgentEventProvenance::Host, opening.fields);
    co_await allowed;
    co_await check_cancellation{};
    stillWanted();
    // Recording can have failed since the first check, and no terminal is opened once it has.
    if (failure_) throw OmbrixError("Event recording failed before opening the terminal.");
    const QPointer<TerminalView> pane(&openDefaultPane());
    // Gives up the claim now, so another request needn't wait for this shell's prompt.
    setOpeningPaneID(std::nullopt);
    // From here on a cancellation leaves a terminal behind, and `newPaneFailure` words its message
    // accordingly.
    opening.opened = true;
    const double opened = now();

    for (;;) {
        co_await check_cancellation{};
        stillWanted();
        // The null test comes first: the view can be destroyed during any of the sleeps.
        if (!pane || pane->stopped() || !listed(*pane))
            throw OmbrixError("The new terminal closed before its pane ID could be returned.");
        const bool ready = shellReady(*pane->session());
        // A slow prompt is no failure. A shell without integration is answered at the first look,
        // and an integrated one at the latest on the first look after 5 s, with `shell_ready`
        // false if the prompt isn't there.
        if (ready || !pane->shellIntegrated() || now() - opened >= shellReadyWait)
            co_return Value{{"pane", paneID(*pane)}, {"shell_ready", ready}};
        co_await sleep_for(shellReadyRound, clock_);
    }
}

// Rethrows the stored error to sort it by type; the `std::exception` handler has to stay last, or
// it would take errors meant for the handlers above it.
AgentRequestHub::RequestFailure AgentRequestHub::newPaneFailure(std::exception_ptr failure,
                                                                const NewPane& opening) {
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
    } catch (const RequestFailure& refused) {
        state = refused.code;
        message = refused.what();
    } catch (const QueueEnd& ended) {
        state = ended.state;
        message = ended.what();
    } catch (const std::exception& error) {
        message = error.what();
    }
    // The state is also the end of the event's name: a denial is recorded as "pane_open_denied".
    // If the write fails, `fail` receives the sentence.
    store_->appendLater("pane_open_" + state, "app", AgentEventProvenance::Host, opening.fields,
                        [this](const std::string& sentence) { fail(sentence); });
    return {message, std::nullopt, state};
}

AgentRequestHub::Operation AgentRequestHub::newPaneOperation(agent_ipc::LocalPeer peer) {
    return requestNewPane(std::move(peer));
}

}  // namespace ombrix::app
