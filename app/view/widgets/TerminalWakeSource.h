// The wake source of a terminal view: a read source on the main loop over the pane's duplicate of
// the engine's app-wake pipe, which the engine writes one byte to per change. It turns bytes into
// calls of the view's wake handler; pacing the polls they ask for is the view's refresh scheduler.
#pragma once

#include <memory>

#include "app/support/QtReadSource.h"
#include "platform/dispatch.h"

namespace ombrix::app {

/// Owns `fd`. Used on the GUI thread only.
class TerminalWakeSource final {
public:
    /// Watches `fd` (non-blocking, close-on-exec) and calls `wake` whenever it is readable.
    TerminalWakeSource(int fd, dispatch::Work wake);
    /// Cancels the source and closes the descriptor, also while paused.
    ~TerminalWakeSource();
    TerminalWakeSource(const TerminalWakeSource&) = delete;
    TerminalWakeSource& operator=(const TerminalWakeSource&) = delete;

    /// How draining ended.
    enum class Drain {
        Empty,   ///< the pipe would block, or 16 reads were made: the source may keep running
        Closed,  ///< end of file or a read error: the source is of no further use
    };

    /// Reads what is waiting: at most 16 reads of 1024 bytes; an interrupted read counts as one.
    [[nodiscard]] Drain drain();

    /// Stops delivering wakes until `resume` (while a refresh is pending anyway).
    void pause();
    void resume();
    [[nodiscard]] bool paused() const { return paused_; }

private:
    int fd_;
    bool paused_ = false;
    QtReadSource source_;
};

}  // namespace ombrix::app
