// Control strings: OSC titles, colours, hyperlinks and clipboard writes; DCS and APC routing.

#include "engine/vt/terminal.h"

#include <charconv>

#include "engine/common/base64.h"

namespace ombrix::terminal {

namespace {

// Carries out finished control strings: `control_string` routes by kind, and `osc` reads the
// leading number and hands the remaining text to one handler. Handlers change terminal state
// (title, palette overrides, current link) or append events to the sink, where replies to the
// program travel as `Reply` events. OSC strings with an unknown or unreadable number, and DCS
// strings other than `$q` requests, are passed on as events, while a known OSC code with bad
// arguments is dropped without one. The helpers above the handlers split fields at ";" and decode
// UTF-8, numbers and colours; the limits here bound how much one string can store or send back.
constexpr std::size_t title_limit_bytes = 0x100000;
constexpr std::size_t title_limit_chars = 128;
constexpr std::size_t max_uri = 2048;
// Base64 turns 3 bytes into 4 characters, so 65536 bytes need 21846 groups, which is 87384
// characters. A text of that length can still decode to as many as 65538 bytes, so the decoded
// size has its own limit.
constexpr std::size_t max_clipboard_base64 = 87384;
constexpr std::size_t max_clipboard_bytes = 65536;
constexpr std::size_t max_colour_queries = 256;

// Covers C0, DEL and the C1 range. It takes decoded scalars, not bytes, because 0x80-0x9F also
// occur as continuation bytes inside ordinary characters.
bool is_control_char(char32_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// The clipboard query's reply echoes the selection into the program's input, where a shell
// reads it as typed text: only the standard selection letters may come back, at most 16 of
// them (none is allowed too).
bool is_selection_name(std::string_view selection) {
    constexpr std::size_t max_selection = 16;
    constexpr std::string_view letters = "cpqs01234567";
    return selection.size() <= max_selection &&
           selection.find_first_not_of(letters) == std::string_view::npos;
}

// Decodes UTF-8, calling `f` with each scalar value; invalid sequences give U+FFFD (one per
// maximal invalid prefix). Returns false when anything was invalid.
template <class F>
bool for_each_char(std::string_view s, F&& f) {
    bool valid = true;
    std::size_t i = 0;
    while (i < s.size()) {
        auto b = static_cast<std::uint8_t>(s[i]);
        if (b < 0x80) {
            f(char32_t{b});
            ++i;
            continue;
        }
        std::size_t len = parser::utf8_char_len(s, i);
        if (len == 0) {
            valid = false;
            f(U'\uFFFD');
            // One replacement per maximal prefix of a well-formed character.
            std::size_t expected = b >= 0xF0 && b <= 0xF4   ? 4
                                   : b >= 0xE0 && b <= 0xEF ? 3
                                   : b >= 0xC2 && b <= 0xDF ? 2
                                                            : 1;
            // At least one byte is skipped, so the loop makes progress. The bytes E2 82 41 give
            // one U+FFFD for the first two and then "A", since 0x41 cannot continue the character.
            std::size_t skip = 1;
            while (skip < expected && i + skip < s.size()) {
                auto c = static_cast<std::uint8_t>(s[i + skip]);
                // The second byte has a narrower range after four leads: E0 and F0 exclude
                // overlong forms, ED excludes surrogates and F4 excludes values above U+10FFFF.
                // Thus ED A0 stops after ED, and A0 is then judged on its own.
                std::uint8_t lo = 0x80, hi = 0xBF;
                if (skip == 1) {
                    if (b == 0xE0) lo = 0xA0;
                    if (b == 0xED) hi = 0x9F;
                    if (b == 0xF0) lo = 0x90;
                    if (b == 0xF4) hi = 0x8F;
                }
                if (c < lo || c > hi) break;
                ++skip;
            }
            i += skip;
            continue;
        }
        char32_t c = 0;
        if (len == 2)
            c = (char32_t(b & 0x1F) << 6) | (s[i + 1] & 0x3F);
        else if (len == 3)
            c = (char32_t(b & 0x0F) << 12) | (char32_t(s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
        else
            c = (char32_t(b & 0x07) << 18) | (char32_t(s[i + 1] & 0x3F) << 12) |
                (char32_t(s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
        f(c);
        i += len;
    }
    return valid;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        if (static_cast<std::uint8_t>(s[i]) < 0x80) {
            ++i;
            continue;
        }
        std::size_t len = parser::utf8_char_len(s, i);
        if (len == 0) return false;
        i += len;
    }
    return true;
}

// Invalid bytes become U+FFFD, so a damaged field fails to parse without spoiling its neighbours.
// A ";" is never swallowed by a replacement, because a skipped prefix takes in continuation bytes
// only, so fields split where they did before.
std::string lossy(std::string_view s) {
    if (is_valid_utf8(s)) return std::string(s);
    std::string out;
    for_each_char(s, [&](char32_t c) { cell::append_utf8(out, c); });
    return out;
}

// An unsigned decimal with at most one leading "+", fitting in 16 bits.
std::optional<std::uint16_t> parse_number(std::string_view s) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint32_t>(c - '0');
        // Checking after each digit keeps `v` at 65535 or less before the next multiplication, so
        // a long run of digits cannot overflow 32 bits. Leading zeros are accepted: "007" is 7.
        if (v > 65535) return std::nullopt;
    }
    return static_cast<std::uint16_t>(v);
}

// Empty text gives 0, and past eight digits the high bits are shifted out without an error.
// Callers therefore check the length themselves.
std::optional<std::uint32_t> hex_value(std::string_view s) {
    std::uint32_t v = 0;
    for (char c : s) {
        v <<= 4;
        if (c >= '0' && c <= '9')
            v |= static_cast<std::uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f')
            v |= static_cast<std::uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            v |= static_cast<std::uint32_t>(c - 'A' + 10);
        else
            return std::nullopt;
    }
    return v;
}

// Splits off the text before the first ";"; `rest` keeps what follows it.
std::string_view split_first(std::string_view& rest, bool& found) {
    auto semi = rest.find(';');
    // `found` tells "4" from "4;": both leave `rest` empty, but only the second had a separator.
    // The views point into the caller's text, which must outlive them.
    found = semi != std::string_view::npos;
    std::string_view head = rest.substr(0, semi);
    rest = found ? rest.substr(semi + 1) : std::string_view{};
    return head;
}

// Writes the low 16 bits as exactly four digits with leading zeros, so 0x0A0A becomes "0a0a".
void append_hex4(std::string& out, std::uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    for (int shift = 12; shift >= 0; shift -= 4) out += digits[(v >> shift) & 0xF];
}

}  // namespace

std::optional<std::uint32_t> parse_color(std::string_view text) {
    if (!text.empty() && text[0] == '#') {
        std::string_view digits = text.substr(1);
        auto v = hex_value(digits);
        if (!v) return std::nullopt;
        if (digits.size() == 6) return *v;
        if (digits.size() == 3) {
            std::uint32_t r = (*v >> 8) & 0xF, g = (*v >> 4) & 0xF, b = *v & 0xF;
            // Multiplying by 17 repeats the hex digit, which maps 0-15 exactly onto 0-255: "#f80"
            // becomes 0xFF8800.
            return (r * 17) << 16 | (g * 17) << 8 | b * 17;
        }
        return std::nullopt;
    }
    if (!text.starts_with("rgb:")) return std::nullopt;
    std::string_view rest = text.substr(4);
    std::uint32_t out = 0;
    for (int k = 0; k < 3; ++k) {
        auto slash = rest.find('/');
        // The last component takes all the remaining text, so an extra "/" lands in it and fails
        // as a hex digit.
        std::string_view comp = k < 2 ? rest.substr(0, slash) : rest;
        if (k < 2 && slash == std::string_view::npos) return std::nullopt;
        if (comp.empty() || comp.size() > 4) return std::nullopt;
        auto v = hex_value(comp);
        if (!v) return std::nullopt;
        // Each component is scaled by the largest value its own digit count can hold, so the
        // lengths may differ: "rgb:f/80/ffff" gives 255, 128 and 255. With at most four digits,
        // the product with 255 fits in 32 bits.
        std::uint32_t max = (1u << (4 * comp.size())) - 1;
        out = out << 8 | (*v * 255 / max);
        if (k < 2) rest = rest.substr(slash + 1);
    }
    return out;
}

void Terminal::control_string(const parser::String& s, EventSink& sink) {
    switch (s.kind) {
    case parser::StringKind::Osc: osc(s.bytes, s.st, sink); return;
    case parser::StringKind::Dcs:
        // Requests starting with "$q" are answered here, with the prefix removed; other DCS
        // strings go to the sink with their bytes unchanged.
        if (std::string_view(s.bytes).starts_with("$q")) {
            decrqss(std::string_view(s.bytes).substr(2), sink);
            return;
        }
        sink.emplace_back(Dcs{s.bytes});
        return;
    case parser::StringKind::Apc: sink.emplace_back(Apc{s.bytes}); return;
    case parser::StringKind::Pm:
    case parser::StringKind::Sos: return;
    }
}

void Terminal::osc(std::string_view data, bool st, EventSink& sink) {
    // Replies end the way the request did, with ST or BEL, so a program that waits for the
    // terminator it used itself will find it.
    const std::string_view terminator = st ? "\x1b\\" : "\x07";
    std::string_view rest = data;
    bool found = false;
    std::string_view code_text = split_first(rest, found);
    auto code = is_valid_utf8(code_text) ? parse_number(code_text) : std::nullopt;
    if (!code) {
        sink.emplace_back(Osc{std::string(data)});
        return;
    }
    switch (*code) {
    case 0:
    case 2:
        // The byte limit is tested before decoding and an oversized title leaves the old one in
        // place. The character limit works differently: it cuts the title short.
        if (rest.size() <= title_limit_bytes) set_title(rest, sink);
        return;
    case 4: osc_palette(rest, terminator, sink); return;
    case 8: osc_hyperlink(rest); return;
    case 10:
    case 11:
    case 12: osc_dynamic(*code, rest, terminator, sink); return;
    case 52: osc_clipboard(rest, terminator, sink); return;
    case 104: osc_reset_palette(rest); return;
    case 110:
    case 111:
    // Clearing `set` drops the override but leaves its stored colour. The codes 110-112 map to
    // three consecutive slots starting at `Palette::Foreground`, the same ones `osc_dynamic`
    // writes.
    case 112: palette_.overrides[Palette::Foreground + (*code - 110)].set = false; return;
    default: sink.emplace_back(Osc{std::string(data)}); return;
    }
}

void Terminal::set_title(std::string_view rest, EventSink& sink) {
    title_.clear();
    std::size_t chars = 0;
    for_each_char(rest, [&](char32_t c) {
        // Dropped control characters do not count towards the 128. An empty or fully filtered
        // title still clears the old one and sends an event.
        if (is_control_char(c) || chars >= title_limit_chars) return;
        cell::append_utf8(title_, c);
        ++chars;
    });
    sink.emplace_back(Title{title_});
}

void Terminal::color_reply(std::uint16_t code, Color colour, bool with_index, std::uint16_t index,
                           std::string_view terminator, EventSink& sink) {
    // For code 12 the `colour` argument is ignored, which is why `osc_dynamic` can pass the
    // default foreground for it.
    const std::uint32_t rgb = code == 12 ? palette_.cursor_color() : palette_.resolve(colour);
    std::string out = "\x1b]";
    out += std::to_string(code);
    out += ';';
    if (with_index) {
        out += std::to_string(index);
        out += ';';
    }
    out += "rgb:";
    // Multiplying by 257 repeats the byte to fill 16 bits: 0xAB becomes 0xABAB. Reading such a
    // reply back through `parse_color` gives the same 8-bit value.
    append_hex4(out, ((rgb >> 16) & 0xFF) * 257);
    out += '/';
    append_hex4(out, ((rgb >> 8) & 0xFF) * 257);
    out += '/';
    append_hex4(out, (rgb & 0xFF) * 257);
    out += terminator;
    sink.emplace_back(Reply{std::move(out)});
}

void Terminal::osc_palette(std::string_view raw, std::string_view terminator, EventSink& sink) {
    // `rest` and the fields cut from it are views into this copy, so it has to live as long as the
    // loop.
    const std::string text = lossy(raw);
    std::string_view rest = text;
    std::size_t queries = 0;
    while (!rest.empty()) {
        bool found = false;
        std::string_view index_text = split_first(rest, found);
        // Fields come in pairs, and an index with no ";" after it has no colour, so parsing ends
        // there. Pairs already handled stay in effect.
        if (!found) return;
        std::string_view spec = split_first(rest, found);
        auto index = parse_number(index_text);
        if (!index || *index > 255) continue;
        if (spec == "?") {
            // One string may hold a great many short queries, each with a longer reply, so the
            // replies are capped. Queries past the cap are skipped, but colours set later in the
            // same string still apply.
            if (queries++ < max_colour_queries)
                color_reply(4, Color::indexed(static_cast<std::uint8_t>(*index)), true, *index,
                            terminator, sink);
            continue;
        }
        if (auto rgb = parse_color(spec)) palette_.overrides[*index] = {true, *rgb};
    }
}

void Terminal::osc_dynamic(std::uint16_t code, std::string_view raw, std::string_view terminator,
                           EventSink& sink) {
    const std::string text = lossy(raw);
    std::string_view rest = text;
    bool more = true;
    // Each further field applies to the next code: "10;?;#fff" reports the foreground and sets the
    // background to white. An empty or unreadable field leaves its colour alone but still uses up
    // its code, and fields beyond code 12 are ignored.
    for (std::uint16_t c = code; c <= 12 && more; ++c) {
        std::string_view spec = split_first(rest, more);
        if (spec == "?") {
            color_reply(c, c == 11 ? Color::default_bg() : Color::default_fg(), false, 0,
                        terminator, sink);
            continue;
        }
        if (auto rgb = parse_color(spec))
            palette_.overrides[Palette::Foreground + (c - 10)] = {true, *rgb};
    }
}

void Terminal::osc_reset_palette(std::string_view raw) {
    // With no list, the 256 indexed colours are reset, while the overrides for codes 10-12 are
    // kept.
    if (raw.empty()) {
        for (std::size_t i = 0; i < 256; ++i) palette_.overrides[i].set = false;
        return;
    }
    const std::string text = lossy(raw);
    std::string_view rest = text;
    bool more = true;
    while (more) {
        std::string_view item = split_first(rest, more);
        if (auto index = parse_number(item); index && *index < 256)
            palette_.overrides[*index].set = false;
    }
}

void Terminal::osc_hyperlink(std::string_view rest) {
    auto semi = rest.find(';');
    // Without the second ";" the string is ignored and the current link stays. The text before
    // that ";" is not used.
    if (semi == std::string_view::npos) return;
    std::string_view uri = rest.substr(semi + 1);
    bool valid = !uri.empty() && uri.size() <= max_uri && is_valid_utf8(uri);
    if (valid) {
        for_each_char(uri, [&](char32_t c) {
            if (is_control_char(c)) valid = false;
        });
    }
    style_slot_.reset();
    // An empty URI is how a program ends a link. One that is too long, badly encoded or contains
    // control characters ends it too, so later text does not keep the previous target.
    if (!valid) {
        link_.reset();
        return;
    }
    // Each opened link gets a new number, even when the URI repeats. The counter goes from
    // 0xFFFFFFFF back to 1, so 0 is never assigned here.
    link_counter_ = link_counter_ == 0xFFFFFFFF ? 1 : link_counter_ + 1;
    link_ = common::Ref<Link>::make(std::string(uri), link_counter_);
}

void Terminal::osc_clipboard(std::string_view rest, std::string_view terminator, EventSink& sink) {
    auto semi = rest.find(';');
    if (semi == std::string_view::npos) return;
    std::string_view selection = rest.substr(0, semi);
    std::string_view data = rest.substr(semi + 1);
    // An unacceptable selection is replaced by "c", not rejected, so the query still gets an
    // answer and a write still goes through. The `Clipboard` event carries the text without the
    // selection.
    if (!is_selection_name(selection)) selection = "c";
    if (data == "?") {
        // The reply names the selection only: no clipboard is ever read back to the program.
        std::string out = "\x1b]52;";
        out += selection;
        out += ';';
        out += terminator;
        sink.emplace_back(Reply{std::move(out)});
        return;
    }
    // The encoded length is checked first, so oversized data is never decoded. Any failure here or
    // below drops the write without an event.
    if (data.size() > max_clipboard_base64) return;
    auto decoded = base64::decode_to_string(data, base64::Padding::Required);
    if (!decoded || decoded->size() > max_clipboard_bytes || !is_valid_utf8(*decoded)) return;
    sink.emplace_back(Clipboard{std::move(*decoded)});
}

}  // namespace ombrix::terminal
