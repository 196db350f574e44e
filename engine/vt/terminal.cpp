/*
 * Applies parsed terminal output to a model of two screens, a primary one with scrollback and an
 * alternate one without, and appends what the outside must know to the caller's sink. A feed runs
 * the parser, which hands each item back to the routing: text, and outside a synchronized update
 * lines and plain SGRs, take short paths, while the rest is matched by kind and applied or, during
 * such an update, deferred. Edits then work on the active screen with the pen's background as
 * fill. Rows stamp what they know about their cells, such as a blank tail, with a generation
 * number, so an edit that raises the generation must restamp what still holds.
 */
#include "engine/vt/terminal.h"

#include <emmintrin.h>
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "engine/common/saturating.h"

namespace ombrix::terminal {

namespace {

// An upper limit, not a validity check: a larger request is cut down to it when the primary screen
// is built, so asking for 500000 lines gives 100000.
constexpr std::uint64_t max_primary_scrollback = 100000;
constexpr std::string_view sync_close = "\x1b[?2026l";

static_assert(sizeof(Cell) == 16 && offsetof(Cell, style) == 8 && offsetof(Cell, codepoint) == 12,
              "the cell layout the ASCII writer stores whole");

// True when 2026 is among the parameters, not just when it stands alone: `?25;2026h` counts too.
// Callers therefore check the parameter count before treating the sequence as nothing but the
// switch.
bool is_sync_toggle(const parser::Csi& c) {
    if (c.private_marker != '?' || !c.intermediates.empty() ||
        (c.final_byte != 'h' && c.final_byte != 'l') || c.params.empty())
        return false;
    for (const auto& g : c.params)
        if (g.first() == 2026) return true;
    return false;
}

// Writes `text` as narrow cells on `word` into a row that has just left the far end of the
// scrollback. That storage was last touched thousands of lines ago, so the cells are streamed
// past the cache instead of being read in only to be overwritten; the row is next read when the
// screen is drawn.
void stream_line_cells(Cell* cells, std::string_view text, std::uint32_t word) {
    write_ascii_cells(cells, text, word, CellStores::Streamed);
}

}  // namespace

// Carries the time and sink of one feed through the parser, whose handler call passes only the
// item and its slice. It holds references to the terminal and the sink, so it must not outlive the
// call that made it.
class Terminal::Feeder : public parser::Handler {
public:
    Feeder(Terminal& t, std::uint64_t now_ms, EventSink& sink)
        : terminal_(t), now_ms_(now_ms), sink_(sink) {}
    void handle(parser::ParserOutput& item, std::string_view slice) override {
        terminal_.handle(item, now_ms_, sink_, slice);
    }

private:
    Terminal& terminal_;
    std::uint64_t now_ms_;
    EventSink& sink_;
};

// The dimensions are checked here because the constructor takes them as they come. Bad dimensions
// give an error, whereas too much scrollback is quietly reduced.
std::expected<Terminal, std::string> Terminal::create(std::uint64_t cols, std::uint64_t rows,
                                                      std::uint64_t scrollback) {
    if (!screen::dimensions_valid(cols, rows))
        return std::unexpected(std::string(screen::DimensionsError));
    return Terminal(cols, rows, scrollback);
}

Terminal::Terminal(std::uint64_t cols, std::uint64_t rows, std::uint64_t scrollback)
    : primary_(cols, rows, std::min(scrollback, max_primary_scrollback), false),
      alternate_(cols, rows, 0, true) {}

Terminal::Terminal(Terminal&&) noexcept = default;
Terminal& Terminal::operator=(Terminal&&) noexcept = default;
Terminal::~Terminal() = default;

// The parser is replaced by a new one, so a sequence it had only partly read is forgotten; switch
// before feeding anything. Only the primary screen's flag is cleared, as the line fast path works
// on no other screen.
void Terminal::use_slow_paths() {
    parser_ = parser::Parser(parser::Paths::ByteAtATime);
    primary_.plain_feeds = false;
    slow_paths_ = true;
}

void Terminal::set_cell_pixels(std::uint32_t width, std::uint32_t height) {
    cell_width_px_ = std::max<std::uint32_t>(width, 1);
    cell_height_px_ = std::max<std::uint32_t>(height, 1);
}

void Terminal::feed(std::string_view slice, std::uint64_t now_ms, EventSink& sink) {
    // The remembered search result is keyed by the slice's address and length, and a later buffer
    // may have both in common with this one yet hold other bytes. Clearing the key before and
    // after the parse keeps a result from outliving its slice.
    lookahead_slice_ = nullptr;
    Feeder feeder(*this, now_ms, sink);
    parser_.advance(slice, feeder);
    lookahead_slice_ = nullptr;
    // Rows recycled by the line fast path are written with streaming stores; order them before
    // the model lock is released to a reader on another thread.
    _mm_sfence();
}

// Finds the last close in the slice once and answers later questions about the same slice from the
// stored offset. The last one is enough, since some close lies at or after `position` exactly when
// the last does: with closes at 40 and 900, position 100 gives true and 950 gives false.
bool Terminal::sync_closes_later(std::string_view slice, std::size_t position) {
    if (lookahead_slice_ != slice.data() || lookahead_size_ != slice.size()) {
        lookahead_slice_ = slice.data();
        lookahead_size_ = slice.size();
        auto at = slice.rfind(sync_close);
        lookahead_close_ =
            at == std::string_view::npos ? std::nullopt : std::optional<std::size_t>(at);
    }
    return lookahead_close_ && *lookahead_close_ >= position;
}

void Terminal::start_sync(std::uint64_t now_ms) {
    sync_active_ = true;
    // The sum stops at the largest value, so a time near the end of the range gives a deadline far
    // ahead and not one wrapped into the past.
    sync_deadline_ms_ = common::saturating_add(now_ms, sync_timeout_ms);
}

// Text, and lines and plain SGRs outside a synchronized update, nearly every item of plain and
// styled output, are routed before anything that needs the rest of the routing's registers;
// `handle_other` routes what is left.
void Terminal::handle(parser::ParserOutput& item, std::uint64_t now_ms, EventSink& sink,
                      std::string_view slice) {
    using Kind = parser::ParserOutput::Kind;
    if (item.kind == Kind::Text) {
        print_text(item.text, item.ascii, sink);
        return;
    }
    if (!sync_active_) {
        if (item.kind == Kind::Sgr) {
            last_print_pos_.reset();
            sgr(*item.sgr);
            return;
        }
        if (item.kind == Kind::LineText) {
            line_text(item.text, sink);
            return;
        }
    }
    handle_other(item, now_ms, sink, slice);
}

void Terminal::handle_other(parser::ParserOutput& item, std::uint64_t now_ms, EventSink& sink,
                            std::string_view slice) {
    using Kind = parser::ParserOutput::Kind;
    // Each case returns except Action, which leaves the switch for the code below; a new kind must
    // return too, or it would be read through `item.action`.
    switch (item.kind) {
    case Kind::Text: print_text(item.text, item.ascii, sink); return;
    case Kind::LineText:
        // Only inside a synchronized update: the line's parts are queued one by one.
        dispatch(parser::Control{'\r'}, now_ms, sink);
        dispatch(parser::Control{'\n'}, now_ms, sink);
        print_text(item.text, true, sink);
        return;
    case Kind::CsiRef: {
        const parser::Csi& c = *item.csi;
        if (is_sync_toggle(c)) {
            // `dispatch` splits a switch that shares its sequence with other modes. It takes
            // ownership of its argument, so it gets a copy of the parser's sequence.
            if (c.params.size() > 1) {
                dispatch(parser::Csi(c), now_ms, sink);
                return;
            }
            // The early return below leaves the sync state and its deadline untouched. If an
            // update is already running, it goes on under its old deadline until the close
            // arrives.
            if (c.final_byte == 'h') {
                // An update that closes later in this same slice is already whole: applying
                // it directly shows the same result without queueing it.
                if (item.position && sync_closes_later(slice, *item.position)) return;
                start_sync(now_ms);
                return;
            }
            flush_sync(sink);
            return;
        }
        if (sync_active_) {
            defer_csi(c, sink);
            return;
        }
        last_print_pos_.reset();
        apply_csi(c, sink);
        return;
    }
    case Kind::Sgr:
        // Only inside a synchronized update.
        defer_csi(item.sgr->to_csi(), sink);
        return;
    case Kind::Action: break;
    }
    if (auto* ctl = std::get_if<parser::Control>(item.action)) {
        if (sync_active_) {
            defer_control(ctl->byte, sink);
            return;
        }
        last_print_pos_.reset();
        control(ctl->byte, sink);
        return;
    }
    dispatch(std::move(*item.action), now_ms, sink);
}

// Splits a switch with several modes into sequences of one mode and sends each back through here,
// so the recursion is one level deep. With no update running, `?25;2026;7h` applies 25 at once,
// starts the update at 2026 and defers 7. The caller's action is consumed.
void Terminal::dispatch(parser::Action&& action, std::uint64_t now_ms, EventSink& sink) {
    if (auto* c = std::get_if<parser::Csi>(&action); c && is_sync_toggle(*c)) {
        if (c->params.size() > 1) {
            // Each mode keeps its place around the switch.
            for (const auto& g : c->params) {
                parser::Csi one;
                one.params.push_back(g);
                one.intermediates = c->intermediates;
                one.private_marker = c->private_marker;
                one.final_byte = c->final_byte;
                dispatch(std::move(one), now_ms, sink);
            }
            return;
        }
        if (c->final_byte == 'l')
            flush_sync(sink);
        else
            start_sync(now_ms);
        return;
    }
    if (sync_active_) {
        defer_action(std::move(action), sink);
        return;
    }
    apply_action(action, sink);
}

void Terminal::apply_action(parser::Action& action, EventSink& sink) {
    if (auto* p = std::get_if<parser::Print>(&action)) {
        print_with_verdict(p->ch, sink);
        return;
    }
    // Anything but a print forgets where the last character went, which is why the print case
    // returns before this line.
    last_print_pos_.reset();
    if (auto* ctl = std::get_if<parser::Control>(&action)) {
        control(ctl->byte, sink);
    } else if (auto* e = std::get_if<parser::Esc>(&action)) {
        esc(*e, sink);
    } else if (auto* c = std::get_if<parser::Csi>(&action)) {
        apply_csi(*c, sink);
    } else if (auto* s = std::get_if<parser::String>(&action)) {
        control_string(*s, sink);
    }
}

void Terminal::apply_csi(const parser::Csi& c, EventSink& sink) {
    // Only a bare `m` is an SGR; with a private marker or an intermediate byte the same final byte
    // means something else and goes on to the other sequences.
    if (c.final_byte == 'm' && !c.private_marker && c.intermediates.empty()) {
        sgr(c.params);
        return;
    }
    csi_other(c, sink);
}

// The item stands for a carriage return, a line feed and the text. When the fast path declines,
// the three are carried out in that order, so both routes must leave the same cursor, cells and
// events.
void Terminal::line_text(std::string_view text, EventSink& sink) {
    Screen& s = screen();
    s.prefetch_next_eviction();
    if (!slow_paths_ && line_fast_path(text, sink)) return;
    last_print_pos_.reset();
    s.cursor.col = 0;
    s.cursor.pending_wrap = false;
    line_feed(sink);
    print_text(text, true, sink);
}

// A line of plain text right after a line feed on the bottom row: the scroll's plain case, and
// the text written into the new row at once.
bool Terminal::line_fast_path(std::string_view text, EventSink& sink) {
    // Each refusal has to come before the screen is changed, because the caller then performs the
    // whole line again by the general route.
    Screen& s = primary_;
    if (modes_.alternate_active || modes_.insert || charsets_[gl_ & 3] || single_shift_)
        return false;
    const std::uint64_t rows = s.rows.size();
    // The text must be shorter than the row, so that the cursor ends on a real column with no wrap
    // pending: in 80 columns, 79 characters leave it at column 79, while 80 would put it past the
    // edge.
    if (s.cursor.row + 1 != rows || text.size() >= s.cols) return false;
    // The pen's cell content must already be in the cache from an earlier print. A style with a
    // record is refused, since the writers below take only a style word and could not attach the
    // record to the cells.
    if (!style_slot_ || style_cache_[*style_slot_].empty() ||
        style_cache_[*style_slot_].value.record)
        return false;
    const std::optional<Screen::FedRow> fed = s.feed_plain_line(pen_.bg);
    if (!fed) return false;

    const std::uint32_t narrow =
        (style_cache_[*style_slot_].value.word & cell::word::PenMask) | cell::word::PrintedNarrow;
    const std::size_t n = text.size();
    Row& row = s.rows.back();
    if (*fed == Screen::FedRow::Recycled)
        stream_line_cells(row.cells.data(), text, narrow);
    else
        write_ascii_cells(row.cells.data(), text, narrow);
    row.note_write(0, n, n, nullptr);

    s.cursor.col = n;
    s.cursor.pending_wrap = false;
    // Here and in the next line the text must hold at least one character, or `n - 1` would wrap
    // around.
    last_char_ = static_cast<std::uint8_t>(text[n - 1]);
    last_print_pos_ = CellPos{rows - 1, n - 1};
    sink.emplace_back(Scrolled{0, rows, s.scrollback.size(), 1, false, true});
    return true;
}

// The cursor position is kept in the screen itself, while the pen, character sets, origin and
// autowrap modes go into the slot chosen by `saved_index`. The current link is not saved.
void Terminal::save_cursor() {
    Screen& s = screen();
    s.saved_cursor = s.cursor;
    saved_state_[saved_index()] =
        SavedState{single_shift_, pen_, gl_, charsets_, modes_.origin, modes_.autowrap};
}

void Terminal::restore_cursor() {
    Screen& s = screen();
    s.cursor = s.saved_cursor;
    const SavedState& st = saved_state_[saved_index()];
    single_shift_ = st.single_shift;
    pen_ = st.pen;
    gl_ = st.gl;
    charsets_ = st.charsets;
    modes_.origin = st.origin;
    modes_.autowrap = st.autowrap;
    // The pen was just replaced, and the remembered slot still belongs to the old one; kept, it
    // would give the next text the old style.
    style_slot_.reset();
}

// Takes a zero-based position. In origin mode the row counts from the top margin and stays inside
// the region: with margins 5 and 20 (the bottom one excluded), row 3 becomes 8 and row 30 becomes
// 19. The saturating sum keeps a huge row from wrapping round to a small one before it is limited.
void Terminal::go_to(std::uint64_t row, std::uint64_t col) {
    Screen& s = screen();
    if (modes_.origin)
        row = std::min(common::saturating_add(row, s.scroll_top), s.scroll_bottom - 1);
    else
        row = std::min<std::uint64_t>(row, s.rows.size() - 1);
    s.cursor.row = row;
    s.cursor.col = std::min(col, s.cols - 1);
    s.cursor.pending_wrap = false;
}

void Terminal::control(std::uint8_t byte, EventSink& sink) {
    Screen& s = screen();
    switch (byte) {
    case 0x07: sink.emplace_back(Bell{}); return;
    case 0x08:
        if (s.cursor.col > 0) --s.cursor.col;
        s.cursor.pending_wrap = false;
        return;
    case 0x09: tab(1, false); return;
    case 0x0A:
    case 0x0B:
    case 0x0C:
        line_feed(sink);
        if (modes_.newline) screen().cursor.col = 0;
        return;
    case 0x0D:
        s.cursor.col = 0;
        s.cursor.pending_wrap = false;
        return;
    case 0x0E: gl_ = 1; return;
    case 0x0F: gl_ = 0; return;
    default: return;
    }
}

void Terminal::esc(const parser::Esc& e, EventSink& sink) {
    if (e.intermediates.empty()) {
        switch (e.final_byte) {
        case '7': save_cursor(); return;
        case '8': restore_cursor(); return;
        case '=': modes_.app_keypad = true; return;
        case '>': modes_.app_keypad = false; return;
        case 'D': line_feed(sink); return;
        case 'E':
            screen().cursor.col = 0;
            line_feed(sink);
            return;
        case 'H':
            if (screen().cursor.col < screen().tabs.size())
                screen().tabs[screen().cursor.col] = true;
            return;
        case 'M': reverse_index(sink); return;
        case 'N': single_shift_ = 2; return;
        case 'O': single_shift_ = 3; return;
        case 'Z': sink.emplace_back(Reply{"\x1b[?62;22c"}); return;
        case 'c': reset(sink); return;
        default: return;
        }
    }
    if (e.intermediates.size() != 1) return;
    const std::uint8_t i = e.intermediates[0];
    // The four bytes from `(` to `+` map to sets 0 to 3. Only the final byte `0` turns a set's
    // flag on; any other turns it off. So `ESC ) 0` sets entry 1 and `ESC ) B` clears it.
    if (i >= '(' && i <= '+') {
        charsets_[i - '('] = e.final_byte == '0';
        return;
    }
    if (i == '#' && e.final_byte == '8') screen_alignment();
}

// Moves over `n` tab stops, starting beside the cursor so that a stop under it does not count.
// With stops at 8 and 16, column 10 goes forward to 16 or back to 8, and column 16 goes back to 8.
// Without a further stop it ends at the row's edge, which is why more than `cols` steps are
// pointless.
void Terminal::tab(std::uint64_t n, bool backward) {
    Screen& s = screen();
    n = std::min(n, s.cols);
    std::uint64_t col = s.cursor.col;
    const std::uint64_t stops = std::min<std::uint64_t>(s.cols, s.tabs.size());
    for (std::uint64_t k = 0; k < n; ++k) {
        if (backward) {
            std::uint64_t c = col;
            while (c > 0 && !(--c < stops && s.tabs[c])) {
            }
            col = c;
        } else {
            std::uint64_t c = col + 1;
            while (c < s.cols && !(c < stops && s.tabs[c])) ++c;
            col = std::min(c, s.cols - 1);
        }
    }
    s.cursor.col = col;
    s.cursor.pending_wrap = false;
}

void Terminal::vertical(std::uint64_t n, bool up, bool to_column_0) {
    Screen& s = screen();
    const std::uint64_t rows = s.rows.size();
    std::uint64_t top = 0, bottom = rows;
    // The margins hold the cursor only if it starts between them. With a region of rows 5 to 19 on
    // a 24-row screen, row 7 moved up 10 stops at 5, but row 2 moved down 30 passes through the
    // region to 23.
    if (s.cursor.row >= s.scroll_top && s.cursor.row < s.scroll_bottom) {
        top = s.scroll_top;
        bottom = s.scroll_bottom;
    }
    std::uint64_t row = s.cursor.row;
    if (up)
        row = std::max(row >= n ? row - n : 0, top);
    else
        row = std::min(common::saturating_add(row, n), bottom - 1);
    s.cursor.row = std::min(row, rows - 1);
    s.cursor.col = to_column_0 ? 0 : std::min(s.cursor.col, s.cols - 1);
    s.cursor.pending_wrap = false;
}

void Terminal::line_feed(EventSink& sink) {
    Screen& s = screen();
    // Lines enter the history only from the primary screen and only when the region starts at the
    // top row; a region lower down discards what it scrolls out.
    const bool push = s.scroll_top == 0 && !modes_.alternate_active;
    if (s.line_feed(push, pen_.bg) != 0)
        sink.emplace_back(Scrolled{s.scroll_top, s.scroll_bottom, s.scrollback.size(), 1,
                                   modes_.alternate_active, push});
}

void Terminal::reverse_index(EventSink& sink) {
    Screen& s = screen();
    // Only at the top margin does the content move, and nothing goes to the history. Elsewhere the
    // cursor climbs one row, even outside the region, and stops at row 0.
    if (s.cursor.row == s.scroll_top) {
        if (s.scroll_rows(s.scroll_top, s.scroll_bottom, -1, false, pen_.bg) != 0)
            sink.emplace_back(Scrolled{s.scroll_top, s.scroll_bottom, s.scrollback.size(), -1,
                                       modes_.alternate_active, false});
    } else if (s.cursor.row > 0) {
        --s.cursor.row;
    }
    s.cursor.pending_wrap = false;
}

std::int32_t Terminal::scroll_rows(std::uint64_t top, std::uint64_t bottom, std::int32_t count,
                                   bool allow_history, EventSink& sink) {
    Screen& s = screen();
    const bool push = top == 0 && allow_history && !modes_.alternate_active;
    std::int32_t moved = s.scroll_rows(top, bottom, count, push, pen_.bg);
    // The event reports what the screen says it moved, which need not be the requested count, and
    // no event is sent when nothing moved.
    if (moved != 0)
        sink.emplace_back(
            Scrolled{top, bottom, s.scrollback.size(), moved, modes_.alternate_active, push});
    return moved;
}

void Terminal::erase_display(std::uint16_t mode, EventSink& sink) {
    Screen& s = screen();
    const std::uint64_t rows = s.rows.size();
    const std::uint64_t row = s.cursor.row;
    const std::uint64_t col = s.cursor.col;
    switch (mode) {
    case 0:
        erase(row, col, s.cols);
        erase_rows(row + 1, rows);
        return;
    case 1:
        erase_rows(0, row);
        erase(row, 0, col + 1);
        return;
    case 2: {
        sink.emplace_back(ScreenCleared{rows, modes_.alternate_active});
        // Before the primary screen is blanked, its rows down to the last occupied one are
        // scrolled into the history, so the cleared text can still be reached. If the last
        // occupied row is index 9, `used` is 10 and the empty rows below add no lines of their
        // own; an empty screen pushes none.
        if (!modes_.alternate_active) {
            std::uint64_t used = 0;
            for (std::uint64_t r = rows; r-- > 0;) {
                const screen::CellView cells = s.rows[r].view();
                if (std::any_of(cells.begin(), cells.end(),
                                [](const Cell& c) { return c.occupied(); })) {
                    used = r + 1;
                    break;
                }
            }
            if (used > 0) {
                std::int32_t moved =
                    s.scroll_rows(0, rows, static_cast<std::int32_t>(used), true, pen_.bg);
                if (moved != 0)
                    sink.emplace_back(Scrolled{0, rows, s.scrollback.size(), moved, false, true});
            }
        }
        erase_rows(0, rows);
        return;
    }
    case 3:
        // The visible rows stay. The byte count and the view's offset describe the history just
        // dropped, so they go to zero with it.
        s.scrollback.clear();
        s.scrollback_bytes = 0;
        s.display_offset = 0;
        sink.emplace_back(ScrollbackCleared{});
        return;
    default: return;
    }
}

// Blanks the cells from `from` up to but not including `to`, which may lie past the edge. A whole
// row goes to `erase_rows`, an end of line becomes a blank tail where possible, and anything else
// is filled cell by cell.
void Terminal::erase(std::uint64_t row, std::uint64_t from, std::uint64_t to) {
    Screen& s = screen();
    Row& r = s.rows[row];
    const std::uint64_t end = std::min(to, s.cols);
    if (from < end) {
        if (end == s.cols && from == 0) {
            erase_rows(row, row + 1);
            return;
        }
        // If the range starts in the middle of a wide character, its left half lies outside the
        // range and would be left without its spacer, so both halves are blanked first.
        clear_wide_at(row, from, pen_.bg);
        if (end == s.cols && !pen_.bg.is_rgb()) {
            // To the end of the line: the cells from `from` on become the blank tail, giving up
            // only their records. A tail on another colour is stored up to `from` first.
            const bool same = r.blank_tail_current() && r.blank == pen_.bg;
            if (!same) r.materialize_tail(from);
            if (r.may_have_extras) {
                const std::size_t stored = r.stored_cells();
                for (std::size_t i = from; i < stored; ++i) r.cells[i].extras.reset();
            }
            r.census.reset();
            r.blank = pen_.bg;
            // A tail of the same colour can only grow: one that starts at 30 starts at 10 after an
            // erase from 10, and still at 30 after an erase from 50.
            r.blank_from = same ? std::min(r.blank_from, from) : from;
            r.blank_from_generation = r.generation;
            r.leave_tail(from);
            r.wrapped = false;
            r.padded = false;
            return;
        }
        r.materialize_tail(end + 1);
        // The range may also end inside a wide character. Erasing columns 2 to 4 when column 5 is
        // a spacer would orphan that spacer, so 4 and 5 are blanked together. The tail, if still
        // valid, then starts no earlier than the cell after them.
        if (end < s.cols && r.cells[end].is_spacer()) {
            const bool current = r.blank_tail_current() && r.blank_from != r.len();
            ++r.generation;
            if (current) {
                r.blank_from = std::max(r.blank_from, end + 1);
                r.blank_from_generation = r.generation;
            }
            r.put_blank(end - 1, pen_.bg);
            r.put_blank(end, pen_.bg);
        }
        const bool current = r.blank_tail_current();
        r.fill_blank(from, end, pen_.bg);
        if (current) r.blank_from = std::max(r.blank_from, end);
    }
    if (to >= s.cols) {
        r.wrapped = false;
        r.padded = false;
    }
}

void Terminal::erase_rows(std::uint64_t from, std::uint64_t to) {
    Screen& s = screen();
    const Color bg = pen_.bg;
    // An empty range does nothing, so callers can pass the row after the last one as the start.
    for (std::uint64_t i = from; i < to; ++i) s.rows[i].blank_in_place(bg);
}

void Terminal::clear_wide(std::uint64_t row, std::uint64_t col, Color bg,
                          std::uint32_t width_class) {
    Screen& s = screen();
    Row& r = s.rows[row];
    const bool right = width_class == cell::word::Wide && col + 1 < s.cols;
    // Cells must be stored before they are written, so the tail is pushed back beyond the last one
    // touched: a wide character's spacer, or else the cell itself. `width_class` has to describe
    // the cell at `col` as it is now, since it decides which neighbour is blanked with it.
    r.materialize_tail(right ? col + 2 : col + 1);
    const bool current = r.blank_tail_current() && r.blank_from != r.len();
    const bool narrow_current = r.narrow_prefix_current();
    ++r.generation;
    if (current) {
        r.blank_from = std::max<std::uint64_t>(r.blank_from, right ? col + 2 : col + 1);
        r.blank_from_generation = r.generation;
    }
    // Every cell blanked here ends narrow, so a narrow prefix still holds: a line erased to its
    // end and written again is then not scanned for wide cells.
    if (narrow_current) r.narrow_generation = r.generation;
    if (width_class == cell::word::Spacer && col > 0) r.put_blank(col - 1, bg);
    if (right) r.put_blank(col + 1, bg);
    r.put_blank(col, bg);
}

void Terminal::clear_wide_at(std::uint64_t row, std::uint64_t col, Color bg) {
    clear_wide(row, col, bg, screen().rows[row].view()[col].width_class());
}

void Terminal::edit_chars(std::uint64_t row, std::uint64_t col, std::uint64_t n, bool insert,
                          bool erase_only) {
    Screen& s = screen();
    Row& r = s.rows[row];
    const std::uint64_t cols = s.cols;
    if (col >= cols) return;
    const std::uint64_t g = std::min(n, cols - col);
    r.materialize_tail(cols);
    const bool narrow_current = r.narrow_prefix_current();
    ++r.generation;
    // The whole row is stored by now, and a tail that begins at the row's length is an empty one.
    r.blank_from = r.len();
    r.blank_from_generation = r.generation;
    s.cursor.pending_wrap = false;
    if (erase_only) {
        // Erasing leaves only narrow cells (see `clear_wide`).
        if (narrow_current) r.narrow_generation = r.generation;
        erase(row, col, col + g);
        return;
    }
    auto& cells = r.cells;
    r.census.reset();
    if (insert) {
        // The ranges overlap, so the move runs from the right end. Inserting 3 cells at column 10
        // of 80 moves 10 to 76 onto 13 to 79 and blanks 10 to 12; what stood in 77 to 79 is lost.
        std::move_backward(cells.begin() + static_cast<std::ptrdiff_t>(col),
                           cells.begin() + static_cast<std::ptrdiff_t>(cols - g),
                           cells.begin() + static_cast<std::ptrdiff_t>(cols));
        r.fill_blank(col, col + g, pen_.bg);
    } else {
        // The left half must go before the cells move. With wide characters at 4 and 6, deleting
        // two cells at 5 brings the second one's spacer next to the first one's left half, and the
        // check below would take them for a pair.
        if (col > 0 && g > 0 && cells[col].is_spacer()) r.put_blank(col - 1, pen_.bg);
        std::move(cells.begin() + static_cast<std::ptrdiff_t>(col + g), cells.end(),
                  cells.begin() + static_cast<std::ptrdiff_t>(col));
        r.fill_blank(cols - g, cols, pen_.bg);
    }
    // The shift can separate wide characters at both seams and at the right edge. The pass starts
    // one cell early, because the left neighbour may have lost its spacer, and blanks each half
    // that has no partner.
    for (std::uint64_t c = col > 0 ? col - 1 : 0; c < cols; ++c) {
        const Cell& cell = cells[c];
        if (cell.is_wide()) {
            if (c + 1 >= cols || !cells[c + 1].is_spacer()) r.put_blank(c, pen_.bg);
        } else if (cell.is_spacer()) {
            if (c == 0 || !cells[c - 1].is_wide()) r.put_blank(c, pen_.bg);
        }
    }
}

// Returns both screens and the pen, modes, titles and character sets to their initial state. The
// synchronized update's state and the cell pixel size are not touched here.
void Terminal::reset(EventSink& sink) {
    Screen& p = primary_;
    const Color bg = Color::default_bg();
    p.scrollback.clear();
    p.scrollback_bytes = 0;
    for (Row& r : p.rows) r.blank_in_place(bg);
    p.cursor = {};
    p.saved_cursor = {};
    p.scroll_top = 0;
    p.scroll_bottom = p.rows.size();
    p.display_offset = 0;
    p.selection.reset();
    p.keyboard_flags = 0;
    p.keyboard_stack.clear();
    p.tabs = screen::make_default_tabs(p.cols);
    alternate_.clear();

    modes_ = Modes{};
    cursor_style_ = 0;
    pen_ = Style{};
    for (auto& e : palette_.overrides) e.set = false;
    link_.reset();
    // Both parts of the cache lookup, the pen and the link, have changed, so the slot must be
    // found anew. The cached styles themselves remain valid.
    style_slot_.reset();
    last_print_pos_.reset();
    single_shift_.reset();
    gl_ = 0;
    charsets_ = {};
    title_.clear();
    title_stack_.clear();
    // This lies above the highest Unicode code point, 0x10FFFF, so it cannot be mistaken for a
    // printed character.
    last_char_ = 0xFFFFFFFF;
    saved_state_ = {};
    sink.emplace_back(Reset{});
    sink.emplace_back(Title{""});
}

// The letters take the default colours whatever the pen is, and the cursor, the margins and the
// pen stay as they are.
void Terminal::screen_alignment() {
    Screen& s = screen();
    for (Row& r : s.rows) {
        for (Cell& c : r.cells) {
            c.extras.reset();
            c.style = cell::word::DefaultBlank | cell::word::Written;
            c.codepoint = 'E';
        }
        ++r.generation;
        r.blank_from = r.len();
        r.blank_from_generation = r.generation;
        r.wrapped = false;
        r.may_have_extras = false;
        r.census = screen::Census{};
    }
}

}  // namespace ombrix::terminal
