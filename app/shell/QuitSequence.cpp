/*
 * Takes a quit request through three states: Idle, Confirming while the sheet is up, and Closing
 * once the shutdowns start, a state nothing here leaves. A request either gets its final answer at
 * once or is told to wait, and then `close` starts the shutdowns and a shared counter finds the
 * last one done. Replies of true are posted to the event loop.
 */
#include "app/shell/QuitSequence.h"

#include <QMessageBox>
#include <QMetaObject>
#include <QWidget>

#include <algorithm>
#include <atomic>
#include <memory>

namespace ombrix::app {

QuitSequence::Reply QuitSequence::requestTermination(std::vector<QuitTerminal> terminals,
                                                     QWidget* host,
                                                     std::function<void(bool)> reply) {
    // The quit already in progress gives the answer.
    if (state_ != State::Idle) return Reply::TerminateLater;
    if (terminals.empty()) return Reply::TerminateNow;
    const bool asks = std::ranges::any_of(
        terminals, [](const QuitTerminal& t) { return !t.workspace && t.running; });
    // A running workspace terminal does not count here, so workspaces alone close without a
    // question.
    if (!asks) {
        close(std::move(terminals), std::move(reply));
        return Reply::TerminateLater;
    }
    if (!host) return Reply::Cancel;
    if (!host->isVisible()) host->show();
    host->raise();
    host->activateWindow();
    const bool anyWorkspace =
        std::ranges::any_of(terminals, [](const QuitTerminal& t) { return t.workspace; });
    // Set before the sheet is presented, because its callback does nothing in any other state.
    state_ = State::Confirming;
    // The callback is kept after this call returns and must be copyable, so it shares the list.
    auto shared = std::make_shared<std::vector<QuitTerminal>>(std::move(terminals));
    const bool shown =
        confirmation_.present(host, title, anyWorkspace ? workspacesKeepRunning : stopsAll, action,
                              [this, shared, reply](bool confirmed) {
                                  if (state_ != State::Confirming) return;
                                  if (confirmed) {
                                      close(std::move(*shared), reply);
                                      return;
                                  }
                                  state_ = State::Idle;
                                  reply(false);
                              });
    // Without the step back to Idle, later requests would be told to wait for a reply that nobody
    // sends.
    if (!shown) {
        state_ = State::Idle;
        return Reply::Cancel;
    }
    return Reply::TerminateLater;
}

void QuitSequence::terminateWithoutAsking(std::vector<QuitTerminal> terminals,
                                          std::function<void(bool)> reply) {
    if (state_ == State::Closing) return;
    // The sheet's own answer is dropped: `close` leaves the confirming state first.
    const bool wasConfirming = state_ == State::Confirming;
    close(std::move(terminals), std::move(reply));
    if (wasConfirming) confirmation_.abort();
}

void QuitSequence::close(std::vector<QuitTerminal> terminals, std::function<void(bool)> reply) {
    state_ = State::Closing;
    if (terminals.empty()) {
        // Queued even with nothing to shut down, so the caller has returned before its `reply`
        // runs.
        QMetaObject::invokeMethod(
            this, [reply] { reply(true); }, Qt::QueuedConnection);
        return;
    }
    // The wait has no time limit of its own: each shutdown ends its session within its own
    // bounds, and the quit is answered when the last one is done.
    auto left = std::make_shared<std::atomic<std::size_t>>(terminals.size());
    QPointer<QuitSequence> self(this);
    for (QuitTerminal& terminal : terminals) {
        terminal.shutdown([left, self, reply] {
            // With three terminals `fetch_sub` returns 3, 2 and 1 in turn, whichever finishes
            // first; the completion that gets 1 posts the reply, from its own thread to this
            // object's.
            if (left->fetch_sub(1) != 1) return;
            QMetaObject::invokeMethod(
                self.data(), [reply] { reply(true); }, Qt::QueuedConnection);
        });
    }
}

}  // namespace ombrix::app
