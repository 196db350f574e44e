// Work queues: labelled serial queues and a concurrent global queue on one shared thread pool,
// the process's main queue (an interface the program binds: the app to its Qt loop), and a loop
// queue that a thread runs by hand (programs without Qt, tests). Timers, groups and read sources
// build on these.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace ombrix::dispatch {

/// One unit of work.
using Work = std::move_only_function<void()>;

/// Anything that runs work items. Work that throws is logged as a fault and dropped; it never
/// stops the queue.
class Queue {
public:
    virtual ~Queue() = default;

    /// Queues `work`; it runs after every item queued here before it. Safe from any thread.
    virtual void async(Work work) = 0;

    /// True on a thread that is running this queue's work at this moment.
    [[nodiscard]] virtual bool is_current() const = 0;
};

/// A labelled serial queue: items run one at a time, in the order they were queued, on threads
/// of the shared pool. Any thread may queue. The destructor waits for the items already queued
/// (so they never outlive what they point at); it must not run on the queue itself.
class SerialQueue final : public Queue {
public:
    explicit SerialQueue(std::string label);
    ~SerialQueue() override;
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    /// The label given at creation ("com.vantor.ombrix.agent-events").
    [[nodiscard]] const std::string& label() const noexcept;

    void async(Work work) override;
    [[nodiscard]] bool is_current() const override;

    /// The queue's items and flags, shared with the pool while it drains (implementation).
    struct State;

private:
    std::shared_ptr<State> state_;
};

/// The concurrent global queue: items start in order but run side by side on the shared pool.
/// The pool grows on demand (up to 64 threads), so an item that blocks does not hold up others.
[[nodiscard]] Queue& global_queue();

/// The main queue: the queue the program bound with `set_main_queue`. Precondition: one is
/// bound (the app binds its Qt loop before it starts work; tests bind a `LoopQueue`).
[[nodiscard]] Queue& main_queue();

/// True while a main queue is bound.
[[nodiscard]] bool has_main_queue() noexcept;

/// Binds `queue` as the main queue (nullptr unbinds) and returns the one bound before. The queue
/// must outlive its binding. Bind before other threads post to the main queue.
Queue* set_main_queue(Queue* queue) noexcept;

/// Binds a main queue for its lifetime and restores the one before (tests, `main()`).
class MainQueueBinding {
public:
    explicit MainQueueBinding(Queue& queue) noexcept : previous_(set_main_queue(&queue)) {}
    ~MainQueueBinding() { set_main_queue(previous_); }
    MainQueueBinding(const MainQueueBinding&) = delete;
    MainQueueBinding& operator=(const MainQueueBinding&) = delete;

private:
    Queue* previous_;
};

/// A FIFO queue whose items run on the thread that calls `run_pending` or `run_until`: the main
/// queue of a program without Qt, and of tests. Any thread may queue.
class LoopQueue final : public Queue {
public:
    void async(Work work) override;
    /// True while `run_pending` or `run_until` runs on the calling thread.
    [[nodiscard]] bool is_current() const override;

    /// Runs items until none is queued, including those queued meanwhile; returns how many ran.
    std::size_t run_pending();

    /// Runs items as they arrive until `done()` holds (checked before waiting and after each
    /// item) or no item has arrived for `idle_limit`; returns whether `done()` held. The limit
    /// only guards a test against a hang: success never waits for it.
    bool run_until(const std::function<bool()>& done,
                   std::chrono::milliseconds idle_limit = std::chrono::seconds(30));

    /// Number of items queued and not yet run.
    [[nodiscard]] std::size_t pending() const;

private:
    std::optional<Work> take();
    void run_one(Work& work);

    mutable std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<Work> items_;
};

/// Counts work in flight; `notify` queues work for the moment the count is back at zero (the
/// end of several concurrent shutdowns). Safe from any thread; it must outlive its enters and
/// leaves.
class Group {
public:
    /// One more piece of work in flight.
    void enter();
    /// One piece finished. Precondition: more enters than leaves so far.
    void leave();
    /// Queues `work` on `queue` when the count next reaches zero, at once when it is zero now.
    void notify(Queue& queue, Work work);

private:
    std::mutex mutex_;
    std::size_t count_ = 0;
    std::vector<std::pair<Queue*, Work>> waiting_;
};

/// Runs `work` on `queue` and waits for it, returning its result or rethrowing its exception.
/// Precondition: the caller is not running on `queue` (that would wait for ever).
template <class F>
std::invoke_result_t<F&> sync(Queue& queue, F&& work);

/// Runs one work item as every queue does: names a failure in the log instead of letting an
/// exception leave the queue's thread.
void run_guarded(Work& work, std::string_view queue_label) noexcept;

/// Stops the process with `message` when `condition` is false (a queue precondition broken).
void require(bool condition, const char* message) noexcept;

// ---- implementation ----

template <class F>
std::invoke_result_t<F&> sync(Queue& queue, F&& work) {
    using R = std::invoke_result_t<F&>;
    require(!queue.is_current(), "dispatch::sync called on the queue it waits for");
    std::mutex mutex;
    std::condition_variable finished;
    bool done = false;
    std::exception_ptr failure;
    std::optional<std::conditional_t<std::is_void_v<R>, int, R>> result;
    queue.async([&] {
        try {
            if constexpr (std::is_void_v<R>) {
                work();
            } else {
                result.emplace(work());
            }
        } catch (...) {
            failure = std::current_exception();
        }
        std::lock_guard lock(mutex);
        done = true;
        finished.notify_one();
    });
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return done; });
    if (failure) std::rethrow_exception(failure);
    if constexpr (!std::is_void_v<R>) return std::move(*result);
}

}  // namespace ombrix::dispatch
