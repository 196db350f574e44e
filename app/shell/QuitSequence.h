// How the app answers a request to quit: it asks only when an ordinary terminal still runs a
// program, shuts every terminal down in parallel, and answers once all of them are done.
#pragma once

#include <QObject>
#include <QPointer>

#include <functional>
#include <vector>

#include "app/windows/CloseConfirmation.h"

class QWidget;

namespace ombrix::app {

/// One terminal as quitting sees it.
struct QuitTerminal {
    /// Its session belongs to a persistent workspace, which keeps running without the app.
    bool workspace = false;
    /// No snapshot yet, or the program has not exited.
    bool running = true;
    /// Shuts the terminal down; the completion may be called on any thread, once.
    std::function<void(std::function<void()> completion)> shutdown;
};

/// Main thread only; the shutdowns' completions may arrive on any thread.
class QuitSequence : public QObject {
    Q_OBJECT
public:
    enum class State { Idle, Confirming, Closing };
    /// What a request answers at once: quit now, do not quit, or wait for the reply.
    enum class Reply { TerminateNow, Cancel, TerminateLater };

    static constexpr const char* title = "Quit Ombrix?";
    static constexpr const char* action = "Quit";
    static constexpr const char* stopsAll = "All running terminal processes will be stopped.";
    static constexpr const char* workspacesKeepRunning =
        "Ordinary terminals will stop. Workspaces will keep running.";

    using QObject::QObject;

    [[nodiscard]] State state() const { return state_; }
    [[nodiscard]] const CloseConfirmation& confirmation() const { return confirmation_; }

    /// A quit request with every terminal of the app and the window that would host the sheet.
    /// For `TerminateLater`, `reply` is called once, on the main thread: true to quit.
    Reply requestTermination(std::vector<QuitTerminal> terminals, QWidget* host,
                             std::function<void(bool)> reply);

    /// A quit that asks nothing (a termination signal, the desktop session's end): a sheet on
    /// screen is dropped and the terminals close; nothing when they are closing already.
    void terminateWithoutAsking(std::vector<QuitTerminal> terminals,
                                std::function<void(bool)> reply);

private:
    void close(std::vector<QuitTerminal> terminals, std::function<void(bool)> reply);

    State state_ = State::Idle;
    CloseConfirmation confirmation_;
};

}  // namespace ombrix::app
