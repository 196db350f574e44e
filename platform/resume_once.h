// One suspended wait for a value that a callback delivers later (a button, a timer, a closing
// window): the first `resume` ends the wait, every later one does nothing, so several triggers
// may race for one outcome and the first stands.
//
//   ResumeOnce<int> once;
//   button.onClick = [once] { once.resume(1); };
//   timer.onFire = [once] { once.resume(0); };
//   int answer = co_await once.wait();
#pragma once

#include <coroutine>
#include <memory>
#include <optional>
#include <utility>

#include "platform/task.h"

namespace ombrix {

/// Copies share one wait. Main thread only. `wait` may be awaited by one task, once; the
/// awaiting task resumes in a later turn of the main queue. Cancelling that task ends the wait
/// with `CancellationError` (and later `resume` calls do nothing). Dropping every copy without
/// resuming leaves the task suspended: nothing is resumed on its behalf.
template <class T>
class ResumeOnce {
public:
    ResumeOnce() : state_(std::make_shared<State>()) {}

    /// Delivers `value` the first time; true when this call ended the wait (or will end it).
    bool resume(T value) const {
        State& s = *state_;
        if (s.value || s.cancelled) return false;
        s.value.emplace(std::move(value));
        if (s.wake) wakeLater(s.wake, false);
        return true;
    }

    /// Whether an outcome (a value or the cancellation) has been taken.
    [[nodiscard]] bool resumed() const { return state_->value || state_->cancelled; }

    /// Suspends the calling task until the first `resume`, and gives its value.
    [[nodiscard]] auto wait() const { return Awaiter{state_}; }

private:
    struct State {
        std::optional<T> value;
        bool cancelled = false;
        std::shared_ptr<task_detail::Wake> wake;
    };

    static void wakeLater(const std::shared_ptr<task_detail::Wake>& wake, bool byCancel) {
        dispatch::main_queue().async(
            [wake, byCancel] { task_detail::Wake::resume(wake, byCancel); });
    }

    struct Awaiter {
        std::shared_ptr<State> state;

        bool await_ready() const noexcept { return state->value.has_value(); }

        template <class P>
        bool await_suspend(std::coroutine_handle<P> h) {
            const std::shared_ptr<task_detail::Context> context = task_detail::context_of(h);
            state->wake = std::make_shared<task_detail::Wake>(h, context);
            const bool registered = context->set_canceller([state = state] {
                if (state->value) return;
                state->cancelled = true;
                task_detail::Wake::resume(state->wake, true);
            });
            if (!registered) {
                state->cancelled = true;
                state->wake->cancelled = true;
                return false;
            }
            return true;
        }

        T await_resume() {
            if (state->cancelled) throw CancellationError();
            return std::move(*state->value);
        }
    };

    std::shared_ptr<State> state_;
};

}  // namespace ombrix
