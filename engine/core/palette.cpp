/*
 * Keeps a fixed table of commands and ranks it against a typed query. `search` passes the query
 * through `normalize` and compares it with text prepared from each entry's title, id and keywords.
 * Entries containing the query as a substring come before those that merely hold its characters in
 * order, which `subsequence_gap` scores. The results point into the constant table, and `envelope`
 * turns such a list into JSON. The prepared text is built on first use and unchanged after.
 */
#include "engine/core/palette.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <tuple>

#include <utf8proc.h>

#include "engine/common/utf8.h"

namespace ombrix::palette {

namespace {

using namespace std::string_view_literals;

// The catalogue's spans point into these arrays, so they need static storage. Word order counts:
// `search_texts` joins the words as listed, and an earlier word gives a smaller offset and a
// better rank.
constexpr std::string_view k_terminal_shell[] = {"terminal"sv, "shell"sv};
constexpr std::string_view k_split[] = {"vertical"sv, "side by side"sv};
constexpr std::string_view k_close[] = {"close"sv, "shell"sv};
constexpr std::string_view k_copy[] = {"clipboard"sv, "shell"sv};
constexpr std::string_view k_paste[] = {"clipboard"sv};
constexpr std::string_view k_find[] = {"search"sv, "history"sv};
constexpr std::string_view k_find_next[] = {"search"sv, "next"sv};
constexpr std::string_view k_find_previous[] = {"search"sv, "previous"sv};
constexpr std::string_view k_find_all[] = {"search"sv, "all"sv, "tabs"sv, "windows"sv};
constexpr std::string_view k_font_increase[] = {"zoom"sv, "larger"sv};
constexpr std::string_view k_font_decrease[] = {"zoom"sv, "smaller"sv};
constexpr std::string_view k_font_reset[] = {"zoom"sv, "default"sv};
constexpr std::string_view k_agent_overview[] = {"agents"sv, "control"sv, "reclaim"sv,
                                                 "sessions"sv};
constexpr std::string_view k_next_tab[] = {"tab"sv, "switch"sv, "right"sv};
constexpr std::string_view k_previous_tab[] = {"tab"sv, "switch"sv, "left"sv};
constexpr std::string_view k_next_pane[] = {"split"sv, "pane"sv, "switch"sv, "right"sv};
constexpr std::string_view k_previous_pane[] = {"split"sv, "pane"sv, "switch"sv, "left"sv};
constexpr std::string_view k_restart[] = {"reset"sv, "relaunch"sv, "shell"sv};
constexpr std::string_view k_quick[] = {"dropdown"sv, "hotkey"sv, "global"sv};
constexpr std::string_view k_settings[] = {"preferences"sv, "font"sv,   "theme"sv,
                                           "colours"sv,     "colors"sv, "profiles"sv};
constexpr std::string_view k_sound[] = {"bell"sv, "beep"sv,   "alert"sv, "audio"sv,
                                        "mute"sv, "silent"sv, "quiet"sv};
constexpr std::string_view k_save_layout[] = {"workspace"sv, "session"sv, "restore"sv};
constexpr std::string_view k_reclaim[] = {"agent"sv, "lease"sv, "input"sv, "control"sv};
constexpr std::string_view k_resume[] = {"agent"sv, "conversation"sv, "continue"sv};
constexpr std::string_view k_integrations[] = {"agent"sv, "hooks"sv, "mcp"sv, "setup"sv,
                                               "install"sv};
constexpr std::string_view k_timeline[] = {"agent"sv, "events"sv, "log"sv, "history"sv};
constexpr std::string_view k_updates[] = {"update"sv, "version"sv, "upgrade"sv};
constexpr std::string_view k_full_screen[] = {"fullscreen"sv, "window"sv, "maximize"sv};

// Shortcut symbols: U+2318 ⌘, U+21E7 ⇧, U+2325 ⌥, U+2303 ⌃, U+2192 →, U+2190 ←, U+2212 minus;
// "…" is U+2026. The modifier order differs between rows on purpose: it is what the menus show.
constexpr std::array<Command, command_count> catalogue = {{
    {"new-window", "New Window", "\u2318N", k_terminal_shell},
    {"new-tab", "New Tab", "\u2318T", k_terminal_shell},
    {"split", "Split Pane", "\u2318D", k_split},
    {"close-pane", "Close Pane", "\u2318W", k_close},
    {"copy", "Copy Selection", "\u2318C", k_copy},
    {"paste", "Paste Text", "\u2318V", k_paste},
    {"find", "Find in Scrollback", "\u2318F", k_find},
    {"find-next", "Find Next", "\u2318G", k_find_next},
    {"find-previous", "Find Previous", "\u2318\u21E7G", k_find_previous},
    {"find-all", "Find in All Terminals", "\u2325\u2318F", k_find_all},
    {"font-increase", "Increase Font Size", "\u2318+", k_font_increase},
    {"font-decrease", "Decrease Font Size", "\u2318\u2212", k_font_decrease},
    {"font-reset", "Reset Font Size", "\u23180", k_font_reset},
    {"agent-overview", "Agent Overview", "\u2325\u2318A", k_agent_overview},
    {"next-tab", "Show Next Tab", "\u21E7\u2318]", k_next_tab},
    {"previous-tab", "Show Previous Tab", "\u21E7\u2318[", k_previous_tab},
    {"next-pane", "Focus Next Pane", "\u2325\u2318\u2192", k_next_pane},
    {"previous-pane", "Focus Previous Pane", "\u2325\u2318\u2190", k_previous_pane},
    {"restart-terminal", "Restart Terminal", "\u21E7\u2318R", k_restart},
    {"quick-terminal", "Toggle Quick Terminal", "", k_quick},
    {"settings", "Settings\u2026", "\u2318,", k_settings},
    {"sound-settings", "Sound Settings\u2026", "", k_sound},
    {"save-layout", "Save Windows as Layout\u2026", "", k_save_layout},
    {"reclaim-control", "Reclaim Terminal Control", "", k_reclaim},
    {"resume-agent", "Resume Agent Conversation", "", k_resume},
    {"agent-integrations", "Agent Integrations\u2026", "", k_integrations},
    {"agent-timeline", "Agent Event Timeline\u2026", "", k_timeline},
    {"check-updates", "Check for Updates\u2026", "", k_updates},
    {"toggle-full-screen", "Toggle Full Screen", "\u2303\u2318F", k_full_screen},
}};

constexpr bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    while (!text.empty()) {
        const utf8::Decoded d = utf8::decode(text);
        if (d.valid) {
            out.push_back(d.code_point);
            text.remove_prefix(d.length);
        } else {
            out.push_back(0xFFFD);
            // Consuming at least one byte keeps the loop moving even if the decoder reports length
            // 0 for a bad sequence.
            text.remove_prefix(std::max<std::size_t>(d.length, 1));
        }
    }
    return out;
}

std::string encode(const std::u32string& text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text) utf8::append(out, c);
    return out;
}

