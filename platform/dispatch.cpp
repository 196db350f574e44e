#include "platform/dispatch.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <thread>

#include "platform/log.h"
#include "platform/thread.h"

namespace ombrix::dispatch {

namespace {

/// The queue whose item the calling thread runs, for `is_current`.
thread_local const void* current_queue = nullptr;

class CurrentQueue {
public:
    explicit CurrentQueue(const void* queue) noexcept : previous_(current_queue) {
        current_queue = queue;
    }
    ~CurrentQueue() { current_queue = previous_; }
    CurrentQueue(const CurrentQueue&) = delete;
    CurrentQueue& operator=(const CurrentQueue&) = delete;

private:
    const void* previous_;
};

/// The threads every serial queue and the global queue run on. Threads start when work arrives
/// and no idle thread is left for it, up to `max_threads`, and then wait for more work for the life
/// of the process. The pool is never destroyed, so a thread still waiting at exit touches live
/// memory.
///
/// One thread at a time is woken for queued work: the woken one, once it runs, takes an item and
/// wakes the next when more are waiting. A burst of short items (every pane's backup poll at
/// the same tick) then wakes a thread or two instead of one per item, while items that take long
/// still spread over as many threads as there are items.
class Pool {
public:
    static constexpr std::size_t max_threads = 64;

    static Pool& shared() {
        static Pool* pool = new Pool;
        return *pool;
    }

    void submit(Work work) {
        std::unique_lock lock(mutex_);
        items_.push_back(std::move(work));
        if (!waking_) wakeOne(lock);
    }

private:
    /// Wakes an idle thread, or starts one, for the queued items; called with the lock held.
    void wakeOne(std::unique_lock<std::mutex>& lock) {
        if (idle_ > 0) {
            waking_ = true;
            available_.notify_one();
            return;
        }
        if (threads_ >= max_threads) return;
        ++threads_;
        waking_ = true;
        lock.unlock();
        std::thread([this] { serve(); }).detach();
        lock.lock();
    }

