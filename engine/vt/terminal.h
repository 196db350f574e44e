#pragma once
// The terminal state machine: takes the parser's items and turns them into screen state and
// events (replies, title, bell, clipboard, scroll reports). It owns both screens, the parser,
// the pen, the modes and the synchronized-output queue; its owner drains the events.
//
// Threads: owned by one session model and called only under its lock; nothing here is safe to
// call from two threads at once.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/vt/cell.h"
#include "engine/vt/parser.h"
#include "engine/vt/screen.h"

namespace ombrix::terminal {

using cell::Cell;
using cell::CellExtras;
using cell::Color;
using cell::Link;
using cell::Palette;
using cell::Style;
using screen::Row;
using screen::Screen;

/// Bytes to write back to the program.
struct Reply {
    std::string bytes;
    friend bool operator==(const Reply&, const Reply&) = default;
};
/// The new window title.
struct Title {
    std::string text;
    friend bool operator==(const Title&, const Title&) = default;
};
/// BEL as a control function.
struct Bell {
    friend bool operator==(const Bell&, const Bell&) = default;
};
/// Text the program asks to place on the clipboard.
struct Clipboard {
    std::string text;
    friend bool operator==(const Clipboard&, const Clipboard&) = default;
};
/// Rows [top, bottom) of the active screen moved by `count` (positive = content up).
struct Scrolled {
    std::uint64_t top = 0;
    std::uint64_t bottom = 0;
    /// The active screen's scrollback length afterwards.
    std::uint64_t history_len = 0;
    std::int32_t count = 0;
    bool alternate = false;
    /// Rows leaving the top went into the scrollback.
    bool into_history = false;
    friend bool operator==(const Scrolled&, const Scrolled&) = default;
};
/// A resize performed by the owner (the terminal never reports it itself).
struct Resized {
    /// Where each old line position of the primary screen went.
    std::vector<screen::LineMapEntry> map;
    std::uint64_t old_scrollback_len = 0;
    std::uint64_t new_scrollback_len = 0;
    std::uint64_t rows = 0;
    /// Rows by which the alternate screen's content moved up.
    std::int64_t alternate_shift = 0;
    friend bool operator==(const Resized&, const Resized&) = default;
};
/// ED 2, reported before the screen is blanked.
struct ScreenCleared {
    std::uint64_t rows = 0;
    bool alternate = false;
    friend bool operator==(const ScreenCleared&, const ScreenCleared&) = default;
};
/// ED 3.
struct ScrollbackCleared {
    friend bool operator==(const ScrollbackCleared&, const ScrollbackCleared&) = default;
};
/// The alternate screen was entered (true) or left (false).
struct AltScreen {
    bool active = false;
    friend bool operator==(const AltScreen&, const AltScreen&) = default;
};
/// RIS; followed by a `Title` with empty text.
struct Reset {
    friend bool operator==(const Reset&, const Reset&) = default;
};
/// An OSC the terminal does not handle: the whole payload, code included.
struct Osc {
    std::string bytes;
    friend bool operator==(const Osc&, const Osc&) = default;
};
/// An APC payload.
struct Apc {
    std::string bytes;
    friend bool operator==(const Apc&, const Apc&) = default;
};
/// A DCS payload other than DECRQSS.
struct Dcs {
    std::string bytes;
    friend bool operator==(const Dcs&, const Dcs&) = default;
};

/// One notice for the owner, in the order the causes occurred.
using Event = std::variant<Reply, Title, Bell, Clipboard, Scrolled, Resized, ScreenCleared,
                           ScrollbackCleared, AltScreen, Reset, Osc, Apc, Dcs>;
/// Where a step pushes its events; the terminal never reads it back.
using EventSink = std::vector<Event>;

/// The mode flags, each at its initial value; the numbers that CSI h/l and DECRQM give them are
/// in the mode table (terminal_csi.cpp).
struct Modes {
    bool alternate_active = false;
    bool cursor_visible = true;
    bool cursor_blink = true;
    bool app_cursor = false;
    bool app_keypad = false;
    bool bracketed_paste = false;
    bool focus_reporting = false;
    bool mouse_click = false;
    bool mouse_drag = false;
    bool mouse_motion = false;
    bool mouse_sgr = false;
    bool mouse_utf8 = false;
    bool origin = false;
    bool insert = false;
    bool newline = false;
    bool reverse_video = false;
    bool autowrap = true;
    bool meta_sends_escape = true;
    bool alternate_scroll = true;
    friend bool operator==(const Modes&, const Modes&) = default;
};

/// Cursor-related state kept per screen by DECSC and restored by DECRC.
struct SavedState {
    std::optional<std::uint64_t> single_shift;
    Style pen;
    std::uint64_t gl = 0;
    std::array<bool, 4> charsets{};
    bool origin = false;
    bool autowrap = true;
};

/// (row, column) of a cell of the active screen.
struct CellPos {
    std::uint64_t row = 0;
    std::uint64_t col = 0;
    friend bool operator==(const CellPos&, const CellPos&) = default;
};

/// What a printed cell stores for the current pen and link: the shared record (or none) and the
/// style word without width class and written bit.
struct CellTemplate {
    common::Ref<CellExtras> record;
    std::uint32_t word = 0;
};

/// A pen packed into two words that compare equal exactly when the pens do.
struct StyleKey {
    /// Foreground and background.
    std::uint64_t colours = 0;
    /// Underline colour, attributes, underline style; 0 only in an unused cache slot.
    std::uint64_t rest = 0;
    friend bool operator==(const StyleKey&, const StyleKey&) = default;
};

/// One slot of the pen-to-cell cache.
struct StyleCache {
    StyleKey key;
    common::Ref<Link> link;
    CellTemplate value;
    bool empty() const { return key.rest == 0; }
};

/// A queued text run: bytes [start, end) of the queue's text buffer.
struct DeferredText {
    bool ascii = false;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
};
/// A queued copy of a control sequence.
struct DeferredCsi {
    parser::Csi csi;
};
/// A queued C0 control byte.
struct DeferredControl {
    std::uint8_t byte = 0;
};
/// Any other queued parser action.
struct DeferredAction {
    parser::Action action;
};

/// One queued piece of output while synchronized output is on.
struct Deferred {
    using Text = DeferredText;
    using Csi = DeferredCsi;
    using Control = DeferredControl;
    using Action = DeferredAction;
    std::variant<Text, Csi, Control, Action> item;
};

/// The synchronized-output queue.
struct SyncQueue {
    std::vector<Deferred> items;
    std::string text;
    std::vector<parser::Csi> spare_csi;
    /// Estimated size; the queue is flushed as soon as it passes `cost_limit`.
    std::uint64_t cost = 0;
};

inline constexpr std::uint64_t sync_cost_limit = 0x1FFFFF;
inline constexpr std::uint64_t sync_timeout_ms = 150;

/// How `write_ascii_cells` stores: through the cache, or streamed past it (then the owner fences
/// before another thread reads them; cells not 32-byte aligned are stored through the cache).
enum class CellStores { Cached, Streamed };

/// Stores one narrow cell per byte of printable ASCII `text` with the style word `word` and no
/// record. The cells must hold no record (their record pointer is overwritten, not released).
void write_ascii_cells(Cell* cells, std::string_view text, std::uint32_t word,
                       CellStores stores = CellStores::Cached);

namespace detail {
/// `write_ascii_cells` as it runs on processors without AVX2, for tests on those with it.
void write_ascii_cells_sse2(Cell* cells, std::string_view text, std::uint32_t word,
                            CellStores stores);
}  // namespace detail

/// The colour a program names: "#rgb", "#rrggbb" or "rgb:r/g/b" with 1..4 hex digits each.
[[nodiscard]] std::optional<std::uint32_t> parse_color(std::string_view text);

/// The terminal. Not copyable; movable.
class Terminal {
public:
    /// Refuses sizes outside 1..4096 x 1..4096 with at most 0x100000 cells with "terminal
    /// dimensions exceed resource limits". The primary screen keeps at most 100000 lines.
    [[nodiscard]] static std::expected<Terminal, std::string> create(std::uint64_t cols,
                                                                     std::uint64_t rows,
                                                                     std::uint64_t scrollback);

