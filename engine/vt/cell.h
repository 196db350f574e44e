// The cell vocabulary: the 16-byte `Cell`, its packed style word, the shared `CellExtras` side
// record with combining marks, direct colours and hyperlinks, the record pool and the palette.
// Pen-to-cell conversion (SGR) and printing rules live in the terminal.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <vector>

#include "engine/common/refcount.h"

namespace ombrix::cell {

/// Stops the process on a broken internal invariant. No input reaches it.
[[noreturn]] void fail_invariant(const char* text) noexcept;

/// A colour: kind in bits 0-7 of the 32-bit form, payload in bits 8-31.
struct Color {
    enum Kind : std::uint8_t {
        DefaultFg = 0,
        DefaultBg = 1,
        Indexed = 2,
        Rgb = 3,
        /// In an optional-colour slot (underline colour, pending fill, absent full style).
        Absent = 255,
    };

    std::uint8_t kind = DefaultFg;
    /// Kind 2: payload[0] is the palette index. Kind 3: red, green, blue.
    std::array<std::uint8_t, 3> payload{};

    [[nodiscard]] static constexpr Color default_fg() noexcept { return {DefaultFg, {}}; }
    [[nodiscard]] static constexpr Color default_bg() noexcept { return {DefaultBg, {}}; }
    [[nodiscard]] static constexpr Color absent() noexcept { return {Absent, {}}; }
    [[nodiscard]] static constexpr Color indexed(std::uint8_t index) noexcept {
        return {Indexed, {index, 0, 0}};
    }
    [[nodiscard]] static constexpr Color rgb(std::uint8_t r, std::uint8_t g,
                                             std::uint8_t b) noexcept {
        return {Rgb, {r, g, b}};
    }
    /// From 0xRRGGBB (the top byte is ignored).
    [[nodiscard]] static constexpr Color from_rgb24(std::uint32_t rgb) noexcept {
        return Color::rgb(static_cast<std::uint8_t>(rgb >> 16), static_cast<std::uint8_t>(rgb >> 8),
                          static_cast<std::uint8_t>(rgb));
    }
    /// The 32-bit form: kind in bits 0-7, payload bytes in 8-15, 16-23, 24-31.
    [[nodiscard]] constexpr std::uint32_t to_u32() const noexcept {
        return std::uint32_t{kind} | std::uint32_t{payload[0]} << 8 |
               std::uint32_t{payload[1]} << 16 | std::uint32_t{payload[2]} << 24;
    }
    [[nodiscard]] static constexpr Color from_u32(std::uint32_t v) noexcept {
        return {static_cast<std::uint8_t>(v),
                {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
                 static_cast<std::uint8_t>(v >> 24)}};
    }
    [[nodiscard]] constexpr bool is_rgb() const noexcept { return kind == Rgb; }
    [[nodiscard]] constexpr bool is_absent() const noexcept { return kind == Absent; }
    [[nodiscard]] constexpr std::uint8_t index() const noexcept { return payload[0]; }
    /// 0xRRGGBB of a kind-3 colour.
    [[nodiscard]] constexpr std::uint32_t rgb24() const noexcept {
        return std::uint32_t{payload[0]} << 16 | std::uint32_t{payload[1]} << 8 | payload[2];
    }

