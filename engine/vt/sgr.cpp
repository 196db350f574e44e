// SGR: the pen, its conversion into what a printed cell stores, and the style reports.

#include "engine/vt/terminal.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstddef>
#include <cstring>

namespace ombrix::terminal {

namespace {

using parser::ParamGroup;

// Colours are handled here in their 32-bit form (kind in the low byte; 0 = none, since only
// indexed and direct colours are built): built or copied byte by byte, each one stalled the
// load that read it back whole.
std::uint32_t indexed(std::uint32_t index) {
    return 2u | index << 8;
}

std::uint32_t colour_from(std::optional<std::uint16_t> v) {
    if (!v || *v > 255) return 0;
    return indexed(*v);
}

std::uint32_t rgb_from(std::optional<std::uint16_t> r, std::optional<std::uint16_t> g,
                       std::optional<std::uint16_t> b) {
    if (!r || !g || !b || *r > 255 || *g > 255 || *b > 255) return 0;
    return 3u | std::uint32_t{*r} << 8 | std::uint32_t{*g} << 16 | std::uint32_t{*b} << 24;
}

// The parameter groups of a control sequence as the SGR rules read them.
struct Groups {
    const std::vector<ParamGroup>& params;
    std::size_t size() const { return params.size(); }
    std::optional<std::uint16_t> first(std::size_t k) const { return params[k].first(); }
    /// Group k's first value, 0 when absent.
    std::uint16_t value(std::size_t k) const { return params[k].first().value_or(0); }
    static constexpr std::uint32_t direct_rgb(std::size_t) { return 0; }
    static constexpr std::uint32_t indexed_256(std::size_t) { return 0; }
    std::size_t group_size(std::size_t k) const { return params[k].size(); }
    std::optional<std::uint16_t> sub(std::size_t k, std::size_t j) const { return params[k][j]; }
};

// A plain SGR's groups: one value each, never a sub-parameter.
struct PlainGroups {
    const parser::Sgr& sgr;
    std::size_t size() const { return sgr.count; }
    std::optional<std::uint16_t> first(std::size_t k) const { return sgr[k]; }
    /// An absent value is stored as 0.
    std::uint16_t value(std::size_t k) const { return sgr.values[k]; }
    static constexpr std::size_t group_size(std::size_t) { return 1; }
    std::optional<std::uint16_t> sub(std::size_t k, std::size_t j) const {
        return j == 0 ? sgr[k] : std::nullopt;
    }
    /// The direct colour of the common `38;2;r;g;b` form at group i (any of 38, 48, 58), read
    /// straight from the values; 0 when the groups take another form, which the general rules
    /// then handle.
    std::uint32_t direct_rgb(std::size_t i) const {
        if (i + 4 >= sgr.count || sgr.values[i + 1] != 2 || (~sgr.present >> (i + 1) & 0xFu) != 0)
            return 0;
        const std::uint32_t r = sgr.values[i + 2];
        const std::uint32_t g = sgr.values[i + 3];
        const std::uint32_t b = sgr.values[i + 4];
        if ((r | g | b) > 255) return 0;
        return 3u | r << 8 | g << 16 | b << 24;
    }
    /// The same for the common `38;5;n` form.
    std::uint32_t indexed_256(std::size_t i) const {
        if (i + 2 >= sgr.count || sgr.values[i + 1] != 5 || (~sgr.present >> (i + 1) & 0x3u) != 0 ||
            sgr.values[i + 2] > 255)
            return 0;
        return indexed(sgr.values[i + 2]);
    }
};

// An extended colour (38, 48, 58) starting at group i: sets `out` to the colour when the groups
// name a valid one (else 0) and returns how many further groups they consumed.
template <class Params>
std::size_t extended_colour(const Params& params, std::size_t i, std::uint32_t& out) {
    out = 0;
    const std::size_t size = params.group_size(i);
    if (size > 1) {
        // The colon form never reaches into further groups.
        auto selector = params.sub(i, 1);
        if (selector == 5) {
            if (size >= 3) out = colour_from(params.sub(i, 2));
        } else if (selector == 2) {
            if (size >= 6)
                out = rgb_from(params.sub(i, 3), params.sub(i, 4), params.sub(i, 5));
            else if (size == 5)
                out = rgb_from(params.sub(i, 2), params.sub(i, 3), params.sub(i, 4));
        }
        return 0;
    }
    if (const std::uint32_t rgb = params.direct_rgb(i)) {
        out = rgb;
        return 4;
    }
    if (const std::uint32_t index = params.indexed_256(i)) {
        out = index;
        return 2;
    }
    if (i + 1 >= params.size()) return 0;
    auto selector = params.first(i + 1);
    auto first = [&](std::size_t k) { return k < params.size() ? params.first(k) : std::nullopt; };
    if (selector == 5) {
        // Both following groups are consumed, even when the index is missing.
        out = colour_from(first(i + 2));
        return std::min<std::size_t>(2, params.size() - 1 - i);
    }
    if (selector == 2) {
        out = rgb_from(first(i + 2), first(i + 3), first(i + 4));
        return std::min<std::size_t>(4, params.size() - 1 - i);
    }
    return 0;
}

// Applies SGR parameters to the pen, in order.
template <class Params>
void apply_sgr(Style& pen, const Params& params) {
    if (params.size() == 0) {
        pen = Style{};
        return;
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const std::uint16_t v = params.value(i);
        switch (v) {
        case 0: pen = Style{}; break;
        case 1: pen.attrs |= cell::attr::Bold; break;
        case 2: pen.attrs |= cell::attr::Dim; break;
        case 3: pen.attrs |= cell::attr::Italic; break;
        case 4:
            if (auto style = params.sub(i, 1))
                pen.underline = static_cast<std::uint8_t>(std::min<std::uint16_t>(*style, 5));
            else
                pen.underline = 1;
            break;
        case 5:
        case 6: pen.attrs |= cell::attr::Blink; break;
        case 7: pen.attrs |= cell::attr::Inverse; break;
        case 8: pen.attrs |= cell::attr::Hidden; break;
        case 9: pen.attrs |= cell::attr::Strike; break;
        case 21: pen.underline = 2; break;
        case 22:
            pen.attrs &= static_cast<std::uint16_t>(~(cell::attr::Bold | cell::attr::Dim));
            break;
        case 23: pen.attrs &= static_cast<std::uint16_t>(~cell::attr::Italic); break;
        case 24: pen.underline = 0; break;
        case 25: pen.attrs &= static_cast<std::uint16_t>(~cell::attr::Blink); break;
        case 27: pen.attrs &= static_cast<std::uint16_t>(~cell::attr::Inverse); break;
        case 28: pen.attrs &= static_cast<std::uint16_t>(~cell::attr::Hidden); break;
        case 29: pen.attrs &= static_cast<std::uint16_t>(~cell::attr::Strike); break;
        case 38:
        case 48:
        case 58: {
            std::uint32_t colour = 0;
            const std::size_t consumed = extended_colour(params, i, colour);
            if (colour != 0) {
                Color& slot = v == 38 ? pen.fg : v == 48 ? pen.bg : pen.underline_color;
                slot = std::bit_cast<Color>(colour);
            }
            i += consumed;
            break;
        }
        case 39: pen.fg = Color::default_fg(); break;
        case 49: pen.bg = Color::default_bg(); break;
        case 59: pen.underline_color = Color::absent(); break;
        default:
            std::uint32_t colour = 0;
            Color* slot = nullptr;
            if (v >= 30 && v <= 37) {
                colour = indexed(v - 30u);
                slot = &pen.fg;
            } else if (v >= 40 && v <= 47) {
                colour = indexed(v - 40u);
                slot = &pen.bg;
            } else if (v >= 90 && v <= 97) {
                colour = indexed(v - 82u);
                slot = &pen.fg;
            } else if (v >= 100 && v <= 107) {
                colour = indexed(v - 92u);
                slot = &pen.bg;
            }
            if (slot) *slot = std::bit_cast<Color>(colour);
            break;
        }
    }
}

// Kept out of line, so that the common shapes' path needs no registers of its own.
[[gnu::noinline]] void sgr_general(Style& pen, const PlainGroups& groups) {
    apply_sgr(pen, groups);
}

// The pen packed into two words. The pen's colours always hold 0 in the payload bytes their kind
// ignores (every colour SGR builds does, and so do the defaults), so equal pens pack equal.
StyleKey key_of(const Style& pen) {
    static_assert(offsetof(Style, bg) == 4 && offsetof(Style, attrs) == 12 &&
                  offsetof(Style, underline) == 14 && sizeof(Style) == 16);
    std::uint64_t colours;
    std::uint64_t rest;
    std::memcpy(&colours, &pen.fg, 8);
    std::memcpy(&rest, &pen.underline_color, 8);
    // The last byte is padding.
    return {colours, (rest & 0x00FFFFFFFFFFFFFFu) | std::uint64_t{1} << 63};
}

// The cell content for a pen that needs more than the compact direct foreground.
void build_template(const Style& pen, const common::Ref<Link>& link, CellTemplate& value) {
    auto index_of = [](Color c) -> std::optional<std::uint32_t> {
        switch (c.kind) {
        case Color::DefaultFg: return cell::word::IndexDefaultFg;
        case Color::DefaultBg: return cell::word::IndexDefaultBg;
        case Color::Indexed: return c.index();
        default: return std::nullopt;
        }
    };
    auto fg = index_of(pen.fg);
    auto bg = index_of(pen.bg);
    const bool needs_record = !fg || !bg || !pen.underline_color.is_absent();
    std::uint32_t w =
        needs_record ? (cell::word::IndexExtras | cell::word::IndexExtras << cell::word::BgShift)
                     : (*fg | *bg << cell::word::BgShift);
    w |= static_cast<std::uint32_t>(pen.attrs & cell::attr::All) << cell::word::AttrShift;
    w |= std::uint32_t{pen.underline & 0x7u} << cell::word::UnderlineShift;
    value.word = w;
    if (needs_record || link) {
        auto record = common::Ref<CellExtras>::make();
        if (needs_record) record->full_style = pen;
        record->link = link;
        value.record = std::move(record);
    } else {
        value.record.reset();
    }
}

// A pen whose cells store nothing but a direct foreground (the link aside): a direct foreground,
// the default background, no underline colour, attribute or underline.
bool is_compact(const StyleKey& key) {
    return (key.colours & 0x000000FF'000000FFu) ==
               (std::uint64_t{Color::DefaultBg} << 32 | Color::Rgb) &&
           (key.rest & 0x00FFFFFF'000000FFu) == Color::Absent;
}

// The style word of a compact pen: its direct foreground, red in the high byte.
std::uint32_t compact_word(const StyleKey& key) {
    return cell::word::CompactRgb |
           (std::byteswap(static_cast<std::uint32_t>(key.colours)) & 0xFFFFFFu);
}

// A new cache slot's link and content, when it has a link or record to let go of or the pen
// needs more than the compact word.
[[gnu::noinline]] const CellTemplate& fill_slot(StyleCache& slot, const Style& pen,
                                                const common::Ref<Link>& link, bool compact) {
    slot.link = link;
    if (compact) {
        slot.value.word = compact_word(slot.key);
        slot.value.record.reset();
    } else {
        build_template(pen, link, slot.value);
    }
    return slot.value;
}

void append_number(std::string& out, std::uint64_t v) {
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    (void)ec;
    out.append(buf, end);
}

void append_colour(std::string& out, const char* code, Color c) {
    if (c.kind == Color::Indexed) {
        out += ';';
        out += code;
        out += ";5;";
        append_number(out, c.index());
    } else if (c.kind == Color::Rgb) {
        out += ';';
        out += code;
        out += ";2;";
        append_number(out, c.payload[0]);
        out += ';';
        append_number(out, c.payload[1]);
        out += ';';
        append_number(out, c.payload[2]);
    }
}

}  // namespace

// The pen's cache slot is looked up again at the next print. An SGR that left the pen as it was
// finds the same slot, since the cache never holds a pen twice, and a search that hits changes
// nothing.
void Terminal::sgr(const std::vector<ParamGroup>& params) {
    apply_sgr(pen_, Groups{params});
    style_slot_.reset();
}

// The sequences most styled output is made of take the direct colours' own path: a reset, and a
// direct foreground or background (`38;2;r;g;b`, `48;2;r;g;b`), alone or both.
void Terminal::sgr(const parser::Sgr& params) {
    style_slot_.reset();
    const PlainGroups groups{params};
    // The direct colour at group i, set in `pen`; false when the groups there take another form.
    auto direct = [&](std::size_t i, Style& pen) {
        const std::uint16_t v = params.values[i];
        const std::uint32_t rgb = groups.direct_rgb(i);
        if ((v != 38 && v != 48) || rgb == 0) return false;
        (v == 38 ? pen.fg : pen.bg) = std::bit_cast<Color>(rgb);
        return true;
    };
    const std::size_t count = params.count;
    if (count == 5) {
        if (direct(0, pen_)) return;
    } else if (count == 10) {
        Style pen = pen_;
        if (direct(0, pen) && direct(5, pen)) {
            pen_ = pen;
            return;
        }
    } else if (count == 0 || (count == 1 && params.values[0] == 0)) {
        pen_ = Style{};
        return;
    }
    sgr_general(pen_, groups);
}

const CellTemplate& Terminal::style_template() {
    if (style_slot_ && !style_cache_[*style_slot_].empty()) [[likely]]
        return style_cache_[*style_slot_].value;
    const StyleKey key = key_of(pen_);
#pragma GCC unroll 4
    for (std::size_t k = 0; k < style_cache_.size(); ++k) {
        const StyleCache& slot = style_cache_[k];
        if (slot.key == key && slot.link == link_) {
            style_slot_ = k;
            return slot.value;
        }
    }
    const std::size_t k = style_cache_next_ % style_cache_.size();
    ++style_cache_next_;
    style_slot_ = k;
    StyleCache& slot = style_cache_[k];
    slot.key = key;
    const bool compact = is_compact(key) && !link_;
    if (compact && !slot.link && !slot.value.record) [[likely]] {
        slot.value.word = compact_word(key);
        return slot.value;
    }
    return fill_slot(slot, pen_, link_, compact);
}

std::string Terminal::sgr_report() const {
    std::string out = "0";
    struct Flag {
        std::uint16_t bit;
        const char* code;
    };
    static constexpr Flag flags[] = {{cell::attr::Bold, "1"},    {cell::attr::Dim, "2"},
                                     {cell::attr::Italic, "3"},  {cell::attr::Blink, "5"},
                                     {cell::attr::Inverse, "7"}, {cell::attr::Hidden, "8"},
                                     {cell::attr::Strike, "9"}};
    for (const Flag& f : flags) {
        if (pen_.attrs & f.bit) {
            out += ';';
            out += f.code;
        }
    }
    if (pen_.underline != 0) {
        out += ";4:";
        append_number(out, pen_.underline);
    }
    append_colour(out, "38", pen_.fg);
    append_colour(out, "48", pen_.bg);
    append_colour(out, "58", pen_.underline_color);
    out += 'm';
    return out;
}

void Terminal::decrqss(std::string_view request, EventSink& sink) {
    // Only the three settings are answered; the request's own bytes never reach the reply.
    std::string text;
    if (request == "m") {
        text = sgr_report();
    } else if (request == " q") {
        append_number(text, cursor_style_);
        text += " q";
    } else if (request == "r") {
        const Screen& s = active();
        append_number(text, s.scroll_top + 1);
        text += ';';
        append_number(text, s.scroll_bottom);
        text += 'r';
    } else {
        sink.emplace_back(Reply{"\x1bP0$r\x1b\\"});
        return;
    }
    sink.emplace_back(Reply{"\x1bP1$r" + text + "\x1b\\"});
}

}  // namespace ombrix::terminal