    Terminal(Terminal&&) noexcept;
    Terminal& operator=(Terminal&&) noexcept;
    Terminal(const Terminal&) = delete;
    Terminal& operator=(const Terminal&) = delete;
    ~Terminal();

    /// Runs the parser over one slice of output (the owner cuts output into slices of at most
    /// 1024 bytes) and applies every item. `now_ms` is the owner's clock.
    void feed(std::string_view slice, std::uint64_t now_ms, EventSink& sink);

    /// Applies one parser item; `slice` is the input slice being parsed.
    void handle(parser::ParserOutput& item, std::uint64_t now_ms, EventSink& sink,
                std::string_view slice);
    /// Applies (or queues, while synchronized output is on) one owned action.
    void dispatch(parser::Action&& action, std::uint64_t now_ms, EventSink& sink);

    /// Ends synchronized output and applies what was queued.
    void flush_sync(EventSink& sink);

    void save_cursor();
    void restore_cursor();
    /// Moves the cursor to (row, col), 0-based, relative to the region with origin mode on.
    void go_to(std::uint64_t row, std::uint64_t col);
    /// The DECRQM state of a mode: set, reset, or none when the mode is unknown.
    [[nodiscard]] std::optional<bool> mode(std::uint16_t number, bool ansi) const;

    /// Prints a run of printable text (valid UTF-8 without controls).
    void print_text(std::string_view text, bool ascii, EventSink& sink);
    /// Prints one code point.
    void print_with_verdict(char32_t c, EventSink& sink);

