#include "engine/vt/row_storage.h"

#include <cstdint>
#include <mutex>
#include <vector>

#include <sys/mman.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define OMBRIX_ROW_STORAGE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OMBRIX_ROW_STORAGE_ASAN 1
#endif
#if defined(OMBRIX_ROW_STORAGE_ASAN)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#endif

namespace ombrix::screen::row_storage {

namespace {

// A slab is one aligned mapping serving blocks of one size, its header first:
//
//   | Slab header | block | block | ... | block | never used ... |
//   ^ aligned to slab_bytes               ^ bump              ^ end
//
// so a block finds its slab by rounding its address down. Returned blocks form a list through
// their first bytes.
constexpr std::size_t slab_bytes = std::size_t{2} << 20;
constexpr std::size_t block_alignment = 64;
// Emptied slabs kept mapped for the next rows, over all block sizes; the others are unmapped.
constexpr std::size_t kept_empty_slabs = 2;

struct FreeBlock {
    FreeBlock* next;
};

struct Slab {
    Slab* prev = nullptr;
    Slab* next = nullptr;
    FreeBlock* free = nullptr;
    std::byte* bump = nullptr;
    std::byte* end = nullptr;
    std::size_t block = 0;
    std::size_t live = 0;

    [[nodiscard]] bool has_room() const noexcept {
        return free != nullptr || static_cast<std::size_t>(end - bump) >= block;
    }
};

// The slabs of one block size: those with room first, so that taking looks at the head only.
struct SizeClass {
    std::size_t block = 0;
    Slab* head = nullptr;
    Slab* tail = nullptr;

