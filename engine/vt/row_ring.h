#pragma once
// The double-ended queue that holds a screen's rows and its scrollback: one ring of slots that
// allocates only when it grows, so a line feed moves each row it touches once and allocates
// nothing. It offers the part of std::deque's interface the screens use.
//
//   slots_:  [ 4 | 5 | . | . | 0 | 1 | 2 | 3 ]      element i lives in slot
//                          head_ ^                     (head_ + i) & (capacity_ - 1)
//
// Only the slots of elements hold objects: what leaves the ring is destroyed at once. Growing
// moves every element (references into the ring then dangle); nothing else moves any but the
// elements an insert or erase shifts. Slots come in powers of two, at least 8.

#include <cstddef>
#include <cstring>
#include <iterator>
#include <memory>
#include <type_traits>
#include <utility>

namespace ombrix::screen {

/// Whether a T may change address by copying its bytes, the old copy then being forgotten
/// rather than destroyed: true of types that refer to nothing inside themselves. A type opts in
/// by specializing this.
template <class T>
struct Relocatable : std::is_trivially_copyable<T> {};

template <class T>
class RowRing {
    template <bool Const>
    class Iter {
    public:
        using iterator_category = std::random_access_iterator_tag;
        using value_type = T;
        using difference_type = std::ptrdiff_t;
        using pointer = std::conditional_t<Const, const T*, T*>;
        using reference = std::conditional_t<Const, const T&, T&>;
        using Ring = std::conditional_t<Const, const RowRing, RowRing>;

        Iter() = default;
        Iter(Ring* ring, std::size_t index) : ring_(ring), index_(index) {}
        operator Iter<true>() const { return {ring_, index_}; }

        reference operator*() const { return (*ring_)[index_]; }
        pointer operator->() const { return &(*ring_)[index_]; }
        reference operator[](difference_type n) const { return *(*this + n); }
        Iter& operator++() {
            ++index_;
            return *this;
        }
        Iter operator++(int) {
            Iter old = *this;
            ++index_;
            return old;
        }
        Iter& operator--() {
            --index_;
            return *this;
        }
        Iter operator--(int) {
            Iter old = *this;
            --index_;
            return old;
        }
        Iter& operator+=(difference_type n) {
            index_ = static_cast<std::size_t>(static_cast<difference_type>(index_) + n);
            return *this;
        }
        Iter& operator-=(difference_type n) { return *this += -n; }
        friend Iter operator+(Iter it, difference_type n) { return it += n; }
        friend Iter operator+(difference_type n, Iter it) { return it += n; }
        friend Iter operator-(Iter it, difference_type n) { return it -= n; }
        friend difference_type operator-(const Iter& a, const Iter& b) {
            return static_cast<difference_type>(a.index_) - static_cast<difference_type>(b.index_);
        }
        friend bool operator==(const Iter& a, const Iter& b) { return a.index_ == b.index_; }
        friend auto operator<=>(const Iter& a, const Iter& b) { return a.index_ <=> b.index_; }

        std::size_t index() const { return index_; }

    private:
        Ring* ring_ = nullptr;
        std::size_t index_ = 0;
    };

public:
    using value_type = T;
    using size_type = std::size_t;
    using iterator = Iter<false>;
    using const_iterator = Iter<true>;

    RowRing() = default;
    RowRing(const RowRing& other) { *this = other; }
    RowRing(RowRing&& other) noexcept { swap(other); }
    RowRing& operator=(const RowRing& other) {
        if (this == &other) return *this;
        clear();
        reserve(other.size_);
        for (const T& value : other) std::construct_at(slot(size_++), value);
        return *this;
    }
    RowRing& operator=(RowRing&& other) noexcept {
        RowRing moved(std::move(other));
        swap(moved);
        return *this;
    }
    ~RowRing() {
        clear();
        std::allocator<T>().deallocate(slots_, capacity_);
    }