    /// Equal kinds, and for indexed and direct colours equal payloads.
    friend constexpr bool operator==(Color a, Color b) noexcept {
        if (a.kind != b.kind) {
            return false;
        }
        if (a.kind == Indexed) {
            return a.payload[0] == b.payload[0];
        }
        if (a.kind == Rgb) {
            return a.payload == b.payload;
        }
        return true;
    }
};
static_assert(sizeof(Color) == 4);

/// Attribute flags of `Style::attrs`.
namespace attr {
inline constexpr std::uint16_t Bold = 0x01;
inline constexpr std::uint16_t Italic = 0x02;
inline constexpr std::uint16_t Dim = 0x04;
inline constexpr std::uint16_t Inverse = 0x08;
inline constexpr std::uint16_t Hidden = 0x10;
inline constexpr std::uint16_t Strike = 0x20;
inline constexpr std::uint16_t Blink = 0x40;
inline constexpr std::uint16_t All = 0x7F;
}  // namespace attr

/// The full style of a cell or of the pen.
struct Style {
    Color fg = Color::default_fg();
    Color bg = Color::default_bg();
    /// Absent (kind 255): the underline uses the foreground.
    Color underline_color = Color::absent();
    /// `attr` flags; no bit above 0x40 is ever set.
    std::uint16_t attrs = 0;
    /// 0 none, 1 single, 2 double, 3..5 the further SGR 4:n styles.
    std::uint8_t underline = 0;

    friend constexpr bool operator==(const Style&, const Style&) noexcept = default;
};

/// The packed style word of a cell (bit 0 least significant).
namespace word {
inline constexpr std::uint32_t IndexMask = 0x1FF;
inline constexpr unsigned FgShift = 0;
inline constexpr unsigned BgShift = 9;
inline constexpr unsigned AttrShift = 18;
inline constexpr unsigned UnderlineShift = 25;
inline constexpr unsigned WidthShift = 28;
inline constexpr std::uint32_t IndexDefaultFg = 0x100;
inline constexpr std::uint32_t IndexDefaultBg = 0x101;
/// The colour is in the `full_style` of the cell's record.
inline constexpr std::uint32_t IndexExtras = 0x1FF;
inline constexpr std::uint32_t AttrMask = 0x7Fu << AttrShift;
inline constexpr std::uint32_t UnderlineMask = 0x7u << UnderlineShift;
inline constexpr std::uint32_t WidthMask = 0x3u << WidthShift;
/// Set on every cell printing stores (and on a cell that gains a mark); clear in blanks and
/// spacers.
inline constexpr std::uint32_t Written = 1u << 30;
/// Compact direct foreground: bits 0-23 are 0xRRGGBB, everything else default.
inline constexpr std::uint32_t CompactRgb = 1u << 31;
inline constexpr std::uint32_t RgbMask = 0xFFFFFF;

/// Width classes (bits 28-29).
inline constexpr std::uint32_t Spacer = 0;
inline constexpr std::uint32_t Narrow = 1;
inline constexpr std::uint32_t Wide = 2;

/// What a printed cell keeps of its pen's word: everything but the width class and written bit.
inline constexpr std::uint32_t PenMask = ~(WidthMask | Written);
/// Width class and written bit of a printed narrow and a printed wide cell.
inline constexpr std::uint32_t PrintedNarrow = Narrow << WidthShift | Written;
inline constexpr std::uint32_t PrintedWide = Wide << WidthShift | Written;

/// The word of a narrow blank on the palette colour with `index`, default foreground.
[[nodiscard]] constexpr std::uint32_t blank_on(std::uint32_t index) noexcept {
    return Narrow << WidthShift | index << BgShift | IndexDefaultFg << FgShift;
}
/// The word of a blank on the default background.
inline constexpr std::uint32_t DefaultBlank = blank_on(IndexDefaultBg);
static_assert(DefaultBlank == 0x10020300);

[[nodiscard]] constexpr std::uint32_t width_class(std::uint32_t w) noexcept {
    return (w >> WidthShift) & 0x3;
}
}  // namespace word

/// The combining code points of one cell: empty, up to 8 inline, or up to 16 in a heap block.
class Combining {
public:
    static constexpr std::size_t InlineCapacity = 8;
    static constexpr std::size_t Capacity = 16;

    Combining() noexcept { slots_[0] = TagEmpty; }
    Combining(const Combining& other);
    Combining(Combining&& other) noexcept;
    Combining& operator=(const Combining& other);
    Combining& operator=(Combining&& other) noexcept;
    ~Combining() { free_heap(); }