std::string nfkc(const std::string& text) {
    utf8proc_uint8_t* mapped = nullptr;
    // STABLE, COMPOSE and COMPAT together ask for NFKC: the ligature U+FB01 becomes "fi", and a
    // full-width letter its plain form.
    const auto length = utf8proc_map(
        reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
        static_cast<utf8proc_ssize_t>(text.size()), &mapped,
        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
    // utf8proc allocates the result with malloc and leaves it to the caller. Taking ownership
    // before the error check frees it on both return paths.
    std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
    // The input is valid UTF-8 without NUL bytes, so mapping fails only for want of memory.
    if (length < 0 || mapped == nullptr) return text;
    return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(length));
}

// Sort key, smaller is better. `kind` is compared first, so Key{0, 40, 5} precedes Key{1, 0, 2};
// `where` is weighed only between matches of the same kind.
struct Key {
    int kind;           ///< 0 substring, 1 subsequence
    std::size_t where;  ///< byte offset of the substring, or gap characters of the subsequence
    std::size_t index;
    bool operator<(const Key& o) const {
        return std::tie(kind, where, index) < std::tie(o.kind, o.where, o.index);
    }
};

/// Least number of unmatched characters between the first and the last matched character over
/// every way of finding `needle` in `text` in order; nothing when it does not occur in order.
std::optional<std::size_t> subsequence_gap(const std::u32string& needle,
                                           const std::u32string& text) {
    constexpr std::int64_t none = -1;
    const std::size_t n = text.size();
    // r[p] is the smallest gap when the needle characters handled so far are all found in the
    // first p characters of the text, counting unmatched ones from the first match up to p. It
    // starts at 0 everywhere because characters before the first match cost nothing.
    std::vector<std::int64_t> r(n + 1, 0);
    std::vector<std::int64_t> s(n + 1, none);
    for (char32_t c : needle) {
        // A non-empty prefix cannot be found in zero characters. After a swap `s` holds an older
        // row, which this line and the loop overwrite completely.
        s[0] = none;
        for (std::size_t p = 0; p < n; ++p) {
            // Leaving text[p] unmatched adds one to the gap; matching it takes the previous row's
            // value at no cost, and the smaller wins. For "np" in "new pane", the row for n has
            // r[4] = 3 (e, w and the space), so the p at index 4 sets s[5] = 3, the final answer.
            s[p + 1] = s[p] == none ? none : s[p] + 1;
            if (text[p] == c && r[p] != none && (s[p + 1] == none || r[p] < s[p + 1]))
                s[p + 1] = r[p];
        }
        std::swap(r, s);
    }
    // The last match may end anywhere, so the least value of the row is taken; trailing characters
    // only raise a value and never hide the better one.
    std::optional<std::size_t> best;
    for (std::int64_t v : r) {
        if (v != none && (!best || static_cast<std::size_t>(v) < *best))
            best = static_cast<std::size_t>(v);
    }
    return best;
}

