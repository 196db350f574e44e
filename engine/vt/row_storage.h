// Cell storage for rows, carved from large mappings of one block size each, so that a growing
// scrollback does not grow the worker thread's heap (and fault it in) a page at a time.
// Thread-safe: rows are built on the worker and may be destroyed on any thread.
#pragma once

#include <cstddef>
#include <new>

namespace ombrix::screen {

namespace row_storage {

/// Smallest and largest block the slabs serve; other sizes go to `operator new`.
inline constexpr std::size_t smallest_block = 256;
inline constexpr std::size_t largest_block = 65536;

/// `bytes` of storage aligned for any cell type (at least 16 bytes); throws `std::bad_alloc`.
[[nodiscard]] void* take(std::size_t bytes);
/// Returns a block from `take(bytes)`, with the same `bytes`. A slab whose blocks are all back
/// is unmapped, except two kept for reuse (over all block sizes).
void give_back(void* block, std::size_t bytes) noexcept;

/// Bytes mapped for slabs right now (for tests and benchmarks).
[[nodiscard]] std::size_t mapped_bytes() noexcept;

}  // namespace row_storage

/// The allocator of a row's cells.
template <class T>
struct RowAllocator {
    using value_type = T;

    RowAllocator() noexcept = default;
    template <class U>
    RowAllocator(const RowAllocator<U>&) noexcept {}

    [[nodiscard]] T* allocate(std::size_t n) {
        return static_cast<T*>(row_storage::take(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { row_storage::give_back(p, n * sizeof(T)); }

    template <class U>
    friend bool operator==(const RowAllocator&, const RowAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace ombrix::screen