    /// Appends a mark. A seventeenth is a programming error (callers refuse it first).
    void push(std::uint32_t codepoint);
    [[nodiscard]] std::size_t len() const noexcept { return slots_[0] == TagEmpty ? 0 : count_; }
    [[nodiscard]] bool empty() const noexcept { return slots_[0] == TagEmpty; }
    [[nodiscard]] bool is_heap() const noexcept { return slots_[0] == TagHeap; }
    /// The marks in order; valid until the next change.
    [[nodiscard]] std::span<const std::uint32_t> as_slice() const noexcept;
    /// Back to empty, freeing a heap block.
    void clear() noexcept;

private:
    static constexpr std::uint32_t TagEmpty = 0x110000;
    static constexpr std::uint32_t TagHeap = 0x110002;
    void free_heap() noexcept;

    [[nodiscard]] std::uint32_t* heap() const noexcept;
    void set_heap(std::uint32_t* block) noexcept;

    // Slot 0 doubles as the tag: below 0x110000 it is the first inline mark. In the heap state
    // slots 2-3 hold the block pointer.
    alignas(8) std::uint32_t slots_[InlineCapacity];
    std::uint8_t count_ = 0;
};

/// A shared hyperlink (OSC 8).
struct Link : common::RefCounted {
    /// 1..2048 bytes of UTF-8 without control characters.
    std::string uri;
    /// Serial from the terminal's link counter, 1..0xFFFFFFFF.
    std::uint32_t id = 0;

    Link() = default;
    Link(std::string uri_, std::uint32_t id_) : uri(std::move(uri_)), id(id_) {}
};

/// The shared side record of a cell: what does not fit in 16 bytes.
struct CellExtras : common::RefCounted {
    Combining combining;
    /// Absent when `fg` is kind 255.
    Style full_style{Color::absent(), Color::default_bg(), Color::absent(), 0, 0};
    common::Ref<Link> link;

    [[nodiscard]] bool has_full_style() const noexcept { return !full_style.fg.is_absent(); }
    void clear_full_style() noexcept {
        full_style = Style{Color::absent(), Color::default_bg(), Color::absent(), 0, 0};
    }
    /// No marks, no style, no link: the only shape the pool keeps.
    [[nodiscard]] bool is_reset() const noexcept {
        return combining.empty() && !has_full_style() && !link;
    }
    /// Back to the reset shape, freeing marks and releasing the link.
    void reset() noexcept {
        combining.clear();
        clear_full_style();
        link.reset();
    }
    /// Memory cost counted against the scrollback budget: 64 bytes, 128 with a heap block of
    /// marks, plus the link's uri length + 24.
    [[nodiscard]] std::uint64_t cost() const noexcept {
        std::uint64_t c = combining.is_heap() ? 128 : 64;
        if (link) {
            c += link->uri.size() + 24;
        }
        return c;
    }

    /// Records are allocated from blocks their thread freed before (a few hundred at most)
    /// ahead of the general allocator: a row with a direct colour per cell frees a record per
    /// cell as it is blanked and allocates one per cell as it is written again.
    static void* operator new(std::size_t size);
    static void operator delete(void* block, std::size_t size) noexcept;
};

class RecordPool;

/// One character position.
struct Cell {
    /// Shared side record; null when the cell needs none.
    common::Ref<CellExtras> extras;
    /// Packed style word (see `word`).
    std::uint32_t style = word::DefaultBlank;
    /// Base character; 32 in blanks and spacers.
    std::uint32_t codepoint = 32;

    /// A blank on `bg`: narrow, unwritten, default foreground. A direct `bg` allocates a record.
    [[nodiscard]] static Cell blank(Color bg) {
        switch (bg.kind) {
        case Color::DefaultFg: return Cell{nullptr, word::blank_on(word::IndexDefaultFg), 32};
        case Color::Indexed: return Cell{nullptr, word::blank_on(bg.index()), 32};
        case Color::Rgb: return blank_rgb(bg);
        default: return Cell{nullptr, word::DefaultBlank, 32};
        }
    }
    /// The second column of `wide`: its word without width class and written bit, code point 32;
    /// shares `wide`'s record unless that record holds marks (then a copy without them).
    [[nodiscard]] static Cell spacer(const Cell& wide) {
        if (!wide.extras) {
            return Cell{nullptr, wide.style & ~(word::WidthMask | word::Written), 32};
        }
        return spacer_with_record(wide);
    }

