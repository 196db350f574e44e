// A mutex around a value that remembers when an exception escaped while it was held, so that
// later users can tell the value may be half-changed (and choose to heal or refuse it).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace ombrix::common {

/// Thread-safe. The guard gives access to the value; an exception that leaves a guard's scope
/// poisons the mutex until `clear_poison`. The mutex counts the threads waiting for it, so that
/// a holder that comes back for it at once can let them in first.
template <typename T>
class PoisonMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              exceptions_(other.exceptions_),
              was_poisoned_(other.was_poisoned_) {}
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        Guard& operator=(Guard&&) = delete;
        ~Guard() {
            if (!owner_) return;
            if (std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
            owner_->mutex_.unlock();
        }

        T& operator*() const noexcept { return owner_->value_; }
        T* operator->() const noexcept { return &owner_->value_; }
        /// The mutex was poisoned when this guard took it.
        bool was_poisoned() const noexcept { return was_poisoned_; }
        /// Marks the mutex poisoned now (a failure caught while holding it).
        void poison() noexcept { owner_->poisoned_ = true; }
        /// Heals the mutex while holding it.
        void clear_poison() noexcept { owner_->poisoned_ = false; }

    private:
        friend class PoisonMutex;
        explicit Guard(PoisonMutex& owner)
            : owner_(&owner),
              exceptions_(std::uncaught_exceptions()),
              was_poisoned_(owner.poisoned_) {}
        PoisonMutex* owner_;
        int exceptions_;
        bool was_poisoned_;
    };

    template <typename... Args>
    explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

    /// Takes the mutex; the guard says whether it was poisoned.
    [[nodiscard]] Guard lock() {
        waiting_.fetch_add(1);
        mutex_.lock();
        waiting_.fetch_sub(1);
        taken_.fetch_add(1);
        return Guard(*this);
    }

    /// Another thread is waiting in `lock`.
    [[nodiscard]] bool has_waiters() const noexcept { return waiting_.load() > 0; }

    /// For a thread that takes the mutex again and again (a worker between slices of work),
    /// called without holding it: lets a thread that waits take the mutex first, giving up after
    /// `limit`. A plain mutex hands itself straight back to the thread that just released it,
    /// so a waiter could otherwise wait through many slices.
    void let_waiters_in(std::chrono::microseconds limit) const {
        if (!has_waiters()) return;
        const std::uint64_t taken = taken_.load();
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (has_waiters() && taken_.load() == taken &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }

    [[nodiscard]] bool is_poisoned() {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    std::atomic<std::uint32_t> waiting_{0};
    std::atomic<std::uint64_t> taken_{0};
    T value_;
    bool poisoned_ = false;
};

}  // namespace ombrix::common
