// What the agent windows share: their tables' look and behaviour, and the refresh timer that
// runs while a window lives.
#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <memory>

#include "platform/dispatch.h"
#include "platform/timer.h"

class QTableWidget;

namespace ombrix::app {

/// Whole rows selected one at a time, alternating backgrounds, no editing, no row numbers, and
/// cells cut at the tail on one line.
void prepareAgentTable(QTableWidget& table);

/// A timer that calls `tick` on the main queue every second after the first, on `clock`, while
/// `owner` lives.
template <class Owner>
std::unique_ptr<dispatch::Timer> everySecond(Owner* owner, dispatch::TimerClock& clock,
                                             void (Owner::*tick)()) {
    QPointer<Owner> weak(owner);
    return std::make_unique<dispatch::Timer>(
        dispatch::main_queue(), std::chrono::seconds(1), std::chrono::seconds(1),
        [weak, tick] {
            if (weak) (weak->*tick)();
        },
        clock);
}

}  // namespace ombrix::app