    [[nodiscard]] std::uint32_t width_class() const noexcept { return word::width_class(style); }
    [[nodiscard]] bool is_narrow() const noexcept { return width_class() == word::Narrow; }
    [[nodiscard]] bool is_wide() const noexcept { return width_class() == word::Wide; }
    [[nodiscard]] bool is_spacer() const noexcept { return width_class() == word::Spacer; }
    [[nodiscard]] bool is_written() const noexcept { return (style & word::Written) != 0; }
    /// A narrow cell that printing never stored: the padding column of a padded row.
    [[nodiscard]] bool is_unwritten_narrow() const noexcept {
        return (style & (word::WidthMask | word::Written)) == (word::Narrow << word::WidthShift);
    }

    /// False only for a cell that shows nothing and carries nothing.
    [[nodiscard]] bool occupied() const noexcept {
        if (codepoint != 32 || !is_narrow()) {
            return true;
        }
        if (extras) {
            return occupied_slow();
        }
        if ((style & word::CompactRgb) != 0) {
            return true;
        }
        return (style & (word::AttrMask | word::UnderlineMask)) != 0 ||
               (style & word::IndexMask) != word::IndexDefaultFg ||
               ((style >> word::BgShift) & word::IndexMask) != word::IndexDefaultBg;
    }
    /// UTF-8 of the code point and its marks; empty for a spacer.
    [[nodiscard]] std::string text() const;
    /// Appends `text()` to `out`.
    void append_text(std::string& out) const;
    [[nodiscard]] std::vector<std::uint32_t> combining() const;
    [[nodiscard]] std::size_t combining_len() const noexcept {
        return extras ? extras->combining.len() : 0;
    }
    /// The cell's effective style, decoded from the record, the compact form or the word.
    /// Inline: the snapshot builder asks it of every cell, nearly all of them compact.
    [[nodiscard]] Style effective_style() const noexcept {
        if (extras && extras->has_full_style()) [[unlikely]] {
            return extras->full_style;
        }
        Style s;
        if ((style & word::CompactRgb) != 0) {
            s.fg = Color::from_rgb24(style & word::RgbMask);
            return s;
        }
        s.fg = decode_index(style & word::IndexMask);
        s.bg = decode_index((style >> word::BgShift) & word::IndexMask);
        s.attrs = static_cast<std::uint16_t>((style >> word::AttrShift) & attr::All);
        s.underline = static_cast<std::uint8_t>((style >> word::UnderlineShift) & 0x7);
        return s;
    }
    /// The cell's hyperlink, or null.
    [[nodiscard]] const Link* link() const noexcept {
        return extras ? extras->link.get() : nullptr;
    }

    /// Appends a combining mark, copying a shared record first and taking a fresh one from
    /// `pool` when the cell has none. False (nothing changed) when the cell holds 16 marks.
    /// The style word is left to the caller.
    bool push_combining_from(std::uint32_t codepoint, RecordPool& pool);
    /// Makes the cell's record private to it (copy on write), taking a record from `pool` for
    /// the copy when one is available; creates a reset record when the cell has none.
    CellExtras& make_private(RecordPool& pool);

private:
    [[nodiscard]] static constexpr Color decode_index(std::uint32_t index) noexcept {
        if (index == word::IndexDefaultFg) {
            return Color::default_fg();
        }
        if (index == word::IndexDefaultBg) {
            return Color::default_bg();
        }
        return Color::indexed(static_cast<std::uint8_t>(index & 0xFF));
    }
    [[nodiscard]] static Cell blank_rgb(Color bg);
    [[nodiscard]] static Cell spacer_with_record(const Cell& wide);
    [[nodiscard]] bool occupied_slow() const noexcept;
};
static_assert(sizeof(Cell) == 16, "a cell is 16 bytes");

/// The UTF-8 encoding of one scalar value appended to `out` (invalid values give U+FFFD).
void append_utf8(std::string& out, std::uint32_t codepoint);

/// Unshared, reset records kept for reuse, at most 16, used as a stack. Owned by a screen.
class RecordPool {
public:
    static constexpr std::size_t Capacity = 16;