    // What the owner reads.
    [[nodiscard]] const Screen& primary() const { return primary_; }
    [[nodiscard]] const Screen& alternate() const { return alternate_; }
    [[nodiscard]] Screen& primary() { return primary_; }
    [[nodiscard]] Screen& alternate() { return alternate_; }
    [[nodiscard]] const Screen& active() const {
        return modes_.alternate_active ? alternate_ : primary_;
    }
    [[nodiscard]] const Modes& modes() const { return modes_; }
    [[nodiscard]] Palette& palette() { return palette_; }
    [[nodiscard]] const Palette& palette() const { return palette_; }
    [[nodiscard]] bool sync_active() const { return sync_active_; }
    [[nodiscard]] std::uint64_t sync_deadline_ms() const { return sync_deadline_ms_; }
    [[nodiscard]] const std::string& title() const { return title_; }
    [[nodiscard]] std::uint8_t cursor_style() const { return cursor_style_; }
    [[nodiscard]] std::uint8_t keyboard_flags() const { return active().keyboard_flags; }
    [[nodiscard]] const Style& pen() const { return pen_; }
    [[nodiscard]] const Link* link() const { return link_.get(); }
    [[nodiscard]] std::optional<CellPos> last_print_pos() const { return last_print_pos_; }
    /// The last printed character (for REP); none is 0xFFFFFFFF.
    [[nodiscard]] std::uint32_t last_char() const { return last_char_; }
    [[nodiscard]] const std::array<bool, 4>& charsets() const { return charsets_; }
    [[nodiscard]] std::uint64_t gl() const { return gl_; }
    [[nodiscard]] const SyncQueue& sync_queue() const { return sync_queue_; }

    /// Pixel size of one cell for the window reports (at least 1 each).
    void set_cell_pixels(std::uint32_t width, std::uint32_t height);
    /// The owner's resize invalidates where the last character went.
    void clear_last_print_pos() { last_print_pos_.reset(); }

    /// The pen and link as cell content (cached in four slots). The reference stays valid
    /// until the pen or the link changes.
    [[nodiscard]] const CellTemplate& style_template();
    /// The SGR text of the pen, as DECRQSS reports it.
    [[nodiscard]] std::string sgr_report() const;

    /// Uses the byte-at-a-time parser and no printing fast paths (for differential tests).
    void use_slow_paths();

private:
    class Feeder;
    Terminal(std::uint64_t cols, std::uint64_t rows, std::uint64_t scrollback);

    Screen& screen() { return modes_.alternate_active ? alternate_ : primary_; }
    std::size_t saved_index() const { return modes_.alternate_active ? 1 : 0; }

    // Routing.
    [[gnu::noinline]] void handle_other(parser::ParserOutput& item, std::uint64_t now_ms,
                                        EventSink& sink, std::string_view slice);
    void apply_action(parser::Action& action, EventSink& sink);
    void apply_csi(const parser::Csi& csi, EventSink& sink);
    void line_text(std::string_view text, EventSink& sink);
    bool line_fast_path(std::string_view text, EventSink& sink);
    bool sync_closes_later(std::string_view slice, std::size_t position);
    void start_sync(std::uint64_t now_ms);

    // C0 controls, ESC sequences and the operations they share.
    void control(std::uint8_t byte, EventSink& sink);
    void esc(const parser::Esc& esc, EventSink& sink);
    void tab(std::uint64_t n, bool backward);
    void vertical(std::uint64_t n, bool up, bool to_column_0);
    /// Moves down a line: LF, VT, FF, IND, NEL and autowrap.
    void line_feed(EventSink& sink);
    void reverse_index(EventSink& sink);
    std::int32_t scroll_rows(std::uint64_t top, std::uint64_t bottom, std::int32_t count,
                             bool allow_history, EventSink& sink);
    void erase_display(std::uint16_t mode, EventSink& sink);
    void erase(std::uint64_t row, std::uint64_t from, std::uint64_t to);
    void erase_rows(std::uint64_t from, std::uint64_t to);
    void edit_chars(std::uint64_t row, std::uint64_t col, std::uint64_t n, bool insert,
                    bool erase_only);
    void clear_wide(std::uint64_t row, std::uint64_t col, Color bg, std::uint32_t width_class);
    void clear_wide_at(std::uint64_t row, std::uint64_t col, Color bg);
    void reset(EventSink& sink);
    void screen_alignment();

