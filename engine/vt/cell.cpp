/*
 * Implements the out-of-line parts of terminal cells: the storage of combining marks, the side
 * records that cells share, and the built-in colours. A cell points to a reference-counted record
 * only when its word cannot hold everything, and a record may serve several cells, so changes go
 * through make_private, which copies a shared one first. Records are reused at two levels:
 * RecordPool keeps whole reset records, while CellExtras' operator new and delete keep raw blocks
 * in a list per thread. A record must be unshared and reset before it enters the pool, because
 * take hands it out as if new.
 */
#include "engine/vt/cell.h"

#include "engine/common/utf8.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

namespace ombrix::cell {

void fail_invariant(const char* text) noexcept {
    std::fputs(text, stderr);
    std::fputc('\n', stderr);
    std::abort();
}

// --- Combining ---------------------------------------------------------------------------------

std::uint32_t* Combining::heap() const noexcept {
    // The pointer is stored across two 32-bit slots, so it is moved with memcpy rather than read
    // through a cast, which would break the aliasing rules.
    std::uint32_t* block = nullptr;
    std::memcpy(&block, &slots_[2], sizeof block);
    return block;
}

void Combining::set_heap(std::uint32_t* block) noexcept {
    std::memcpy(&slots_[2], &block, sizeof block);
}

void Combining::free_heap() noexcept {
    if (is_heap()) {
        delete[] heap();
        slots_[0] = TagEmpty;
        count_ = 0;
    }
}

Combining::Combining(const Combining& other) {
    std::memcpy(slots_, other.slots_, sizeof slots_);
    count_ = other.count_;
    if (other.is_heap()) {
        // The slots copied above still hold the other object's pointer, which set_heap replaces.
        // If this allocation throws, no destructor runs for the half-built object, so the other's
        // block is not freed.
        auto* block = new std::uint32_t[Capacity];
        std::memcpy(block, other.heap(), Capacity * sizeof(std::uint32_t));
        set_heap(block);
    }
}

Combining::Combining(Combining&& other) noexcept {
    std::memcpy(slots_, other.slots_, sizeof slots_);
    count_ = other.count_;
    // Marking the source empty hands over the heap block; otherwise both destructors would free
    // it.
    other.slots_[0] = TagEmpty;
    other.count_ = 0;
}

Combining& Combining::operator=(const Combining& other) {
    if (this != &other) {
        // All allocation happens in the temporary, so if it throws, this object keeps its old
        // marks.
        Combining copy(other);
        *this = std::move(copy);
    }
    return *this;
}

Combining& Combining::operator=(Combining&& other) noexcept {
    if (this != &other) {
        free_heap();
        std::memcpy(slots_, other.slots_, sizeof slots_);
        count_ = other.count_;
        other.slots_[0] = TagEmpty;
        other.count_ = 0;
    }
    return *this;
}

void Combining::clear() noexcept {
    free_heap();
    slots_[0] = TagEmpty;
    count_ = 0;
}

void Combining::push(std::uint32_t codepoint) {
    if (empty()) {
        slots_[0] = codepoint;
        count_ = 1;
        return;
    }
    if (!is_heap()) {
        if (count_ < InlineCapacity) {
            slots_[count_++] = codepoint;
            return;
        }
        // The ninth mark moves the list to the heap: eight are copied, the new one goes to index 8
        // and the count becomes 9. The copy must come before the tag and pointer are stored, since
        // those overwrite slots 0, 2 and 3. Allocating first leaves the marks intact if it throws.
        auto* block = new std::uint32_t[Capacity]{};
        std::memcpy(block, slots_, InlineCapacity * sizeof(std::uint32_t));
        block[InlineCapacity] = codepoint;
        slots_[0] = TagHeap;
        set_heap(block);
        count_ = InlineCapacity + 1;
        return;
    }
    if (count_ >= Capacity) {
        fail_invariant("a cell holds at most 16 combining marks");
    }
    heap()[count_++] = codepoint;
}

std::span<const std::uint32_t> Combining::as_slice() const noexcept {
    if (empty()) {
        return {};
    }
    if (is_heap()) {
        return {heap(), count_};
    }
    return {slots_, count_};
}

// --- CellExtras allocation ---------------------------------------------------------------------

namespace {

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
// Reusing blocks here would hide accesses to freed records from AddressSanitizer, so under it each
// block goes through the general allocator.
#define OMBRIX_RECORD_BLOCKS_OFF 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define OMBRIX_RECORD_BLOCKS_OFF 1
#endif

#if !defined(OMBRIX_RECORD_BLOCKS_OFF)
// The blocks of freed records on one thread, as a list through their first bytes. Plain data, so
// that a record freed while the thread's other objects are destroyed still finds it: the guard
// below empties it when the thread ends and from then on blocks go straight back.
struct FreeBlock {
    FreeBlock* next;
};
struct RecordBlocks {
    static constexpr std::size_t Capacity = 512;
    FreeBlock* head = nullptr;
    std::uint32_t count = 0;
    bool registered = false;
    bool closed = false;
};
constinit thread_local RecordBlocks record_blocks;

struct RecordBlocksGuard {
    RecordBlocksGuard() noexcept { record_blocks.registered = true; }
    ~RecordBlocksGuard() {
        // Set before the list is drained, so that records freed later in the thread's shutdown are
        // not added to a list that nobody empties again.
        record_blocks.closed = true;
        while (FreeBlock* b = record_blocks.head) {
            record_blocks.head = b->next;
            ::operator delete(b);
        }
        record_blocks.count = 0;
    }
};

void register_record_blocks() {
    // The guard is constructed on the thread's first pass through here, and its destructor is what
    // runs at thread end.
    thread_local RecordBlocksGuard guard;
    (void)guard;
}
#endif

}  // namespace

void* CellExtras::operator new(std::size_t size) {
#if !defined(OMBRIX_RECORD_BLOCKS_OFF)
    // The size test keeps a larger derived type from getting a block too small for it. The link is
    // read before the block is returned, because the new record overwrites it.
    if (FreeBlock* b = record_blocks.head; b != nullptr && size == sizeof(CellExtras)) {
        record_blocks.head = b->next;
        --record_blocks.count;
        return b;
    }
#endif
    return ::operator new(size);
}

void CellExtras::operator delete(void* block, [[maybe_unused]] std::size_t size) noexcept {
#if !defined(OMBRIX_RECORD_BLOCKS_OFF)
    RecordBlocks& blocks = record_blocks;
    if (size == sizeof(CellExtras) && !blocks.closed && blocks.count < RecordBlocks::Capacity) {
        // Registration waits until a block is actually kept, so threads that free no records need
        // no cleanup. A block joins the list of the thread that frees it, whichever thread
        // allocated it.
        if (!blocks.registered) register_record_blocks();
        auto* b = static_cast<FreeBlock*>(block);
        b->next = blocks.head;
        blocks.head = b;
        ++blocks.count;
        return;
    }
#endif
    ::operator delete(block);
}

// --- Cell --------------------------------------------------------------------------------------

Cell Cell::blank_rgb(Color bg) {
    auto record = common::Ref<CellExtras>::make();
    // A reset record has an absent foreground, which means it has no full style. Style{} makes the
    // foreground the default one, so the background set next takes effect.
    record->full_style = Style{};
    record->full_style.bg = bg;
    return Cell{std::move(record), word::blank_on(word::IndexExtras), 32};
}

Cell Cell::spacer_with_record(const Cell& wide) {
    // Clearing the width bits is enough to make a spacer, as that class is 0. The caller has
    // checked that `wide` has a record.
    Cell out{nullptr, wide.style & ~(word::WidthMask | word::Written), 32};
    if (wide.extras->combining.empty()) {
        out.extras = wide.extras;
        return out;
    }
    // Marks stay with the first column. A new record is made only if a style or link must be
    // carried over; a record with marks alone leaves the spacer without one.
    if (wide.extras->has_full_style() || wide.extras->link) {
        auto record = common::Ref<CellExtras>::make();
        record->full_style = wide.extras->full_style;
        record->link = wide.extras->link;
        out.extras = std::move(record);
    }
    return out;
}

bool Cell::occupied_slow() const noexcept {
    // A record alone does not make a cell occupied: one in reset shape on a default word falls
    // through to the style test and gives false. A blank on a direct background gives true.
    if (!extras->combining.empty() || extras->link) {
        return true;
    }
    const Style s = effective_style();
    return s.fg != Color::default_fg() || s.bg != Color::default_bg() || s.attrs != 0 ||
           s.underline != 0 || !s.underline_color.is_absent();
}

void append_utf8(std::string& out, std::uint32_t c) {
    // Surrogates such as 0xD800 and values above 0x10FFFF have no valid UTF-8 form and are
    // replaced.
    const bool scalar = c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
    utf8::append(out, scalar ? c : 0xFFFD);
}

void Cell::append_text(std::string& out) const {
    if (is_spacer()) {
        return;
    }
    append_utf8(out, codepoint);
    if (extras) {
        for (std::uint32_t mark : extras->combining.as_slice()) {
            append_utf8(out, mark);
        }
    }
}

std::string Cell::text() const {
    std::string out;
    append_text(out);
    return out;
}

std::vector<std::uint32_t> Cell::combining() const {
    if (!extras) {
        return {};
    }
    const auto marks = extras->combining.as_slice();
    return {marks.begin(), marks.end()};
}

CellExtras& Cell::make_private(RecordPool& pool) {
    if (!extras) {
        extras = pool.take();
        return *extras;
    }
    if (extras.unique()) {
        return *extras;
    }
    // The fresh record is filled before `extras` is reassigned, since the old one is the source.
    // Other cells that share the old record keep it unchanged.
    common::Ref<CellExtras> copy = pool.take();
    copy->combining = extras->combining;
    copy->full_style = extras->full_style;
    copy->link = extras->link;
    extras = std::move(copy);
    return *extras;
}

bool Cell::push_combining_from(std::uint32_t mark, RecordPool& pool) {
    // Tested before make_private, so a refused mark causes no copy and Combining::push never
    // reaches its abort.
    if (extras && extras->combining.len() >= Combining::Capacity) {
        return false;
    }
    make_private(pool).combining.push(mark);
    return true;
}

// --- RecordPool --------------------------------------------------------------------------------

common::Ref<CellExtras> RecordPool::pop() {
    if (records_.empty()) {
        return nullptr;
    }
    common::Ref<CellExtras> record = std::move(records_.back());
    records_.pop_back();
    if (!record.unique()) {
        fail_invariant("pooled records are unshared");
    }
    return record;
}

common::Ref<CellExtras> RecordPool::take() {
    if (auto record = pop()) {
        return record;
    }
    return common::Ref<CellExtras>::make();
}

void RecordPool::keep_all(std::span<Cell> cells) {
    for (Cell& c : cells) {
        if (!c.extras) {
            continue;
        }
        // If a wide cell and its spacer are the only holders of a record, the first visit finds it
        // shared and lets go, and the second finds it unshared and pools it. Style words are not
        // touched: one with IndexExtras would now decode as palette index 255, so such cells need
        // rewriting.
        common::Ref<CellExtras> record = std::move(c.extras);
        if (records_.size() < Capacity && record.unique()) {
            record->reset();
            records_.push_back(std::move(record));
        }
    }
}

// --- Palette -----------------------------------------------------------------------------------

namespace {
constexpr std::array<std::uint32_t, 16> BaseColors = {
    0x161A21, 0xED646D, 0x8FCA8D, 0xE5C07B, 0x7AA2F7, 0xBB9AF7, 0x7DCFFF, 0xCBD5E1,
    0x535D6F, 0xFF7B84, 0xA9E29D, 0xFFDA91, 0x97B7FF, 0xD3B1FF, 0x9DE9FF, 0xF1F5F9,
};

/// The 256 built-in colours: the 16 base colours, the 6x6x6 cube and the 24 greys, worked out
/// at compile time (the snapshot builder resolves the whole table for every snapshot).
constexpr std::array<std::uint32_t, 256> builtin_table() {
    std::array<std::uint32_t, 256> table{};
    for (std::uint32_t index = 0; index < 256; ++index) {
        if (index < 16) {
            table[index] = BaseColors[index];
        } else if (index <= 231) {
            // Index 208 gives n = 192, so the levels are 5, 2 and 0, and the colour is 0xFF8700.
            // Steps above 0 run from 95 to 255 in forties.
            const std::uint32_t n = index - 16u;
            auto level = [](std::uint32_t v) { return v == 0 ? 0u : 55u + 40u * v; };
            table[index] = level(n / 36) << 16 | level((n / 6) % 6) << 8 | level(n % 6);
        } else {
            // Runs from 8 at index 232 to 238 at index 255, so the ramp contains neither pure
            // black nor pure white.
            const std::uint32_t grey = 8u + 10u * (index - 232u);
            table[index] = grey << 16 | grey << 8 | grey;
        }
    }
    return table;
}
constexpr std::array<std::uint32_t, 256> BuiltinColors = builtin_table();
}  // namespace

std::uint32_t Palette::builtin(std::uint8_t index) noexcept {
    return BuiltinColors[index];
}

std::uint32_t Palette::cursor_color() const noexcept {
    // The fallback is resolved through the palette, so an override or theme value for the
    // foreground also recolours a cursor that has no entry of its own.
    return lookup(Cursor, resolve(Color::default_fg()));
}

}  // namespace ombrix::cell
