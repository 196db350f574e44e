/*
 * Creates terminals for the tests, feeds them bytes in slices of a chosen size, and turns screens,
 * events and whole terminal states into strings that can be compared. The events of one feed call
 * are gathered in a single sink, which can then be filtered for replies or described in full. A
 * state dump is built from the top down, first the modes, then both screens, then their rows cell
 * by cell. A table of stream fragments supplies input for longer mixed streams.
 */
#include "engine/vt/tests/terminal_support.h"

#include <cstdio>
#include <cstdlib>

namespace ombrix::terminal::testing {

// A refused size prints the terminal's own error and aborts the whole test process, so callers get
// a usable terminal or nothing.
Terminal make(std::uint64_t cols, std::uint64_t rows, std::uint64_t scrollback) {
    auto t = Terminal::create(cols, rows, scrollback);
    if (!t) {
        std::fprintf(stderr, "terminal refused: %s\n", t.error().c_str());
        std::abort();
    }
    return std::move(*t);
}

// Cuts the input into slices, so 10 bytes with a slice of 4 arrive as 4, 4 and 2. A cut may fall
// inside an escape sequence or a UTF-8 character, which the terminal must carry over to the next
// slice. The slice size must be above zero or the loop makes no progress. All slices get the same
// time, and empty input makes no call and returns no events.
EventSink feed(Terminal& t, std::string_view bytes, std::uint64_t now_ms, std::size_t slice) {
    EventSink events;
    while (!bytes.empty()) {
        std::size_t n = std::min(slice, bytes.size());
        t.feed(bytes.substr(0, n), now_ms, events);
        bytes.remove_prefix(n);
    }
    return events;
}

namespace {

// Trailing spaces are removed, so printed spaces at the end of a row cannot be told from unwritten
// cells.
std::string row_line(const Row& r) {
    std::string s = r.text();
    while (!s.empty() && s.back() == ' ') s.pop_back();
    // The mark comes after the trimming: a wrapped row "abc" reads as "abc\".
    if (r.wrapped) s += "\\";
    return s;
}

}  // namespace

// Covers the visible rows of the active screen, not the scrollback.
std::vector<std::string> lines(const Terminal& t) {
    std::vector<std::string> out;
    for (const Row& r : t.active().rows) out.push_back(row_line(r));
    return out;
}

std::string line(const Terminal& t, std::size_t row) {
    return row_line(t.active().rows[row]);
}

std::vector<std::string> replies(const EventSink& events) {
    std::vector<std::string> out;
    for (const Event& e : events)
        if (auto* r = std::get_if<Reply>(&e)) out.push_back(r->bytes);
    return out;
}

namespace {

// Writes one row as one line of text. Without gens the generation is left out, so rows that
// reached the same content through a different number of writes compare equal.
void dump_row(std::string& out, const Row& r, bool gens) {
    char buf[128];
    std::snprintf(buf, sizeof buf, "row id=%llu w=%d p=%d", static_cast<unsigned long long>(r.id),
                  r.wrapped, r.padded);
    out += buf;
    if (gens) {
        std::snprintf(buf, sizeof buf, " g=%llu", static_cast<unsigned long long>(r.generation));
        out += buf;
    }
    out += ':';
    // Going through the view keeps stale characters in a rotated row's storage from counting as a
    // difference.
    for (const Cell& c : r.view()) {
        Style st = c.effective_style();
        // The raw style word is printed beside the resolved style, so a cell that looks right but
        // is stored in another form still shows up. Attributes and underline share one hex field:
        // attributes 1 with underline 3 print as 301. A cell without a link prints 0 as its id.
        std::snprintf(buf, sizeof buf, " %X/%08X/%08X/%08X/%08X/%X/%u", c.codepoint, c.style,
                      st.fg.to_u32(), st.bg.to_u32(), st.underline_color.to_u32(),
                      st.attrs | st.underline << 8, c.link() ? c.link()->id : 0);
        out += buf;
        for (auto m : c.combining()) {
            std::snprintf(buf, sizeof buf, "+%X", m);
            out += buf;
        }
    }
    out += '\n';
}

void dump_screen(std::string& out, const Screen& s, bool gens) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "cursor %llu,%llu,%d saved %llu,%llu,%d region %llu-%llu off %llu kb %u\n",
                  static_cast<unsigned long long>(s.cursor.row),
                  static_cast<unsigned long long>(s.cursor.col), s.cursor.pending_wrap,
                  static_cast<unsigned long long>(s.saved_cursor.row),
                  static_cast<unsigned long long>(s.saved_cursor.col), s.saved_cursor.pending_wrap,
                  static_cast<unsigned long long>(s.scroll_top),
                  static_cast<unsigned long long>(s.scroll_bottom),
                  static_cast<unsigned long long>(s.display_offset), s.keyboard_flags);
    out += buf;
    // One character per entry, T for a tab stop and a dot for none.
    for (bool tab : s.tabs) out += tab ? 'T' : '.';
    out += '\n';
    for (const Row& r : s.scrollback) dump_row(out, r, gens);
    // Without the separator, a row that moved between the scrollback and the screen could leave
    // the dump unchanged.
    out += "--\n";
    for (const Row& r : s.rows) dump_row(out, r, gens);
}

}  // namespace