    void serve() {
        thread::set_current_name("ombrix-dispatch");
        std::unique_lock lock(mutex_);
        // A new thread was started as the woken one.
        waking_ = false;
        for (;;) {
            while (items_.empty()) {
                ++idle_;
                available_.wait(lock);
                --idle_;
                // Whichever thread comes out of the wait stands for the one that was woken.
                waking_ = false;
            }
            Work work = std::move(items_.front());
            items_.pop_front();
            if (!items_.empty() && !waking_) wakeOne(lock);
            lock.unlock();
            work();
            work = nullptr;
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable available_;
    std::deque<Work> items_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    /// A thread has been woken or started for the queued items and has not run yet.
    bool waking_ = false;
};

class GlobalQueue final : public Queue {
public:
    void async(Work work) override {
        Pool::shared().submit([this, work = std::move(work)]() mutable {
            CurrentQueue current(this);
            run_guarded(work, "global");
        });
    }
    bool is_current() const override { return current_queue == this; }
};

std::atomic<Queue*> bound_main_queue{nullptr};

}  // namespace

void require(bool condition, const char* message) noexcept {
    if (condition) return;
    std::fprintf(stderr, "ombrix: %s\n", message);
    std::abort();
}

void run_guarded(Work& work, std::string_view queue_label) noexcept {
    try {
        work();
    } catch (const std::exception& e) {
        log::fault("dispatch",
                   std::string("work on ") + std::string(queue_label) + " failed: " + e.what());
    } catch (...) {
        log::fault("dispatch", std::string("work on ") + std::string(queue_label) +
                                   " failed with an unknown exception");
    }
}

// ---- SerialQueue ----

struct SerialQueue::State {
    std::string label;
    std::mutex mutex;
    std::condition_variable drained;
    std::deque<Work> items;
    /// A drain of this queue is on the pool (queued or running).
    bool scheduled = false;
};

namespace {

/// Runs a serial queue's items until none is left. Holding `state` keeps it alive while the
/// items run, whatever the owner does meanwhile.
void drain(const std::shared_ptr<SerialQueue::State>& state) {
    CurrentQueue current(state.get());
    std::unique_lock lock(state->mutex);
    while (!state->items.empty()) {
        Work work = std::move(state->items.front());
        state->items.pop_front();
        lock.unlock();
        run_guarded(work, state->label);
        work = nullptr;
        lock.lock();
    }
    state->scheduled = false;
    state->drained.notify_all();
}

}  // namespace

SerialQueue::SerialQueue(std::string label) : state_(std::make_shared<State>()) {
    state_->label = std::move(label);
}

SerialQueue::~SerialQueue() {
    require(!is_current(), "a serial queue was destroyed by its own work");
    std::unique_lock lock(state_->mutex);
    state_->drained.wait(lock, [&] { return !state_->scheduled; });
}

const std::string& SerialQueue::label() const noexcept {
    return state_->label;
}

void SerialQueue::async(Work work) {
    std::unique_lock lock(state_->mutex);
    state_->items.push_back(std::move(work));
    if (state_->scheduled) return;
    state_->scheduled = true;
    lock.unlock();
    Pool::shared().submit([state = state_] { drain(state); });
}

bool SerialQueue::is_current() const {
    return current_queue == state_.get();
}

// ---- global and main queues ----

Queue& global_queue() {
    static GlobalQueue* queue = new GlobalQueue;
    return *queue;
}

Queue& main_queue() {
    Queue* queue = bound_main_queue.load(std::memory_order_acquire);
    require(queue != nullptr, "no main queue is bound");
    return *queue;
}

bool has_main_queue() noexcept {
    return bound_main_queue.load(std::memory_order_acquire) != nullptr;
}

Queue* set_main_queue(Queue* queue) noexcept {
    return bound_main_queue.exchange(queue, std::memory_order_acq_rel);
}

// ---- Group ----

void Group::enter() {
    std::lock_guard lock(mutex_);
    ++count_;
}

void Group::leave() {
    std::vector<std::pair<Queue*, Work>> ready;
    {
        std::lock_guard lock(mutex_);
        require(count_ > 0, "dispatch::Group left more often than entered");
        if (--count_ > 0) return;
        ready.swap(waiting_);
    }
    for (auto& [queue, work] : ready) queue->async(std::move(work));
}

void Group::notify(Queue& queue, Work work) {
    {
        std::lock_guard lock(mutex_);
        if (count_ > 0) {
            waiting_.emplace_back(&queue, std::move(work));
            return;
        }
    }
    queue.async(std::move(work));
}

// ---- LoopQueue ----

void LoopQueue::async(Work work) {
    {
        std::lock_guard lock(mutex_);
        items_.push_back(std::move(work));
    }
    arrived_.notify_all();
}

bool LoopQueue::is_current() const {
    return current_queue == this;
}

std::optional<Work> LoopQueue::take() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    Work work = std::move(items_.front());
    items_.pop_front();
    return work;
}

void LoopQueue::run_one(Work& work) {
    CurrentQueue current(this);
    run_guarded(work, "main");
}

std::size_t LoopQueue::run_pending() {
    std::size_t ran = 0;
    while (std::optional<Work> work = take()) {
        run_one(*work);
        ++ran;
    }
    return ran;
}

bool LoopQueue::run_until(const std::function<bool()>& done, std::chrono::milliseconds idle_limit) {
    for (;;) {
        if (done()) return true;
        {
            std::unique_lock lock(mutex_);
            if (!arrived_.wait_for(lock, idle_limit, [&] { return !items_.empty(); })) {
                lock.unlock();
                return done();
            }
        }
        if (std::optional<Work> work = take()) run_one(*work);
    }
}

std::size_t LoopQueue::pending() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace ombrix::dispatch
