// Intrusive, atomically counted shared ownership: one pointer wide, so a cell that shares a side
// record stays 16 bytes. What the record holds is its owner's business.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <utility>

namespace ombrix::common {

/// Base of every intrusively counted type. The count starts at 0; `Ref` owns the increments.
class RefCounted {
public:
    RefCounted() noexcept = default;
    /// A copy is a new object: it starts unshared, whatever the original's count was.
    RefCounted(const RefCounted&) noexcept {}
    RefCounted& operator=(const RefCounted&) noexcept { return *this; }

    /// Number of `Ref`s that point at this object (a snapshot; exact on the owning thread).
    [[nodiscard]] std::uint64_t ref_count() const noexcept {
        return refs_.load(std::memory_order_acquire);
    }

protected:
    ~RefCounted() = default;

private:
    template <class T>
    friend class Ref;
    mutable std::atomic<std::uint64_t> refs_{0};
};

/// A shared reference to a `T` derived from `RefCounted`; null or one owning count.
template <class T>
class Ref {
public:
    constexpr Ref() noexcept = default;
    constexpr Ref(std::nullptr_t) noexcept {}
    /// Takes a new count on `object` (which may be null).
    explicit Ref(T* object) noexcept : ptr_(object) { retain(); }
    Ref(const Ref& other) noexcept : ptr_(other.ptr_) { retain(); }
    Ref(Ref&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    ~Ref() { release(); }

    Ref& operator=(const Ref& other) noexcept {
        if (ptr_ != other.ptr_) {
            other.retain();
            release();
            ptr_ = other.ptr_;
        }
        return *this;
    }
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            release();
            ptr_ = std::exchange(other.ptr_, nullptr);
        }
        return *this;
    }
    Ref& operator=(std::nullptr_t) noexcept {
        reset();
        return *this;
    }

    /// Allocates a `T` and returns its first reference. No other thread can see the object
    /// yet, so its count is set rather than incremented.
    template <class... Args>
    [[nodiscard]] static Ref make(Args&&... args) {
        Ref r;
        r.ptr_ = new T(std::forward<Args>(args)...);
        r.ptr_->refs_.store(1, std::memory_order_relaxed);
        return r;
    }

    /// Drops this reference (freeing the object when it was the last one).
    void reset() noexcept {
        release();
        ptr_ = nullptr;
    }

    [[nodiscard]] T* get() const noexcept { return ptr_; }
    T* operator->() const noexcept { return ptr_; }
    T& operator*() const noexcept { return *ptr_; }
    explicit operator bool() const noexcept { return ptr_ != nullptr; }
    /// True when this is the only reference, so the object may be changed in place.
    [[nodiscard]] bool unique() const noexcept {
        return ptr_ != nullptr && ptr_->refs_.load(std::memory_order_acquire) == 1;
    }

    friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.ptr_ == b.ptr_; }
    friend bool operator==(const Ref& a, std::nullptr_t) noexcept { return a.ptr_ == nullptr; }

private:
    void retain() const noexcept {
        if (ptr_ != nullptr) {
            ptr_->refs_.fetch_add(1, std::memory_order_relaxed);
        }
    }
    void release() noexcept {
        if (ptr_ != nullptr && ptr_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            delete ptr_;
        }
    }

    T* ptr_ = nullptr;
};

}  // namespace ombrix::common