// Two terminals with equal dumps agree on everything printed here, on both screens whichever is
// active. The pen, the palette and the queued sync items are not included and have to be compared
// separately.
std::string state_dump(const Terminal& t, bool gens) {
    std::string out;
    const Modes& m = t.modes();
    const Modes defaults;
    (void)defaults;
    char buf[256];
    // The mode flags are printed as digits without separators and are matched by position, so the
    // format and the argument list must change together.
    std::snprintf(buf, sizeof buf,
                  "modes %d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d style %u sync %d title %s "
                  "last %X gl %llu cs %d%d%d%d\n",
                  m.alternate_active, m.cursor_visible, m.cursor_blink, m.app_cursor, m.app_keypad,
                  m.bracketed_paste, m.focus_reporting, m.mouse_click, m.mouse_drag, m.mouse_motion,
                  m.mouse_sgr, m.mouse_utf8, m.origin, m.insert, m.newline, m.reverse_video,
                  m.autowrap, m.meta_sends_escape, m.alternate_scroll, t.cursor_style(),
                  t.sync_active(), t.title().c_str(), t.last_char(),
                  static_cast<unsigned long long>(t.gl()), t.charsets()[0], t.charsets()[1],
                  t.charsets()[2], t.charsets()[3]);
    out += buf;
    out += "primary\n";
    dump_screen(out, t.primary(), gens);
    out += "alternate\n";
    dump_screen(out, t.alternate(), gens);
    return out;
}

namespace {

// Fragments to be joined into streams, so the effect of one depends on those before it. Some are
// broken on purpose of the format: "\xff" is never valid UTF-8, "\xe4\xb8" is a three-byte
// character missing its last byte, and "\x1b[58;2;1;2m" lacks a colour component. Literals such as
// "\x1b" "D" are split because D would otherwise be read as part of the hex escape.
const char* const pieces[] = {
    "hello",
    "abcdefghijklmnopqrstuvwxyz0123456789",
    "\r\n",
    "\r\nls -la",
    "\n",
    "\r",
    "\b",
    "\t",
    "\x1b[31m",
    "\x1b[38;5;196m",
    "\x1b[48;2;1;2;3m",
    "\x1b[38;2;200;201;202;48;2;7;8;9m",
    "\x1b[1;38;2;1;2;300;4m",
    "\x1b[58;2;1;2m",
    "\x1b[38:2::9:8:7m",
    "\x1b[1;4;7m",
    "\x1b[0m",
    "\x1b[m",
    "\x1b[58;5;3m",
    "\x1b[H",
    "\x1b[3;5H",
    "\x1b[2A",
    "\x1b[4C",
    "\x1b[B",
    "\x1b[J",
    "\x1b[1J",
    "\x1b[2J",
    "\x1b[K",
    "\x1b[1K",
    "\x1b[2@",
    "\x1b[3P",
    "\x1b[2X",
    "\x1b[L",
    "\x1b[2M",
    "\x1b[S",
    "\x1b[T",
    "\x1b[2;5r",
    "\x1b[r",
    "\x1b[?2026h",
    "\x1b[?2026l",
    "\x1b[?1049h",
    "\x1b[?1049l",
    "\x1b[?25;2026h",
    "\x1b]8;;http://x\x1b\\",
    "\x1b]8;;\x07",
    "\x1b]2;title\x07",
    "\x1b(0",
    "\x1b(B",
    "lqkx",
    "\x0e",
    "\x0f",
    "\x1b[4h",
    "\x1b[4l",
    "\x1b[?7l",
    "\x1b[?7h",
    "\x1b[3b",
    "\x1bM",
    "\x1b"
    "D",
    "\x1b"
    "E",
    "\x1b"
    "7",
    "\x1b"
    "8",
    "\x1b#8",
    "\xe4\xb8\xad\xe6\x96\x87",
    "\xc3\xa9t\xc3\xa9",
    "e\xcc\x81",
    "\xcc\x81",
    "\xf0\x9f\x98\x80",
    "\xe3\x81\x82\xe3\x81\x84",
    "\xea\xb0\x80",
    "\xc2\xa9",
    "\xff",
    "\xe4\xb8",
    "\x1b[6n",
    "\x1b[c",
    "\x1b"
    "N",
    "\x1b)0",
    "x\x1b[5G",
    "\x1b[?6h",
    "\x1b[?6l",
    "\x1b[20h",
    "\x1b[20l",
    "\x1b[3g",
    "\x1b"
    "H",
    "\x1b[2Z",
    "\x1b[I",
    "0123456789012345678901234567890123456789",
    "\x1b[10;1H",
    "\x1b[?47h",
    "\x1b[?47l",
    "\x1b[s",
    "\x1b[u",
    "\x1b[2 q",
    "\x1b[!p",
    "\x1b"
    "c",
};

}  // namespace

