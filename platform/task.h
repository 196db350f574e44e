// Coroutine tasks on the main queue: `Task<T>` runs its steps there, awaits other tasks, sleeps
// on an injectable clock and hops to other queues. Cancellation is cooperative: a cancelled
// task's pending sleep or await ends at once with `CancellationError`, and a task it awaits is
// cancelled with it.
//
//   Task<int> answer(TimerClock& clock) {
//       co_await sleep_for(std::chrono::milliseconds(100), clock);
//       co_return co_await on_queue(worker, [] { return 42; });
//   }
//   Task<int> task = answer(clock);
//   task.start();
#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "platform/dispatch.h"
#include "platform/error.h"
#include "platform/timer.h"

namespace ombrix {

template <class T = void>
class Task;

namespace task_detail {

/// What one top-level task and every task it awaits share: the cancellation flag and the way to
/// end the wait that is pending now. Cancel may come from any thread; the rest runs on the main
/// queue.
class Context {
public:
    /// Sets the flag and, when a wait is pending, queues its end on the main queue.
    void cancel();
    [[nodiscard]] bool is_cancelled() const noexcept { return cancelled_.load(); }

    /// Registers how to end the pending wait; it runs once, on the main queue, if cancel comes.
    /// Returns false (registering nothing) when the context is already cancelled.
    bool set_canceller(dispatch::Work canceller);
    /// The wait ended: forgets its canceller.
    void clear_canceller();

private:
    std::atomic<bool> cancelled_{false};
    std::mutex mutex_;
    dispatch::Work canceller_;
};

struct PromiseBase {
    std::shared_ptr<Context> context;
    /// The child's parent: the coroutine awaiting it, resumed (inline) when it ends.
    std::coroutine_handle<> continuation;
    /// Called when a started task ends, for the task awaiting it.
    dispatch::Work on_done;
    /// Owners: the `Task` object and, once started as a top-level task, the running task.
    std::atomic<int> references{1};
    bool started = false;
    bool done = false;
    std::exception_ptr failure;

    /// Drops one owner; the last one destroys the frame.
    void release(std::coroutine_handle<> self) noexcept {
        if (references.fetch_sub(1) == 1) self.destroy();
    }
};

template <class T>
struct Promise;

template <class P>
struct FinalAwaiter {
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<P> self) noexcept {
        P& p = self.promise();
        p.done = true;
        const std::coroutine_handle<> next = std::exchange(p.continuation, nullptr);
        if (dispatch::Work done = std::exchange(p.on_done, nullptr)) done();
        // A started task holds its own reference until it ends; it may be the last one.
        if (p.started) p.release(self);
        return next ? next : std::noop_coroutine();
    }
    void await_resume() const noexcept {}
};

template <class T>
struct Promise : PromiseBase {
    std::optional<T> value;

    Task<T> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter<Promise> final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { failure = std::current_exception(); }
    template <class U>
    void return_value(U&& v) {
        value.emplace(std::forward<U>(v));
    }
};

template <>
struct Promise<void> : PromiseBase {
    Task<void> get_return_object() noexcept;
    std::suspend_always initial_suspend() const noexcept { return {}; }
    FinalAwaiter<Promise> final_suspend() const noexcept { return {}; }
    void unhandled_exception() noexcept { failure = std::current_exception(); }
    void return_void() noexcept {}
};

/// The context of the awaiting coroutine, which must be a task.
template <class P>
requires std::derived_from<P, PromiseBase> std::shared_ptr<Context> context_of(
    std::coroutine_handle<P> h) {
    return h.promise().context;
}

/// One suspension that ends either normally or by cancellation, whichever comes first, always
/// resuming on the main queue.
struct Wake {
    std::coroutine_handle<> handle;
    std::shared_ptr<Context> context;
    bool resumed = false;
    bool cancelled = false;

    /// Resumes once (main queue only); `by_cancel` tells `await_resume` to throw.
    static void resume(const std::shared_ptr<Wake>& wake, bool by_cancel);
};

}  // namespace task_detail

/// A coroutine task producing a T. It does nothing until it is awaited by another task (then it
/// runs as part of that task, sharing its cancellation) or started as a top-level task with
/// `start`. Its steps run on the main queue. A started task keeps running when its `Task`
/// object goes away; one task at a time may await it. Used on the main thread only.
template <class T>
class [[nodiscard]] Task {
public:
    using promise_type = task_detail::Promise<T>;
    using Handle = std::coroutine_handle<promise_type>;

    Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    Task& operator=(Task&& other) noexcept {
        if (this != &other) {
            reset();
            handle_ = std::exchange(other.handle_, nullptr);
        }
        return *this;
    }
    Task(const Task&) = delete;
    Task& operator=(const Task&) = delete;
    ~Task() { reset(); }

    /// Starts the task on its own: its first step runs in a later turn of the main queue.
    /// Precondition: not started or awaited before.
    void start() {
        promise_type& p = handle_.promise();
        dispatch::require(!p.started && !p.continuation, "a task was started twice");
        p.started = true;
        // A task cancelled before it started keeps that context and stops at its first wait.
        if (!p.context) p.context = std::make_shared<task_detail::Context>();
        p.references.fetch_add(1);
        dispatch::main_queue().async([h = handle_] { h.resume(); });
    }

    /// Asks the task to stop (cooperatively). Nothing once it has ended.
    void cancel() {
        promise_type& p = handle_.promise();
        if (p.done) return;
        if (!p.context) p.context = std::make_shared<task_detail::Context>();
        p.context->cancel();
    }

