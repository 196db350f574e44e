// CSI sequences other than SGR: cursor movement, editing and scrolling, modes, the mode query,
// device attributes and the reports, the title stack and the kitty keyboard flags.

#include "engine/vt/terminal.h"

#include <algorithm>

#include "engine/common/saturating.h"
#include "platform/log.h"

namespace ombrix::terminal {

namespace {

constexpr std::size_t title_stack_limit = 16;

std::string number(std::uint64_t v) {
    return std::to_string(v);
}

/// How a mode is set and reported.
enum class ModeRole : std::uint8_t {
    /// Set and reset store the flag; DECRQM reports it.
    Flag,
    /// `Terminal::mode_action` sets it; DECRQM reports the flag.
    Acts,
    /// `Terminal::mode_action` sets it; DECRQM always reports it reset.
    AlwaysReset,
    /// `Terminal::mode_action` sets it; DECRQM does not know it.
    Unreported,
    /// Synchronized output, switched before any mode is looked up; DECRQM reports it.
    Sync,
};

struct ModeEntry {
    std::uint16_t number;
    /// An ANSI mode (CSI h/l without the '?' marker).
    bool ansi;
    ModeRole role;
    /// The flag that holds it (null for AlwaysReset, Unreported and Sync).
    bool Modes::*flag;
    /// A soft reset (DECSTR) puts the flag back to its initial value.
    bool soft_reset;
};

/// Every mode that CSI h/l sets and DECRQM reports; the one list of them.
constexpr ModeEntry mode_table[] = {
    {1, false, ModeRole::Flag, &Modes::app_cursor, true},
    {3, false, ModeRole::AlwaysReset, nullptr, false},
    {5, false, ModeRole::Flag, &Modes::reverse_video, false},
    {6, false, ModeRole::Acts, &Modes::origin, true},
    {7, false, ModeRole::Flag, &Modes::autowrap, true},
    {12, false, ModeRole::Flag, &Modes::cursor_blink, false},
    {25, false, ModeRole::Flag, &Modes::cursor_visible, true},
    {47, false, ModeRole::Acts, &Modes::alternate_active, false},
    {66, false, ModeRole::Flag, &Modes::app_keypad, true},
    {1000, false, ModeRole::Acts, &Modes::mouse_click, false},
    {1002, false, ModeRole::Acts, &Modes::mouse_drag, false},
    {1003, false, ModeRole::Acts, &Modes::mouse_motion, false},
    {1004, false, ModeRole::Flag, &Modes::focus_reporting, false},
    {1005, false, ModeRole::Flag, &Modes::mouse_utf8, false},
    {1006, false, ModeRole::Flag, &Modes::mouse_sgr, false},
    {1007, false, ModeRole::Flag, &Modes::alternate_scroll, false},
    {1036, false, ModeRole::Flag, &Modes::meta_sends_escape, false},
    {1047, false, ModeRole::Acts, &Modes::alternate_active, false},
    {1048, false, ModeRole::Unreported, nullptr, false},
    {1049, false, ModeRole::Acts, &Modes::alternate_active, false},
    {2004, false, ModeRole::Flag, &Modes::bracketed_paste, false},
    {2026, false, ModeRole::Sync, nullptr, false},
    {4, true, ModeRole::Flag, &Modes::insert, true},
    {20, true, ModeRole::Flag, &Modes::newline, false},
};

constexpr bool mode_table_sound() {
    for (const ModeEntry& e : mode_table) {
        const bool flagged = e.role == ModeRole::Flag || e.role == ModeRole::Acts;
        if (flagged != (e.flag != nullptr) || (e.soft_reset && !e.flag)) return false;
    }
    return true;
}
static_assert(mode_table_sound(), "a flag for every flag mode, and only there");

const ModeEntry* find_mode(std::uint16_t number, bool ansi) {
    for (const ModeEntry& e : mode_table)
        if (e.number == number && e.ansi == ansi) return &e;
    return nullptr;
}

}  // namespace

void Terminal::csi_other(const parser::Csi& c, EventSink& sink) {
    if (c.intermediates.size() == 1) {
        csi_intermediate(c, sink);
        return;
    }
    if (!c.intermediates.empty()) return;
    if (c.private_marker) {
        csi_private(c, sink);
        return;
    }
    Screen& s = screen();
    const std::uint64_t r = s.cursor.row;
    const std::uint64_t col = s.cursor.col;
    const std::uint64_t n = c.count(0);
    const std::uint64_t rows = s.rows.size();
    switch (c.final_byte) {
    case '@': edit_chars(r, col, n, true, false); return;
    case 'A': vertical(n, true, false); return;
    case 'B':
    case 'e': vertical(n, false, false); return;
    case 'C':
    case 'a':
        s.cursor.col = std::min(common::saturating_add(col, n), s.cols - 1);
        s.cursor.row = std::min(r, rows - 1);
        s.cursor.pending_wrap = false;
        return;
    case 'D':
        s.cursor.col = col >= n ? col - n : 0;
        s.cursor.row = std::min(r, rows - 1);
        s.cursor.pending_wrap = false;
        return;
    case 'E': vertical(n, false, true); return;
    case 'F': vertical(n, true, true); return;
    case 'G':
    case '`':
        s.cursor.col = std::min(n - 1, s.cols - 1);
        s.cursor.row = std::min(r, rows - 1);
        s.cursor.pending_wrap = false;
        return;
    case 'H':
    case 'f': {
        const std::uint64_t m = c.params.size() >= 2 ? c.count(1) : 1;
        go_to(n - 1, m - 1);
        return;
    }
    case 'I': tab(n, false); return;
    case 'J':
        erase_display(c.param(0).value_or(0), sink);
        screen().cursor.pending_wrap = false;
        return;
    case 'K': {
        const std::uint16_t mode = c.param(0).value_or(0);
        if (mode == 0)
            erase(r, col, s.cols);
        else if (mode == 1)
            erase(r, 0, col + 1);
        else if (mode == 2)
            erase(r, 0, s.cols);
        s.cursor.pending_wrap = false;
        return;
    }
    case 'L':
    case 'M':
        if (r >= s.scroll_top && r < s.scroll_bottom) {
            const auto count = static_cast<std::int32_t>(n);
            scroll_rows(r, s.scroll_bottom, c.final_byte == 'L' ? -count : count, false, sink);
            screen().cursor.col = 0;
            screen().cursor.pending_wrap = false;
        }
        return;
    case 'P': edit_chars(r, col, n, false, false); return;
    case 'S':
        scroll_rows(s.scroll_top, s.scroll_bottom, static_cast<std::int32_t>(n), true, sink);
        return;
    case 'T':
        scroll_rows(s.scroll_top, s.scroll_bottom, -static_cast<std::int32_t>(n), false, sink);
        return;
    case 'X': edit_chars(r, col, n, false, true); return;
    case 'Z': tab(n, true); return;
    case 'b':
        if (last_char_ != 0xFFFFFFFF) {
            const char32_t ch = last_char_;
            for (std::uint64_t k = 0; k < n; ++k) print_with_verdict(ch, sink);
        }
        return;
    case 'c':
        if (c.count(0, 0) == 0) sink.emplace_back(Reply{"\x1b[?62;22c"});
        return;
    case 'd': go_to(n - 1, col); return;
    case 'g': {
        const std::uint16_t mode = c.param(0).value_or(0);
        if (mode == 0 && col < s.tabs.size())
            s.tabs[col] = false;
        else if (mode == 3)
            std::fill(s.tabs.begin(), s.tabs.end(), false);
        return;
    }
    case 'h':
    case 'l':
        for (const auto& g : c.params)
            if (const auto mode = g.first()) set_mode(*mode, true, c.final_byte == 'h', sink);
        return;
    case 'n': {
        const auto mode = c.param(0);
        if (mode == 5)
            sink.emplace_back(Reply{"\x1b[0n"});
        else if (mode == 6)
            cursor_report(false, sink);
        return;
    }
    case 'r': {
        const std::uint64_t t = c.count(0);
        const auto p2 = c.param(1);
        const std::uint64_t b = p2 && *p2 != 0 ? std::min<std::uint64_t>(*p2, rows) : rows;
        if (t < b) {
            s.scroll_top = t - 1;
            s.scroll_bottom = b;
            go_to(0, 0);
        }
        return;
    }
    case 's': save_cursor(); return;
    case 't': window_ops(c, sink); return;
    case 'u': restore_cursor(); return;
    default: note_unknown(c); return;
    }
}

void Terminal::note_unknown(const parser::Csi& c) {
    // Only the shape of the sequence is logged, never the bytes around it.
    std::string what = "ignored CSI ";
    if (c.private_marker) what += static_cast<char>(*c.private_marker);
    what += "... ";
    what += c.intermediates.view();
    what += static_cast<char>(c.final_byte);
    log::debug("vt", what);
}

void Terminal::window_ops(const parser::Csi& c, EventSink& sink) {
    const Screen& s = active();
    const std::uint64_t rows = s.rows.size();
    switch (c.param(0).value_or(0)) {
    case 14:
        sink.emplace_back(Reply{"\x1b[4;" + number(rows * cell_height_px_) + ";" +
                                number(s.cols * cell_width_px_) + "t"});
        return;
    case 16:
        sink.emplace_back(
            Reply{"\x1b[6;" + number(cell_height_px_) + ";" + number(cell_width_px_) + "t"});
        return;
    case 18:
        sink.emplace_back(Reply{"\x1b[8;" + number(rows) + ";" + number(s.cols) + "t"});
        return;
    case 22:
        if (title_stack_.size() < title_stack_limit) title_stack_.push_back(title_);
        return;
    case 23:
        if (!title_stack_.empty()) {
            title_ = std::move(title_stack_.back());
            title_stack_.pop_back();
            sink.emplace_back(Title{title_});
        }
        return;
    default: return;
    }
}

void Terminal::cursor_report(bool dec, EventSink& sink) {
    const Screen& s = active();
    std::uint64_t row = s.cursor.row + 1;
    if (modes_.origin) row = (s.cursor.row >= s.scroll_top ? s.cursor.row - s.scroll_top : 0) + 1;
    sink.emplace_back(Reply{std::string("\x1b[") + (dec ? "?" : "") + number(row) + ";" +
                            number(s.cursor.col + 1) + "R"});
}

void Terminal::csi_private(const parser::Csi& c, EventSink& sink) {
    const std::uint8_t marker = *c.private_marker;
    if (c.final_byte == 'u') {
        keyboard(c, sink);
        return;
    }
    if (marker == '?' && (c.final_byte == 'h' || c.final_byte == 'l')) {
        for (const auto& g : c.params)
            set_mode(g.first().value_or(0), false, c.final_byte == 'h', sink);
        return;
    }
    if (marker == '=' && c.final_byte == 'c') {
        sink.emplace_back(Reply{"\x1bP!|4f4d4252\x1b\\"});
        return;
    }
    if (marker == '>' && c.final_byte == 'c') {
        sink.emplace_back(Reply{"\x1b[>1;139;0c"});
        return;
    }
    if (marker == '?' && c.final_byte == 'n' && c.param(0) == 6) {
        cursor_report(true, sink);
        return;
    }
    if (marker == '>' && c.final_byte == 'q') {
        sink.emplace_back(Reply{"\x1bP>|Ombrix\x1b\\"});
        return;
    }
    note_unknown(c);
}

void Terminal::keyboard(const parser::Csi& c, EventSink& sink) {
    Screen& s = screen();
    const auto flags = static_cast<std::uint8_t>(c.param(0).value_or(0) & 0x1F);
    switch (*c.private_marker) {
    case '?': sink.emplace_back(Reply{"\x1b[?" + number(s.keyboard_flags) + "u"}); return;
    case '=': {
        const auto m = c.param(1);
        if (!m || *m == 1)
            s.keyboard_flags = flags;
        else if (*m == 2)
            s.keyboard_flags |= flags;
        else if (*m == 3)
            s.keyboard_flags &= static_cast<std::uint8_t>(~flags);
        return;
    }
    case '>':
        s.push_keyboard_flags(s.keyboard_flags);
        s.keyboard_flags = flags;
        return;
    case '<': {
        std::uint64_t k = std::min<std::uint64_t>(c.param(0).value_or(1), 17);
        if (k == 0) return;
        std::uint8_t value = 0;
        for (; k > 0; --k) {
            if (s.keyboard_stack.empty()) {
                value = 0;
                break;
            }
            value = s.keyboard_stack.back();
            s.keyboard_stack.pop_back();
        }
        s.keyboard_flags = value;
        return;
    }
    default: return;
    }
}

void Terminal::set_mode(std::uint16_t number, bool ansi, bool on, EventSink& sink) {
    const ModeEntry* entry = find_mode(number, ansi);
    if (!entry) return;
    if (entry->role == ModeRole::Flag)
        modes_.*entry->flag = on;
    else if (entry->role != ModeRole::Sync)
        mode_action(number, on, sink);
}

void Terminal::mode_action(std::uint16_t number, bool on, EventSink& sink) {
    switch (number) {
    case 3: {
        Screen& s = screen();
        s.scroll_top = 0;
        s.scroll_bottom = s.rows.size();
        erase_display(2, sink);
        screen().cursor = {};
        return;
    }
    case 6: {
        modes_.origin = on;
        Screen& s = screen();
        s.cursor.row = on ? std::min(s.scroll_top, s.scroll_bottom - 1) : 0;
        s.cursor.col = 0;
        s.cursor.pending_wrap = false;
        return;
    }
    case 47:
    case 1047:
    case 1049: switch_alternate(number, on, sink); return;
    case 1000:
    case 1002:
    case 1003:
        modes_.mouse_click = on && number == 1000;
        modes_.mouse_drag = on && number == 1002;
        modes_.mouse_motion = on && number == 1003;
        return;
    case 1048:
        if (on)
            save_cursor();
        else
            restore_cursor();
        return;
    default: return;
    }
}

void Terminal::switch_alternate(std::uint16_t mode, bool on, EventSink& sink) {
    if (on == modes_.alternate_active) return;
    if (on) {
        if (mode == 1049) save_cursor();
        if (mode != 47) {
            alternate_.clear();
            saved_state_[1] = SavedState{};
        }
        modes_.alternate_active = true;
    } else {
        modes_.alternate_active = false;
        if (mode == 1049) restore_cursor();
    }
    sink.emplace_back(AltScreen{on});
}

void Terminal::csi_intermediate(const parser::Csi& c, EventSink& sink) {
    const std::uint8_t i = c.intermediates[0];
    if (i == '$' && c.final_byte == 'p') {
        if (c.private_marker && *c.private_marker != '?') return;
        const bool dec = c.private_marker.has_value();
        for (const auto& g : c.params) {
            const std::uint16_t m = g.first().value_or(0);
            const auto state = mode(m, !dec);
            const int answer = !state ? 0 : *state ? 1 : 2;
            sink.emplace_back(Reply{std::string("\x1b[") + (dec ? "?" : "") + number(m) + ";" +
                                    number(static_cast<std::uint64_t>(answer)) + "$y"});
        }
        return;
    }
    if (c.private_marker) return;
    if (i == ' ' && c.final_byte == 'q') {
        const auto p = c.param(0);
        cursor_style_ = static_cast<std::uint8_t>(std::min<std::uint16_t>(p.value_or(0), 6));
        modes_.cursor_blink = !p || *p == 0 || *p == 1 || (*p % 2 == 1);
        return;
    }
    if (i == '!' && c.final_byte == 'p') {
        soft_reset();
        return;
    }
    note_unknown(c);
}

std::optional<bool> Terminal::mode(std::uint16_t number, bool ansi) const {
    const ModeEntry* entry = find_mode(number, ansi);
    if (!entry) return std::nullopt;
    switch (entry->role) {
    case ModeRole::Flag:
    case ModeRole::Acts: return modes_.*entry->flag;
    case ModeRole::AlwaysReset: return false;
    case ModeRole::Unreported: return std::nullopt;
    case ModeRole::Sync: return sync_active_;
    }
    return std::nullopt;
}

void Terminal::soft_reset() {
    pen_ = Style{};
    style_slot_.reset();
    charsets_ = {};
    gl_ = 0;
    single_shift_.reset();
    Screen& s = screen();
    s.saved_cursor = {};
    saved_state_[saved_index()] = SavedState{};
    constexpr Modes initial;
    for (const ModeEntry& e : mode_table)
        if (e.soft_reset) modes_.*e.flag = initial.*e.flag;
    s.scroll_top = 0;
    s.scroll_bottom = s.rows.size();
}

}  // namespace ombrix::terminal