    void unlink(Slab* s) noexcept {
        (s->prev ? s->prev->next : head) = s->next;
        (s->next ? s->next->prev : tail) = s->prev;
        s->prev = s->next = nullptr;
    }
    void push_front(Slab* s) noexcept {
        s->next = head;
        (head ? head->prev : tail) = s;
        head = s;
    }
    void push_back(Slab* s) noexcept {
        s->prev = tail;
        (tail ? tail->next : head) = s;
        tail = s;
    }
};

void poison(void* p, std::size_t n) noexcept {
#if defined(OMBRIX_ROW_STORAGE_ASAN)
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

void unpoison(void* p, std::size_t n) noexcept {
#if defined(OMBRIX_ROW_STORAGE_ASAN)
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
}

// Slabs are not heap memory, so the leak checker scans them only when told to: without that, a
// record held by a cell of a live row counts as leaked. Blocks given back are poisoned, and the
// checker skips poisoned words, so a stale cell in a free block hides no leak.
void watch(void* slab) noexcept {
#if defined(OMBRIX_ROW_STORAGE_ASAN)
    __lsan_register_root_region(slab, slab_bytes);
#else
    (void)slab;
#endif
}

// The sanitizer keeps a region's poisoning after it is unmapped, so whatever the system maps at
// that address next (a new thread's stack and thread-local storage, say) would read as poisoned:
// the slab is unpoisoned before it goes back.
void unmap_slab(void* slab) noexcept {
#if defined(OMBRIX_ROW_STORAGE_ASAN)
    __lsan_unregister_root_region(slab, slab_bytes);
#endif
    unpoison(slab, slab_bytes);
    ::munmap(slab, slab_bytes);
}

constexpr std::size_t header_bytes =
    (sizeof(Slab) + block_alignment - 1) / block_alignment * block_alignment;

Slab* map_slab(std::size_t block, bool huge) {
    // Map twice the size and trim, for the alignment that lets a block find its slab (and lets
    // the kernel back the slab with one huge page).
    void* raw = ::mmap(nullptr, 2 * slab_bytes, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto at = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (at + slab_bytes - 1) & ~(slab_bytes - 1);
    if (aligned > at) ::munmap(raw, aligned - at);
    if (const std::uintptr_t tail = at + 2 * slab_bytes - (aligned + slab_bytes); tail > 0)
        ::munmap(reinterpret_cast<void*>(aligned + slab_bytes), tail);
    void* base = reinterpret_cast<void*>(aligned);
    if (huge) (void)::madvise(base, slab_bytes, MADV_HUGEPAGE);
    auto* s = new (base) Slab;
    s->block = block;
    s->bump = static_cast<std::byte*>(base) + header_bytes;
    s->end = static_cast<std::byte*>(base) + slab_bytes;
    poison(s->bump, static_cast<std::size_t>(s->end - s->bump));
    watch(base);
    return s;
}

class Pool {
public:
    void* take(std::size_t block) {
        std::lock_guard lock(mutex_);
        SizeClass& c = class_of(block);
        Slab* s = c.head;
        if (!s || !s->has_room()) {
            // The first slab of a size takes small pages: a screen at its prompt touches a few
            // of them, where a huge page would be 2 MiB resident (and zeroed) for each width in
            // use. Only a size that filled a slab, a growing scrollback, gets huge pages.
            s = map_slab(block, c.head != nullptr);
            mapped_ += slab_bytes;
            c.push_front(s);
        }
        if (s->live == 0 && s->bump != reinterpret_cast<std::byte*>(s) + header_bytes) --empty_;
        void* out = nullptr;
        if (s->free) {
            FreeBlock* f = s->free;
            unpoison(f, block);
            s->free = f->next;
            out = f;
        } else {
            out = s->bump;
            unpoison(out, block);
            s->bump += block;
        }
        ++s->live;
        if (!s->has_room() && s != c.tail) {
            c.unlink(s);
            c.push_back(s);
        }
        return out;
    }

    void give_back(void* p, std::size_t block) noexcept {
        auto* s = reinterpret_cast<Slab*>(reinterpret_cast<std::uintptr_t>(p) & ~(slab_bytes - 1));
        std::lock_guard lock(mutex_);
        SizeClass& c = class_of_known(block);
        const bool was_full = !s->has_room();
        auto* f = static_cast<FreeBlock*>(p);
        f->next = s->free;
        s->free = f;
        poison(p, block);
        --s->live;
        if (s->live == 0 && empty_ >= kept_empty_slabs) {
            c.unlink(s);
            unmap_slab(s);
            mapped_ -= slab_bytes;
            return;
        }
        if (s->live == 0) ++empty_;
        if (was_full) {
            c.unlink(s);
            c.push_front(s);
        }
    }

    std::size_t mapped() noexcept {
        std::lock_guard lock(mutex_);
        return mapped_;
    }

private:
    SizeClass& class_of(std::size_t block) {
        for (SizeClass& c : classes_)
            if (c.block == block) return c;
        classes_.push_back(SizeClass{block, nullptr, nullptr});
        return classes_.back();
    }
    // A block being returned came from a class that exists.
    SizeClass& class_of_known(std::size_t block) noexcept {
        for (SizeClass& c : classes_)
            if (c.block == block) return c;
        __builtin_unreachable();
    }

    std::mutex mutex_;
    // Few: one per row width in use; entries are never removed.
    std::vector<SizeClass> classes_;
    std::size_t mapped_ = 0;
    std::size_t empty_ = 0;
};

// Never destroyed: rows in other static objects may give their cells back at exit.
Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

bool pooled(std::size_t bytes) noexcept {
    return bytes >= smallest_block && bytes <= largest_block;
}

std::size_t block_of(std::size_t bytes) noexcept {
    return (bytes + block_alignment - 1) / block_alignment * block_alignment;
}

}  // namespace

void* take(std::size_t bytes) {
    if (!pooled(bytes)) return ::operator new(bytes);
    return pool().take(block_of(bytes));
}

void give_back(void* block, std::size_t bytes) noexcept {
    if (!block) return;
    if (!pooled(bytes)) {
        ::operator delete(block);
        return;
    }
    pool().give_back(block, block_of(bytes));
}

std::size_t mapped_bytes() noexcept {
    return pool().mapped();
}

}  // namespace ombrix::screen::row_storage