    [[nodiscard]] std::size_t size() const noexcept { return size_; }
    [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

    T& operator[](std::size_t i) noexcept { return *slot(i); }
    const T& operator[](std::size_t i) const noexcept { return *slot(i); }
    T& front() noexcept { return (*this)[0]; }
    const T& front() const noexcept { return (*this)[0]; }
    T& back() noexcept { return (*this)[size_ - 1]; }
    const T& back() const noexcept { return (*this)[size_ - 1]; }

    iterator begin() noexcept { return {this, 0}; }
    iterator end() noexcept { return {this, size_}; }
    const_iterator begin() const noexcept { return {this, 0}; }
    const_iterator end() const noexcept { return {this, size_}; }

    void push_back(T&& value) {
        if (size_ == capacity_) reserve(size_ + 1);
        std::construct_at(slot(size_), std::move(value));
        ++size_;
    }
    /// Appends a default-constructed value and returns it.
    T& emplace_back() {
        if (size_ == capacity_) reserve(size_ + 1);
        std::construct_at(slot(size_));
        return (*this)[size_++];
    }
    /// Moves the first element to the end of `to`, as `to.push_back(std::move(front()))` and
    /// `pop_front()` would; a relocatable one moves as its bytes.
    void move_front_to_back(RowRing& to) {
        if (to.size_ == to.capacity_) to.reserve(to.size_ + 1);
        T* from = slot(0);
        T* at = to.slot(to.size_);
        if constexpr (Relocatable<T>::value) {
            relocate(from, at);
        } else {
            std::construct_at(at, std::move(*from));
            std::destroy_at(from);
        }
        ++to.size_;
        head_ = (head_ + 1) & (capacity_ - 1);
        --size_;
    }
    void pop_front() {
        std::destroy_at(slot(0));
        head_ = (head_ + 1) & (capacity_ - 1);
        --size_;
    }
    void pop_back() {
        std::destroy_at(slot(size_ - 1));
        --size_;
    }
    void clear() noexcept {
        for (std::size_t i = 0; i < size_; ++i) std::destroy_at(slot(i));
        head_ = 0;
        size_ = 0;
    }

    /// Inserts before `at`, moving the shorter side by one; returns the inserted element.
    iterator insert(const_iterator at, T&& value) {
        const std::size_t index = at.index();
        if (index == size_) {
            push_back(std::move(value));
            return {this, index};
        }
        if (size_ == capacity_) reserve(size_ + 1);
        if (index == 0) {
            head_ = (head_ + capacity_ - 1) & (capacity_ - 1);
            std::construct_at(slot(0), std::move(value));
            ++size_;
            return {this, 0};
        }
        if constexpr (Relocatable<T>::value) {
            // The elements on the shorter side move as their bytes, leaving `index` raw.
            if (index < size_ / 2) {
                head_ = (head_ + capacity_ - 1) & (capacity_ - 1);
                shift_towards_front(1, index + 1);
            } else {
                shift_towards_back(index, size_);
            }
            ++size_;
            std::construct_at(slot(index), std::move(value));
            return {this, index};
        }
        if (index < size_ / 2) {
            // A new first slot; the elements before `index` each move one slot towards it.
            head_ = (head_ + capacity_ - 1) & (capacity_ - 1);
            ++size_;
            std::construct_at(slot(0), std::move(*slot(1)));
            for (std::size_t i = 1; i < index; ++i) *slot(i) = std::move(*slot(i + 1));
        } else {
            std::construct_at(slot(size_), std::move(*slot(size_ - 1)));
            ++size_;
            for (std::size_t i = size_ - 2; i > index; --i) *slot(i) = std::move(*slot(i - 1));
        }
        *slot(index) = std::move(value);
        return {this, index};
    }
    /// Removes the element at `at`, moving the shorter side by one; returns the one after it.
    iterator erase(const_iterator at) {
        const std::size_t index = at.index();
        if constexpr (Relocatable<T>::value) {
            std::destroy_at(slot(index));
            if (index < size_ / 2) {
                shift_towards_back(0, index);
                head_ = (head_ + 1) & (capacity_ - 1);
            } else {
                shift_towards_front(index + 1, size_);
            }
            --size_;
            return {this, index};
        }
        if (index < size_ / 2) {
            for (std::size_t i = index; i > 0; --i) *slot(i) = std::move(*slot(i - 1));
            pop_front();
        } else {
            for (std::size_t i = index; i + 1 < size_; ++i) *slot(i) = std::move(*slot(i + 1));
            pop_back();
        }
        return {this, index};
    }

    /// Makes room for `wanted` elements, so that growing to that many moves nothing.
    void reserve(std::size_t wanted) {
        if (wanted <= capacity_) return;
        std::size_t capacity = capacity_ == 0 ? 8 : capacity_;
        while (capacity < wanted) capacity *= 2;
        T* bigger = std::allocator<T>().allocate(capacity);
        for (std::size_t i = 0; i < size_; ++i) {
            std::construct_at(bigger + i, std::move(*slot(i)));
            std::destroy_at(slot(i));
        }
        std::allocator<T>().deallocate(slots_, capacity_);
        slots_ = bigger;
        capacity_ = capacity;
        head_ = 0;
    }

private:
    T* slot(std::size_t i) const noexcept { return slots_ + ((head_ + i) & (capacity_ - 1)); }

    /// Moves a relocatable element's bytes from `from` to the raw slot `to`, leaving `from` raw.
    static void relocate(T* from, T* to) noexcept {
        std::memcpy(static_cast<void*>(to), static_cast<const void*>(from), sizeof(T));
    }
    /// Relocates the elements at [first, last) one slot towards the back; slot `last` is raw.
    /// The ring's fields are read once: the byte copies could otherwise alias them.
    void shift_towards_back(std::size_t first, std::size_t last) noexcept {
        T* const base = slots_;
        const std::size_t mask = capacity_ - 1;
        const std::size_t head = head_;
        for (std::size_t i = last; i > first; --i)
            relocate(base + ((head + i - 1) & mask), base + ((head + i) & mask));
    }
    /// Relocates the elements at [first, last) one slot towards the front; slot `first - 1`
    /// is raw.
    void shift_towards_front(std::size_t first, std::size_t last) noexcept {
        T* const base = slots_;
        const std::size_t mask = capacity_ - 1;
        const std::size_t head = head_;
        for (std::size_t i = first; i < last; ++i)
            relocate(base + ((head + i) & mask), base + ((head + i - 1) & mask));
    }

    void swap(RowRing& other) noexcept {
        std::swap(slots_, other.slots_);
        std::swap(capacity_, other.capacity_);
        std::swap(head_, other.head_);
        std::swap(size_, other.size_);
    }

    T* slots_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace ombrix::screen