    [[nodiscard]] bool is_cancelled() const noexcept {
        const auto& context = handle_.promise().context;
        return context && context->is_cancelled();
    }

    [[nodiscard]] bool is_done() const noexcept { return handle_.promise().done; }

    /// The result of an ended task: its value, or its error rethrown. Precondition: `is_done`.
    decltype(auto) get() const {
        promise_type& p = handle_.promise();
        dispatch::require(p.done, "the result of a running task was asked for");
        if (p.failure) std::rethrow_exception(p.failure);
        if constexpr (!std::is_void_v<T>) return static_cast<const T&>(*p.value);
    }

    /// Awaiting a task that was not started runs it now as part of the awaiting task; awaiting
    /// a started one waits for its end. Either way the awaiting task's cancellation reaches it.
    auto operator co_await() & noexcept { return Awaiter{handle_, nullptr}; }
    auto operator co_await() && noexcept { return Awaiter{handle_, nullptr}; }

private:
    friend struct task_detail::Promise<T>;
    explicit Task(Handle handle) noexcept : handle_(handle) {}

    void reset() noexcept {
        if (!handle_) return;
        const Handle handle = std::exchange(handle_, nullptr);
        handle.promise().release(handle);
    }

    struct Awaiter {
        Handle child;
        std::shared_ptr<task_detail::Wake> wake;

        bool await_ready() const noexcept { return child.promise().done; }

        template <class P>
        std::coroutine_handle<> await_suspend(std::coroutine_handle<P> parent) {
            promise_type& c = child.promise();
            std::shared_ptr<task_detail::Context> context = task_detail::context_of(parent);
            if (!c.started) {
                // A child: it runs now, on this task's context, and resumes us when it ends.
                if (!c.context) c.context = std::move(context);
                c.continuation = parent;
                return child;
            }
            // A started task runs on its own; cancelling us cancels it and ends our wait.
            wake = std::make_shared<task_detail::Wake>(parent, context);
            const bool registered = context->set_canceller([wake = wake, child = child] {
                child.promise().on_done = nullptr;
                child.promise().context->cancel();
                task_detail::Wake::resume(wake, true);
            });
            if (!registered) {
                c.context->cancel();
                wake->cancelled = true;
                return parent;
            }
            c.on_done = [wake = wake] {
                dispatch::main_queue().async([wake] { task_detail::Wake::resume(wake, false); });
            };
            return std::noop_coroutine();
        }

        decltype(auto) await_resume() {
            if (wake && wake->cancelled) throw CancellationError();
            promise_type& c = child.promise();
            if (c.failure) std::rethrow_exception(c.failure);
            if constexpr (!std::is_void_v<T>) return std::move(*c.value);
        }
    };

    Handle handle_;
};

// ---- awaitables ----

/// Suspends the calling task for `duration` on `clock`, then resumes it on the main queue.
/// Throws `CancellationError` at once when the task is cancelled before or during the sleep.
struct sleep_for {
    explicit sleep_for(dispatch::Uptime::duration duration,
                       dispatch::TimerClock& clock = dispatch::system_timer_clock())
        : duration(duration), clock(clock) {}

    dispatch::Uptime::duration duration;
    dispatch::TimerClock& clock;
    std::shared_ptr<task_detail::Wake> wake;

    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        return suspend(h, task_detail::context_of(h));
    }
    void await_resume() const {
        if (wake->cancelled) throw CancellationError();
    }

private:
    bool suspend(std::coroutine_handle<> h, std::shared_ptr<task_detail::Context> context);
};

/// Throws `CancellationError` when the calling task has been cancelled (never suspends).
struct check_cancellation {
    bool await_ready() const noexcept { return false; }
    template <class P>
    bool await_suspend(std::coroutine_handle<P> h) {
        cancelled = task_detail::context_of(h)->is_cancelled();
        return false;
    }
    void await_resume() const {
        if (cancelled) throw CancellationError();
    }
    bool cancelled = false;
};

/// Runs `work` on `queue` and resumes the calling task on the main queue with its result (or
/// its exception). The hop is not cut short by cancellation: the work's outcome is always the
/// task's to see.
template <class F>
auto on_queue(dispatch::Queue& queue, F work);

// ---- implementation ----

namespace task_detail {

template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
    return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
    return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}

/// The outcome of work run on another queue, handed back to the main queue.
template <class R>
struct Hop {
    std::optional<std::conditional_t<std::is_void_v<R>, std::monostate, R>> value;
    std::exception_ptr failure;
};

}  // namespace task_detail

template <class F>
auto on_queue(dispatch::Queue& queue, F work) {
    using R = std::invoke_result_t<F&>;
    struct Awaiter {
        dispatch::Queue& queue;
        F work;
        std::shared_ptr<task_detail::Hop<R>> hop = std::make_shared<task_detail::Hop<R>>();

        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> h) {
            queue.async([hop = hop, work = std::move(work), h]() mutable {
                try {
                    if constexpr (std::is_void_v<R>) {
                        work();
                        hop->value.emplace();
                    } else {
                        hop->value.emplace(work());
                    }
                } catch (...) {
                    hop->failure = std::current_exception();
                }
                dispatch::main_queue().async([h] { h.resume(); });
            });
        }
        R await_resume() {
            if (hop->failure) std::rethrow_exception(hop->failure);
            if constexpr (!std::is_void_v<R>) return std::move(*hop->value);
        }
    };
    return Awaiter{queue, std::move(work)};
}

}  // namespace ombrix
