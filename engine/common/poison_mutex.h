// A mutex around a value that remembers when an exception escaped while it was held, so that
// later users can tell the value may be half-changed (and choose to heal or refuse it).
#pragma once

#include <exception>
#include <mutex>
#include <utility>

namespace ombrix::common {

/// Thread-safe. The guard gives access to the value; an exception that leaves a guard's scope
/// poisons the mutex until `clear_poison`.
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
        mutex_.lock();
        return Guard(*this);
    }

    [[nodiscard]] bool is_poisoned() {
        std::lock_guard lock(mutex_);
        return poisoned_;
    }

private:
    std::mutex mutex_;
    T value_;
    bool poisoned_ = false;
};

}  // namespace ombrix::common