    // CSI sequences and modes.
    void csi_other(const parser::Csi& csi, EventSink& sink);
    void csi_private(const parser::Csi& csi, EventSink& sink);
    void csi_intermediate(const parser::Csi& csi, EventSink& sink);
    void keyboard(const parser::Csi& csi, EventSink& sink);
    void set_mode(std::uint16_t number, bool ansi, bool on, EventSink& sink);
    void mode_action(std::uint16_t number, bool on, EventSink& sink);
    void switch_alternate(std::uint16_t mode, bool on, EventSink& sink);
    void window_ops(const parser::Csi& csi, EventSink& sink);
    void cursor_report(bool dec, EventSink& sink);
    void soft_reset();
    static void note_unknown(const parser::Csi& c);

    // SGR.
    void sgr(const std::vector<parser::ParamGroup>& params);
    void sgr(const parser::Sgr& params);

    // Control strings.
    void control_string(const parser::String& s, EventSink& sink);
    void osc(std::string_view data, bool st, EventSink& sink);
    void decrqss(std::string_view request, EventSink& sink);
    void color_reply(std::uint16_t code, Color colour, bool with_index, std::uint16_t index,
                     std::string_view terminator, EventSink& sink);
    void osc_palette(std::string_view rest, std::string_view terminator, EventSink& sink);
    void osc_dynamic(std::uint16_t code, std::string_view rest, std::string_view terminator,
                     EventSink& sink);
    void osc_reset_palette(std::string_view rest);
    void osc_hyperlink(std::string_view rest);
    void osc_clipboard(std::string_view rest, std::string_view terminator, EventSink& sink);
    void set_title(std::string_view rest, EventSink& sink);

    // Printing.
    std::size_t write_run(std::string_view text, bool ascii, const CellTemplate& t,
                          EventSink& sink);
    /// Writes text from `column` up to the first character that needs the one-code-point path
    /// (a repair, a wrap); marks attach in place. Returns the bytes consumed.
    std::size_t write_text_cells(std::string_view text, std::uint64_t row, std::uint64_t column,
                                 std::uint64_t cols, const CellTemplate& t);
    void push_mark(char32_t c);
    /// Appends `mark` to the cell at `col` (see `attach_mark`) and notes the change in the row.
    void add_mark(Row& row, std::uint64_t col, char32_t mark, cell::RecordPool& pool);
    /// Appends `mark` to `cell`, sharing the record of every cell that gained the same mark on
    /// the same record (or on none). False, and nothing changed, when the cell's marks are full.
    /// The row's bookkeeping is the caller's.
    bool attach_mark(Cell& cell, char32_t mark, cell::RecordPool& pool);

    // Synchronized output.
    void defer_text(std::string_view bytes, bool ascii, EventSink& sink);
    void defer_control(std::uint8_t byte, EventSink& sink);
    void defer_csi(const parser::Csi& csi, EventSink& sink);
    void defer_action(parser::Action&& action, EventSink& sink);

    Screen primary_;
    Screen alternate_;
    parser::Parser parser_;

    std::array<SavedState, 2> saved_state_{};
    std::optional<std::uint64_t> single_shift_;
    std::uint64_t gl_ = 0;
    std::array<bool, 4> charsets_{};
    std::optional<CellPos> last_print_pos_;
    std::uint32_t last_char_ = 0xFFFFFFFF;

    /// The record a mark turned `from` (null: a cell without one) into.
    struct MarkRecord {
        common::Ref<CellExtras> from;
        std::uint32_t mark = 0;
        common::Ref<CellExtras> to;
    };
    std::array<MarkRecord, 8> mark_records_{};
    std::uint64_t mark_records_next_ = 0;
    /// By a mark's low four bits, the slot it was last found in: tried before the scan.
    std::array<std::uint8_t, 16> mark_hints_{};

    Style pen_;
    std::array<StyleCache, 4> style_cache_{};
    std::uint64_t style_cache_next_ = 0;
    std::optional<std::size_t> style_slot_;
    common::Ref<Link> link_;
    std::uint32_t link_counter_ = 0;
    Palette palette_;

    std::string title_;
    std::vector<std::string> title_stack_;

    Modes modes_;
    std::uint8_t cursor_style_ = 0;

    bool sync_active_ = false;
    std::uint64_t sync_deadline_ms_ = 0;
    SyncQueue sync_queue_;
    // Look-ahead of the synchronized-output toggle: where the last closing sequence of the
    // current slice starts, found once per slice.
    const char* lookahead_slice_ = nullptr;
    std::size_t lookahead_size_ = 0;
    std::optional<std::size_t> lookahead_close_;

    std::uint32_t cell_width_px_ = 8;
    std::uint32_t cell_height_px_ = 16;
    bool slow_paths_ = false;
};

}  // namespace ombrix::terminal