// The span refers to the static table, so it stays valid for the whole run and takes its length
// from the array.
std::span<const char* const> stream_pieces() {
    return pieces;
}

// Gives one string per event, in the order they were sent, so a test can check both content and
// sequence with a single comparison.
std::vector<std::string> describe(const EventSink& events) {
    std::vector<std::string> out;
    for (const Event& e : events) {
        std::visit(
            [&](const auto& v) {
                using T = std::decay_t<decltype(v)>;
                // Used just for events with numeric fields. Texts are joined as strings, so a long
                // reply is not cut to the buffer's size.
                char buf[128];
                // The choice must be made at compile time, because the lambda is built once per
                // event type and members such as bytes do not exist in all of them.
                if constexpr (std::is_same_v<T, Reply>) {
                    out.push_back("Reply " + v.bytes);
                } else if constexpr (std::is_same_v<T, Title>) {
                    // An empty title still yields "Title " with its trailing space, which tells it
                    // apart from no title event.
                    out.push_back("Title " + v.text);
                } else if constexpr (std::is_same_v<T, Bell>) {
                    out.push_back("Bell");
                } else if constexpr (std::is_same_v<T, Clipboard>) {
                    out.push_back("Clipboard " + v.text);
                } else if constexpr (std::is_same_v<T, Scrolled>) {
                    std::snprintf(buf, sizeof buf, "Scrolled %llu-%llu h%llu c%d a%d i%d",
                                  static_cast<unsigned long long>(v.top),
                                  static_cast<unsigned long long>(v.bottom),
                                  static_cast<unsigned long long>(v.history_len), v.count,
                                  v.alternate, v.into_history);
                    out.push_back(buf);
                } else if constexpr (std::is_same_v<T, ScreenCleared>) {
                    std::snprintf(buf, sizeof buf, "ScreenCleared %llu a%d",
                                  static_cast<unsigned long long>(v.rows), v.alternate);
                    out.push_back(buf);
                } else if constexpr (std::is_same_v<T, ScrollbackCleared>) {
                    out.push_back("ScrollbackCleared");
                } else if constexpr (std::is_same_v<T, AltScreen>) {
                    out.push_back(v.active ? "AltScreen on" : "AltScreen off");
                } else if constexpr (std::is_same_v<T, Reset>) {
                    out.push_back("Reset");
                } else if constexpr (std::is_same_v<T, Osc>) {
                    out.push_back("Osc " + v.bytes);
                } else if constexpr (std::is_same_v<T, Apc>) {
                    out.push_back("Apc " + v.bytes);
                } else if constexpr (std::is_same_v<T, Dcs>) {
                    out.push_back("Dcs " + v.bytes);
                } else {
                    // The last branch takes whatever type is left, so an event type added without
                    // its own branch would be reported under this name.
                    out.push_back("Resized");
                }
            },
            e);
    }
    return out;
}

}  // namespace ombrix::terminal::testing