    RecordPool() = default;
    /// A copy starts empty: pooled records must stay unshared.
    RecordPool(const RecordPool&) noexcept {}
    RecordPool& operator=(const RecordPool&) noexcept {
        records_.clear();
        return *this;
    }
    RecordPool(RecordPool&&) noexcept = default;
    RecordPool& operator=(RecordPool&&) noexcept = default;

    /// The most recently pooled record, or a new reset one when the pool is empty.
    [[nodiscard]] common::Ref<CellExtras> take();
    /// The most recently pooled record, or null when the pool is empty.
    [[nodiscard]] common::Ref<CellExtras> pop();
    /// Takes the records out of `cells`: each unshared one is reset and pooled while there is
    /// room; every other reference is released. Cells are visited in order.
    void keep_all(std::span<Cell> cells);
    [[nodiscard]] std::size_t size() const noexcept { return records_.size(); }
    [[nodiscard]] bool empty() const noexcept { return records_.empty(); }
    [[nodiscard]] const std::vector<common::Ref<CellExtras>>& records() const noexcept {
        return records_;
    }

private:
    std::vector<common::Ref<CellExtras>> records_;
};

/// One palette slot: set by the program or the theme, or unset.
struct PaletteEntry {
    bool set = false;
    /// 0xRRGGBB.
    std::uint32_t rgb = 0;
};

/// Colour tables: the program's overrides win over the theme, which wins over the built-ins.
struct Palette {
    static constexpr std::size_t Entries = 259;
    static constexpr std::size_t Foreground = 256;
    static constexpr std::size_t Background = 257;
    static constexpr std::size_t Cursor = 258;

    /// Set by the program (OSC colour sequences).
    std::array<PaletteEntry, Entries> overrides{};
    /// Set from the application's theme.
    std::array<PaletteEntry, Entries> theme{};
    std::uint32_t default_fg = 0xDAE2EF;
    std::uint32_t default_bg = 0x080A0D;

    /// The colour as 0xRRGGBB. Inline, and the built-in table is consulted only when neither
    /// the program nor the theme set the entry: the snapshot builder resolves every cell.
    [[nodiscard]] std::uint32_t resolve(Color color) const noexcept {
        switch (color.kind) {
        case Color::DefaultBg: return lookup(Background, default_bg);
        case Color::Indexed: {
            const std::uint8_t i = color.index();
            if (overrides[i].set) {
                return overrides[i].rgb;
            }
            if (theme[i].set) {
                return theme[i].rgb;
            }
            return builtin(i);
        }
        case Color::Rgb: return color.rgb24();
        default: return lookup(Foreground, default_fg);
        }
    }
    /// Entry 258 of the overrides, else of the theme, else the resolved default foreground.
    [[nodiscard]] std::uint32_t cursor_color() const noexcept;
    /// The built-in colour of index 0..255 (the 16 base colours, the cube and the greys).
    [[nodiscard]] static std::uint32_t builtin(std::uint8_t index) noexcept;

private:
    [[nodiscard]] std::uint32_t lookup(std::size_t entry, std::uint32_t fallback) const noexcept {
        if (overrides[entry].set) {
            return overrides[entry].rgb;
        }
        if (theme[entry].set) {
            return theme[entry].rgb;
        }
        return fallback;
    }
};

}  // namespace ombrix::cell