// The same normalised text in two forms: bytes for the substring search, code points so that gaps
// are counted in characters.
struct SearchText {
    std::string bytes;
    std::u32string chars;
};

const std::array<SearchText, command_count>& search_texts() {
    static const std::array<SearchText, command_count> texts = [] {
        std::array<SearchText, command_count> out;
        for (std::size_t i = 0; i < command_count; ++i) {
            const Command& c = catalogue[i];
            // Title first, then id, then keywords, so that a hit in the title has the smaller
            // offset. "clipboard" starts at byte 17 for Paste Text and at byte 20 for Copy
            // Selection, so paste ranks first despite its later catalogue place.
            std::string raw(c.title);
            raw += ' ';
            raw += c.id;
            raw += ' ';
            for (std::size_t k = 0; k < c.keywords.size(); ++k) {
                if (k) raw += ' ';
                raw += c.keywords[k];
            }
            // Entries go through the same `normalize` as the query so that both sides fold alike:
            // the ellipsis U+2026 in "Settings…" becomes three dots, and a query typed in either
            // form finds it.
            out[i].bytes = normalize(raw);
            out[i].chars = decode(out[i].bytes);
        }
        return out;
    }();
    return texts;
}

}  // namespace

std::span<const Command, command_count> commands() noexcept {
    return catalogue;
}

std::string normalize(std::string_view text) {
    std::u32string chars = decode(text);
    // Controls are replaced before trimming, so that a tab or newline at either end goes too, and
    // before `nfkc`, whose error check counts on input without NUL.
    for (char32_t& c : chars) {
        if (utf8::is_control(c) || c == 0x2028 || c == 0x2029) c = U' ';
    }
    std::size_t begin = 0;
    std::size_t end = chars.size();
    while (begin < end && is_white_space(chars[begin])) ++begin;
    while (end > begin && is_white_space(chars[end - 1])) --end;
    // NFKC comes before lower-casing so that compatibility letters are folded as well: full-width
    // U+FF21 becomes A here and a below.
    const std::u32string composed = decode(nfkc(encode(chars.substr(begin, end - begin))));
    std::string out;
    out.reserve(composed.size());
    for (char32_t c : composed) {
        // The one code point whose full lower-case mapping is longer than the simple one.
        if (c == 0x130) {
            out += "i\u0307";
            continue;
        }
        utf8::append(out,
                     static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    return out;
}

std::vector<const Command*> search(std::string_view query) {
    std::u32string needle = decode(normalize(query));
    // The cut is made on code points after normalising, so no character's bytes are split: of 200
    // characters, the first 128 count.
    if (needle.size() > needle_chars) needle.resize(needle_chars);
    std::vector<const Command*> out;
    if (needle.empty()) {
        for (const Command& c : catalogue) out.push_back(&c);
        return out;
    }
    const std::string needle_bytes = encode(needle);
    const auto& texts = search_texts();
    std::vector<std::pair<Key, const Command*>> ranked;
    for (std::size_t i = 0; i < command_count; ++i) {
        // No UTF-8 character begins inside another, so a byte search finds the same matches as a
        // character search. The subsequence test runs only when this one fails, so an entry is
        // ranked at most once.
        if (const auto at = texts[i].bytes.find(needle_bytes); at != std::string::npos) {
            ranked.push_back({Key{0, at, i}, &catalogue[i]});
        } else if (const auto gap = subsequence_gap(needle, texts[i].chars)) {
            ranked.push_back({Key{1, *gap, i}, &catalogue[i]});
        }
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    out.reserve(ranked.size());
    for (const auto& entry : ranked) out.push_back(entry.second);
    return out;
}

// Entries keep the order of the input, so the ranking survives into the reply. The pointers are
// read unchecked and must not be null.
json::Value envelope(std::span<const Command* const> commands) {
    json::Array list;
    list.reserve(commands.size());
    for (const Command* c : commands) {
        json::Array keywords;
        for (std::string_view k : c->keywords) keywords.emplace_back(k);
        json::Value entry;
        entry.set("id", c->id);
        entry.set("keywords", json::Value(std::move(keywords)));
        entry.set("shortcut", c->shortcut);
        entry.set("title", c->title);
        list.push_back(std::move(entry));
    }
    json::Value data;
    data.set("commands", json::Value(std::move(list)));
    data.set("version", 1);
    return data;
}

}  // namespace ombrix::palette
