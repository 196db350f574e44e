#include <algorithm>
#include <array>
#include <span>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "engine/common/saturating.h"
#include "engine/core/model.h"
#include "engine/core/placeholder.h"
#include "engine/core/wire.h"
#include "platform/clock.h"

namespace ombrix::model {

namespace {

using cell::Color;
using screen::Row;
using screen::Screen;

constexpr std::size_t link_table_limit = 256;
constexpr std::size_t link_table_large = 128;
constexpr std::size_t url_limit = 2048;

struct RowWork {
    RowIdentity identity{0, 0};
    const Row* row = nullptr;
    std::int32_t line = 0;
    std::uint64_t hash = 0;
    bool hash_it = true;
    std::vector<std::uint8_t> mask;
    std::vector<placeholder::Cell> placeholders;
};

using Spans = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

/// The palette resolved once for a whole build: what `Palette::resolve` gives, without its
/// per-colour lookups.
class Colours {
public:
    explicit Colours(const cell::Palette& palette) {
        for (unsigned i = 0; i < 256; ++i)
            table_[i] = palette.resolve(Color::indexed(static_cast<std::uint8_t>(i)));
        table_[default_fg] = palette.resolve(Color::default_fg());
        table_[default_bg] = palette.resolve(Color::default_bg());
    }

    [[nodiscard]] std::uint32_t operator()(Color color) const noexcept {
        switch (color.kind) {
        case Color::Indexed: return table_[color.index()];
        case Color::Rgb: return color.rgb24();
        case Color::DefaultBg: return table_[default_bg];
        default: return table_[default_fg];
        }
    }
    [[nodiscard]] std::uint32_t indexed(std::size_t i) const noexcept { return table_[i]; }

private:
    static constexpr std::size_t default_fg = 256;
    static constexpr std::size_t default_bg = 257;
    std::array<std::uint32_t, 258> table_{};
};

/// What a cell's style and width class decide of its hash and of its output. Trivial, so that
/// a table of them costs nothing to set up.
struct Look {
    /// Underline, attributes and width class, hashed with the code point.
    std::uint64_t looks;
    /// The resolved foreground and background, hashed.
    std::uint64_t colours;
    /// As displayed: after inverse and dim.
    Rgb fg;
    Rgb bg;
    /// The resolved underline colour, when the style has one.
    Rgb ucolor;
    /// The flags the style sets (the marks add theirs per cell).
    std::uint16_t flags;
    bool has_ucolor;
    /// No underline, no attribute, narrow: a space of this look is plain.
    bool plain;
    bool hidden;

    [[nodiscard]] static Look of(const cell::Style& style, std::uint32_t width_class,
                                 const Colours& resolved, bool reverse) {
        Look l;
        l.looks = (std::uint64_t{style.underline} << 8) | style.attrs |
                  (std::uint64_t{width_class} << 16);
        l.fg = resolved(style.fg);
        l.bg = resolved(style.bg);
        l.colours = (std::uint64_t{l.fg} << 32) | l.bg;
        if (reverse != ((style.attrs & cell::attr::Inverse) != 0)) std::swap(l.fg, l.bg);
        if (style.attrs & cell::attr::Dim) {
            auto dim = [](std::uint32_t v) {
                return std::min<std::uint32_t>(
                    static_cast<std::uint32_t>(static_cast<float>(v) * 0.65f), 255);
            };
            l.fg = dim(l.fg >> 16 & 0xff) << 16 | dim(l.fg >> 8 & 0xff) << 8 | dim(l.fg & 0xff);
        }
        std::uint16_t flags = 0;
        if (style.attrs & cell::attr::Bold) flags |= cell_flag::Bold;
        if (style.attrs & cell::attr::Italic) flags |= cell_flag::Italic;
        if (style.underline != 0) flags |= cell_flag::Underline;
        if (width_class == cell::word::Wide) flags |= cell_flag::Wide;
        if (style.attrs & cell::attr::Strike) flags |= cell_flag::Strike;
        flags |=
            static_cast<std::uint16_t>((style.underline & 0x7) << cell_flag::UnderlineStyleShift);
        l.flags = flags;
        l.has_ucolor = !style.underline_color.is_absent();
        l.ucolor = l.has_ucolor ? resolved(style.underline_color) : 0;
        l.plain = style.underline == 0 && width_class == cell::word::Narrow && style.attrs == 0;
        l.hidden = (style.attrs & cell::attr::Hidden) != 0;
        return l;
    }
};

/// The looks of the cells without a full style of their own, by style word, kept for the whole
/// build: a screen holds few distinct words, and both passes over a row meet the same ones.
class LookTable {
public:
    LookTable(const Colours& colours, bool reverse) : colours_(colours), reverse_(reverse) {}

    [[nodiscard]] const Look& of(const cell::Cell& cell) {
        const std::size_t slot = (cell.style * 0x9E3779B1u) >> (32 - slot_bits);
        const std::uint64_t bit = std::uint64_t{1} << (slot % 64);
        if ((used_[slot / 64] & bit) == 0 || words_[slot] != cell.style) {
            looks_[slot] = Look::of(cell.effective_style(), cell.width_class(), colours_, reverse_);
            words_[slot] = cell.style;
            used_[slot / 64] |= bit;
        }
        return looks_[slot];
    }
    [[nodiscard]] Look styled(const cell::Cell& cell) const {
        return Look::of(cell.extras->full_style, cell.width_class(), colours_, reverse_);
    }

private:
    static constexpr unsigned slot_bits = 8;
    static constexpr std::size_t slots = std::size_t{1} << slot_bits;
    const Colours& colours_;
    bool reverse_;
    std::array<std::uint64_t, slots / 64> used_{};
    // Read only where `used_` has the slot's bit.
    std::array<std::uint32_t, slots> words_;
    std::array<Look, slots> looks_;
};

/// The looks of a row's cells, remembering the last one's: a run of cells with the same style
/// word (and the same record, for a full style of its own) shares it.
class Looks {
public:
    explicit Looks(LookTable& table) : table_(table) {}

    [[nodiscard]] const Look& of(const cell::Cell& cell) {
        const cell::CellExtras* styled =
            cell.extras && cell.extras->has_full_style() ? cell.extras.get() : nullptr;
        if (!last_ || word_ != cell.style || styled_ != styled) [[unlikely]] {
            if (styled) {
                own_ = table_.styled(cell);
                last_ = &own_;
            } else {
                last_ = &table_.of(cell);
            }
            word_ = cell.style;
            styled_ = styled;
        }
        return *last_;
    }

private:
    LookTable& table_;
    std::uint32_t word_ = 0;
    const cell::CellExtras* styled_ = nullptr;
    const Look* last_ = nullptr;
    Look own_;
};

/// What one snapshot build works on, filled in step by step.
struct Work {
    explicit Work(const Model& m)
        : screen(m.active_screen()),
          colours(m.terminal.palette()),
          reverse(m.terminal.modes().reverse_video),
          looks(colours, reverse) {}

    const Screen& screen;
    const Colours colours;
    const bool reverse;
    LookTable looks;
    /// The wall clock read once for the whole build.
    std::uint64_t wall = 0;
    bool chrome_active = false;
    bool animating = false;
    std::uint64_t offset = 0;
    std::size_t n_rows = 0;
    std::vector<RowWork> rows;
    /// Find-mark spans of each row (empty without a mark).
    std::vector<Spans> spans;
    std::optional<Match> active_match;
    std::optional<screen::ResolvedSelection> selection;
    std::uint64_t frame = 0;
    /// The application holds the baseline this snapshot can be a delta of.
    bool partial_possible = false;
    std::vector<std::uint64_t> dirty;
    std::optional<std::uint64_t> shift;
    bool partial = false;
    /// The link table sent with the snapshot, and each link's index in it.
    std::vector<std::string> table;
    std::unordered_map<std::string, std::uint64_t> table_index;
    bool table_indexed = false;

    void all_dirty() {
        dirty.clear();
        for (std::size_t i = 0; i < n_rows; ++i) dirty.push_back(i);
    }
};

bool url_indexable(const std::string& url) {
    if (url.empty() || url.size() > url_limit) return false;
    // Control characters: C0, DEL and the C1 range (as UTF-8: C2 80..C2 9F).
    for (std::size_t i = 0; i < url.size(); ++i) {
        const auto b = static_cast<unsigned char>(url[i]);
        if (b < 0x20 || b == 0x7f) return false;
        if (b == 0xC2 && i + 1 < url.size()) {
            const auto n = static_cast<unsigned char>(url[i + 1]);
            if (n >= 0x80 && n <= 0x9f) return false;
        }
    }
    return true;
}

std::uint32_t theme_background(const cell::Palette& palette) {
    const auto& entry = palette.theme[cell::Palette::Background];
    return entry.set ? entry.rgb : palette.default_bg;
}

// Step 7: what every row's look depends on besides its cells.
std::uint64_t frame_hash(const Model& m, const Work& w) {
    const Screen& screen = w.screen;
    const std::uint64_t offset = w.offset;
    const auto& selection = w.selection;
    const auto& active = w.active_match;
    const auto& palette = m.terminal.palette();
    std::uint64_t h = hash_seed;
    h = mix(h, w.colours(Color::default_fg()));
    h = mix(h, w.colours(Color::default_bg()));
    h = mix(h, theme_background(palette));
    const auto& ov = palette.overrides[cell::Palette::Cursor];
    const auto& th = palette.theme[cell::Palette::Cursor];
    h = mix(h, ov.set ? ov.rgb : th.set ? th.rgb : 0xFFFFFFFFull);
    for (std::size_t i = 0; i < 256; ++i) h = mix(h, w.colours.indexed(i));

    const bool reverse = m.terminal.modes().reverse_video;
    std::uint64_t f = mix(0x9E3779B97F4A7C15ull, reverse ? 1 : 0);
    f = mix(f, (screen.cols << 32) + screen.row_count());
    f = mix(f, h);
    if (!selection) {
        f = mix(f, 0);
    } else {
        f = mix(f, 1);
        f = mix(f, screen.scrollback.size() - offset);
        f = mix(f, selection->first_line);
        f = mix(f, selection->first_col);
        f = mix(f, selection->last_line);
        f = mix(f, selection->last_col);
    }
    if (!active) {
        f = mix(f, 0);
    } else {
        f = mix(f, 1);
        f = mix(f, offset);
        f = mix(f, static_cast<std::uint64_t>(static_cast<std::int64_t>(active->line)));
        f = mix(f, active->start);
        f = mix(f, active->end);
    }
    f = mix(f, m.mark ? w.rows.size() : 0);
    if (m.mark) {
        for (const auto& row : w.spans) {
            f = mix(f, row.size());
            for (const auto& [s, e] : row) {
                f = mix(f, s);
                f = mix(f, e);
            }
        }
    }
    f = mix(f, (std::uint64_t{m.cell_width} << 32) + m.cell_height);
    return f;
}

struct IdentityHash {
    std::size_t operator()(const RowIdentity& id) const noexcept {
        return static_cast<std::size_t>(mix(mix(hash_seed, id.first), id.second));
    }
};

// Step 8: the offset between the new rows and the baseline, found from the first row whose id
// changed. The first such row is looked up by a plain scan, which finds scrolled content at
// once; when it finds nothing (a screen switch, a clear), the later rows are looked up in
// indexes, so that a tall screen does not cost rows squared.
std::int64_t identity_offset(const std::vector<RowWork>& work, const SentRows& base) {
    const std::size_t n = work.size();
    std::unordered_map<RowIdentity, std::size_t, IdentityHash> in_base;
    std::unordered_map<RowIdentity, std::size_t, IdentityHash> in_new;
    bool indexed = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (work[i].identity.first == base.identities[i].first) continue;
        if (indexed) {
            if (auto it = in_base.find(work[i].identity); it != in_base.end()) {
                return static_cast<std::int64_t>(it->second) - static_cast<std::int64_t>(i);
            }
            if (auto it = in_new.find(base.identities[i]); it != in_new.end()) {
                return static_cast<std::int64_t>(i) - static_cast<std::int64_t>(it->second);
            }
            continue;
        }
        for (std::size_t j = 0; j < n; ++j) {
            if (base.identities[j] == work[i].identity)
                return static_cast<std::int64_t>(j) - static_cast<std::int64_t>(i);
        }
        for (std::size_t k = 0; k < n; ++k) {
            if (work[k].identity == base.identities[i])
                return static_cast<std::int64_t>(i) - static_cast<std::int64_t>(k);
        }
        // The first occurrence of each identity, as the scans above would find it.
        in_base.reserve(n);
        in_new.reserve(n);
        for (std::size_t j = 0; j < n; ++j) {
            in_base.emplace(base.identities[j], j);
            in_new.emplace(work[j].identity, j);
        }
        indexed = true;
    }
    return 0;
}

// Step 4b: the rows on view, with their identities.
void collect_rows(const Model& m, Work& w) {
    w.offset = w.screen.display_offset;
    w.n_rows = static_cast<std::size_t>(m.rows);
    w.rows.resize(w.n_rows);
    for (std::size_t i = 0; i < w.n_rows; ++i) {
        RowWork& r = w.rows[i];
        r.line = static_cast<std::int32_t>(static_cast<std::int64_t>(i) -
                                           static_cast<std::int64_t>(w.offset));
        r.row = w.screen.line(r.line);
        if (r.row) r.identity = {r.row->id, r.row->generation};
    }
}

// Step 5: find marks.
void find_marks(const Model& m, Work& w) {
    if (!m.mark) return;
    w.spans.resize(w.n_rows);
    for (std::size_t i = 0; i < w.n_rows; ++i) {
        w.spans[i] = line_matches(w.screen, w.rows[i].line, m.mark->text);
        std::uint64_t width = 0;
        for (const auto& [s, e] : w.spans[i]) width = std::max(width, e);
        w.rows[i].mask.assign(width, 0);
        for (const auto& [s, e] : w.spans[i])
            std::fill(w.rows[i].mask.begin() + s, w.rows[i].mask.begin() + e, 1);
    }
    w.active_match = m.current_mark();
}

// Step 8: seeds, and the hashes of rows the baseline already has.
void reuse_baseline(const Model& m, std::optional<std::uint64_t> since, Work& w) {
    const std::optional<SentRows>& sent = m.sent_rows;
    const std::size_t n_rows = w.n_rows;
    const std::uint64_t seed = mix(hash_seed, w.reverse ? 1 : 0);
    w.partial_possible = sent && since && *since == sent->generation && sent->cols == m.cols &&
                         sent->hashes.size() == n_rows;
    for (auto& r : w.rows) r.hash = seed;
    if (!sent || sent->frame_hash != w.frame || !w.partial_possible ||
        sent->identities.size() != n_rows || sent->placeholder_rows.size() != n_rows)
        return;
    const std::int64_t d = (!m.mark && !w.selection) ? identity_offset(w.rows, *sent) : 0;
    for (std::size_t i = 0; i < n_rows; ++i) {
        RowWork& r = w.rows[i];
        if (r.identity.first == 0) continue;
        std::optional<std::size_t> base;
        if (sent->identities[i] == r.identity) {
            base = i;
        } else if (d != 0) {
            const std::int64_t j = static_cast<std::int64_t>(i) + d;
            if (j >= 0 && j < static_cast<std::int64_t>(n_rows) &&
                sent->identities[static_cast<std::size_t>(j)] == r.identity) {
                base = static_cast<std::size_t>(j);
            }
        }
        if (base && !sent->placeholder_rows[*base]) {
            r.hash = sent->hashes[*base];
            r.hash_it = false;
        }
    }
}

/// The marks one cell shows: selected, a find match, the active match.
struct Marks {
    bool selected = false;
    bool matched = false;
    bool active = false;
};

/// The marks of a row's cells.
class RowMarks {
public:
    RowMarks(const Work& w, const RowWork& r)
        : w_(w),
          r_(r),
          active_(w.active_match && w.active_match->line == r.line ? &*w.active_match : nullptr),
          any_(w.selection || !r.mask.empty() || active_) {}

    /// Some cell of the row may show a mark.
    [[nodiscard]] bool any() const noexcept { return any_; }
    [[nodiscard]] Marks at(std::size_t c) const {
        if (!any_) return {};
        return {w_.selection && w_.screen.selected_in(w_.selection, r_.line, c),
                c < r_.mask.size() && r_.mask[c] != 0,
                active_ && active_->start <= c && c < active_->end};
    }

private:
    const Work& w_;
    const RowWork& r_;
    const Match* active_;
    bool any_;
};

/// Where a row's blank tail starts, for the steps that take it whole: every cell from there on is
/// the same blank without extras (the row's size when it has no such tail).
std::size_t blank_tail_from(const screen::CellView& cells) {
    if (cells.stored() >= cells.size() || cells.tail_blank().extras) return cells.size();
    return cells.stored();
}

// Step 9: row hashing, and the placeholder cells of each hashed row.
void hash_rows(Work& w) {
    for (RowWork& r : w.rows) {
        if (!r.hash_it || !r.row) continue;
        std::uint64_t h = r.hash;
        const RowMarks row_marks(w, r);
        Looks looks(w.looks);
        const screen::CellView cells = r.row->view();
        const auto look_and_marks = [&](const Look& look, const cell::Cell& cell, std::size_t c) {
            const Marks marks = row_marks.at(c);
            h = mix(h, (look.looks << 32) | cell.codepoint);
            h = mix(h, look.colours);
            h = mix(h, std::uint64_t{marks.selected} + 2 * std::uint64_t{marks.matched} +
                           4 * std::uint64_t{marks.active});
        };
        const std::size_t per_cell = blank_tail_from(cells);
        for (std::size_t c = 0; c < per_cell; ++c) {
            const cell::Cell& cell = cells[c];
            const Look& look = looks.of(cell);
            look_and_marks(look, cell, c);
            if (cell.extras) [[unlikely]] {
                for (std::uint32_t mark_cp : cell.extras->combining.as_slice()) h = mix(h, mark_cp);
                if (cell.extras->link) {
                    for (unsigned char b : cell.extras->link->uri) h = mix(h, b);
                }
            }
            if (look.has_ucolor) h = mix(h, 0x10000000000ull | look.ucolor);
            if (cell.codepoint == placeholder::code_point) [[unlikely]] {
                const cell::Style style = cell.effective_style();
                const auto marks_cp = cell.extras ? cell.extras->combining.as_slice()
                                                  : std::span<const std::uint32_t>{};
                if (auto p = placeholder::placeholder_cell(cell.codepoint, style.fg.to_u32(),
                                                           style.underline_color.to_u32(), marks_cp,
                                                           c)) {
                    r.placeholders.push_back(*p);
                }
            }
        }
        // The blank tail: one cell without extras over and over, hashed as the cells above.
        if (per_cell < cells.size()) {
            const cell::Cell& blank = cells.tail_blank();
            const Look& look = looks.of(blank);
            for (std::size_t c = per_cell; c < cells.size(); ++c) {
                look_and_marks(look, blank, c);
                if (look.has_ucolor) h = mix(h, 0x10000000000ull | look.ucolor);
            }
        }
        r.hash = h;
    }
}

// Step 10: dirty rows, shift and partial.
void choose_dirty(const Model& m, bool allow_shift, Work& w) {
    const std::size_t n_rows = w.n_rows;
    const auto& rows = w.rows;
    if (w.partial_possible) {
        const auto& base = m.sent_rows->hashes;
        for (std::size_t i = 0; i < n_rows; ++i) {
            if (rows[i].hash != base[i]) w.dirty.push_back(i);
        }
        if (allow_shift && w.dirty.size() > n_rows / 2 && n_rows > 2) {
            std::vector<std::size_t> candidates;
            for (std::size_t r = 0; r < std::min<std::size_t>(4, n_rows) && candidates.size() < 8;
                 ++r) {
                for (std::size_t s = 1; s + r < n_rows && candidates.size() < 8; ++s) {
                    if (rows[r].hash == base[r + s] &&
                        std::find(candidates.begin(), candidates.end(), s) == candidates.end()) {
                        candidates.push_back(s);
                    }
                }
            }
            std::size_t best = 0;
            std::size_t best_count = 0;
            for (std::size_t s : candidates) {
                std::size_t count = 0;
                for (std::size_t i = 0; i + s < n_rows; ++i) count += rows[i].hash == base[i + s];
                if (count > best_count) {
                    best = s;
                    best_count = count;
                }
            }
            if (best != 0 && best_count >= n_rows - n_rows / 2) {
                std::vector<std::uint64_t> shifted;
                for (std::size_t i = 0; i < n_rows; ++i) {
                    if (i + best >= n_rows || rows[i].hash != base[i + best]) shifted.push_back(i);
                }
                if (shifted.size() < w.dirty.size()) {
                    w.dirty = std::move(shifted);
                    w.shift = best;
                }
            }
        }
    }
    w.partial = w.partial_possible && w.dirty.size() < n_rows;
    if (!w.partial) {
        w.all_dirty();
        w.shift.reset();
    }
}

// Step 11: the link table. A partial snapshot extends the one the application has, unless the
// dirty rows' new links would overflow it: then the snapshot is complete.
void start_link_table(const Model& m, Work& w) {
    if (w.partial) w.table = m.links;
    const std::size_t room = link_table_limit - std::min(w.table.size(), link_table_limit);
    if (w.partial && room < w.dirty.size() * m.cols) {
        std::unordered_set<std::string> counted;
        bool overflow = false;
        for (auto i : w.dirty) {
            const Row* row = w.rows[i].row;
            if (!row || overflow) continue;
            const cell::Link* last = nullptr;
            for (const auto& cell : row->view()) {
                if (!cell.extras || !cell.extras->link) continue;
                const cell::Link* link = cell.extras->link.get();
                if (link == last) continue;
                last = link;
                if (!url_indexable(link->uri) || counted.contains(link->uri)) continue;
                if (std::find(w.table.begin(), w.table.end(), link->uri) != w.table.end()) continue;
                counted.insert(link->uri);
                if (counted.size() > room) {
                    overflow = true;
                    break;
                }
            }
        }
        if (overflow) {
            w.partial = false;
            w.shift.reset();
            w.all_dirty();
            w.table.clear();
        }
    }
}

/// The link's index in the table, adding it while there is room. The index of the table is
/// built when the first link is looked up: most snapshots have none.
std::optional<std::uint64_t> link_index(Work& w, const cell::Link* link) {
    if (!url_indexable(link->uri)) return std::nullopt;
    if (!w.table_indexed) {
        for (std::size_t i = 0; i < w.table.size(); ++i) w.table_index.emplace(w.table[i], i);
        w.table_indexed = true;
    }
    if (auto it = w.table_index.find(link->uri); it != w.table_index.end()) return it->second;
    if (w.table.size() >= link_table_limit) return std::nullopt;
    w.table.push_back(link->uri);
    w.table_index.emplace(link->uri, w.table.size() - 1);
    return w.table.size() - 1;
}

/// A row's line as it is gathered: ASCII goes through a stack buffer appended in blocks, since a
/// call per character costs more than the character.
class LineText {
public:
    explicit LineText(std::string& line) : line_(line) {}
    LineText(const LineText&) = delete;
    LineText& operator=(const LineText&) = delete;

    /// Appends one character; the view of it stays valid until the next append.
    std::string_view add(char c) {
        if (n_ == sizeof buf_) flush();
        buf_[n_] = c;
        return {buf_ + n_++, 1};
    }
    /// Appends the cell's text; the view of it stays valid until the next append.
    std::string_view add(const cell::Cell& cell) {
        flush();
        const std::size_t at = line_.size();
        cell.append_text(line_);
        return std::string_view(line_).substr(at);
    }
    /// Appends `n` spaces.
    void spaces(std::size_t n) {
        flush();
        line_.append(n, ' ');
    }
    void flush() {
        line_.append(buf_, n_);
        n_ = 0;
    }

private:
    std::string& line_;
    char buf_[256];
    std::size_t n_ = 0;
};

/// The cells of a snapshot as `CellOut` records.
class CellList {
public:
    CellList(std::vector<CellOut>& cells, bool compact) : cells_(cells), compact_(compact) {}

    bool add(std::int32_t row, std::uint64_t col, std::string_view text, Rgb fg, Rgb bg,
             std::uint16_t flags, std::optional<Rgb> ucolor, std::optional<std::uint64_t> link) {
        cells_.emplace_back(row, col, std::string(text), fg, bg, flags, ucolor, link, compact_);
        return true;
    }

private:
    std::vector<CellOut>& cells_;
    bool compact_;
};

// Step 12: cells and lines of the dirty rows, each cell given to `sink`; false as soon as the
// sink refuses one.
template <typename Sink>
bool write_rows(const Model& m, Work& w, Sink& sink, SnapshotOut& out) {
    out.lines.reserve(w.dirty.size());
    const std::uint32_t theme_bg = theme_background(m.terminal.palette());
    for (auto i : w.dirty) {
        const RowWork& r = w.rows[i];
        // `lines` holds room for every dirty row, so the reference stays valid.
        std::string& line = out.lines.emplace_back();
        if (!r.row) continue;
        const screen::CellView cells = r.row->view();
        line.reserve(cells.size());
        LineText text(line);
        const RowMarks row_marks(w, r);
        Looks looks(w.looks);
        // Read through a local span: stores of the text and the cells could alias the row, and
        // would have its members reloaded for every cell.
        const std::span<const placeholder::Cell> placeholders(r.placeholders);
        std::size_t next_placeholder = 0;
        const cell::Link* last_link = nullptr;
        std::optional<std::uint64_t> last_index;
        // A blank tail that shows as plain spaces on the theme's background gives no cells, only
        // its spaces in the line.
        std::size_t per_cell = cells.size();
        if (const std::size_t tail = blank_tail_from(cells);
            tail < cells.size() && !row_marks.any()) {
            const Look& look = looks.of(cells.tail_blank());
            if (look.plain && look.bg == theme_bg && !look.has_ucolor) per_cell = tail;
        }
        for (std::size_t c = 0; c < per_cell; ++c) {
            const cell::Cell& cell = cells[c];
            const Look& look = looks.of(cell);
            bool is_placeholder = false;
            while (next_placeholder < placeholders.size() &&
                   placeholders[next_placeholder].col < c) {
                ++next_placeholder;
            }
            if (next_placeholder < placeholders.size() && placeholders[next_placeholder].col == c) {
                is_placeholder = true;
            }
            std::string_view shown;
            if (!cell.is_spacer() && !is_placeholder) {
                if (look.hidden) {
                    shown = text.add(' ');
                } else if (!cell.extras && cell.codepoint < 0x80) {
                    shown = text.add(static_cast<char>(cell.codepoint));
                } else {
                    shown = text.add(cell);
                }
            }
            const Marks marks = row_marks.at(c);
            const bool has_link = cell.extras && cell.extras->link;
            const bool plain_space = look.plain && cell.codepoint == ' ' &&
                                     cell.combining_len() == 0 && !marks.selected &&
                                     !marks.matched && !marks.active;
            if (plain_space && look.bg == theme_bg && !has_link && !look.has_ucolor) continue;

            std::uint16_t flags = 0;
            std::optional<Rgb> ucolor;
            if (!plain_space) {
                flags = look.flags;
                if (marks.selected) flags |= cell_flag::Selected;
                if (marks.matched) flags |= cell_flag::Match;
                if (marks.active) flags |= cell_flag::ActiveMatch;
                if ((flags & cell_flag::Underline) && look.has_ucolor) ucolor = look.ucolor;
            }
            std::optional<std::uint64_t> link;
            if (has_link) {
                const cell::Link* uri = cell.extras->link.get();
                if (uri != last_link) {
                    last_link = uri;
                    last_index = link_index(w, uri);
                }
                link = last_index;
            }
            if (!sink.add(static_cast<std::int32_t>(i), c, shown, look.fg, look.bg, flags, ucolor,
                          link)) {
                return false;
            }
        }
        text.spaces(cells.size() - per_cell);
        text.flush();
    }
    return true;
}

// Step 12, as the request asks: the binary block when every cell fits it, else cell records.
// A build given up on a cell added the same links in the same order as the next one will, so
// the link table comes out as one build would leave it.
void write_cells(const Model& m, bool compact, bool binary, Work& w, SnapshotOut& out) {
    // Growing a whole screen's cells costs more than the cells themselves.
    const std::size_t most = w.dirty.size() * static_cast<std::size_t>(w.screen.cols);
    if (binary) {
        wire::CellBlock block;
        // Room for a cell of one text byte each, and for the last to take the most any can.
        block.reserve(most * (wire::binary_cell_base + 1) + wire::CellBlock::most(0xFF));
        if (write_rows(m, w, block, out)) {
            out.cells_binary = CellsBinary{block.count(), block.size(), wire::binary_cells_version};
            out.cells_block = std::move(block).take();
            return;
        }
        out.lines.clear();
    }
    out.cells.reserve(most);
    CellList list(out.cells, compact);
    (void)write_rows(m, w, list, out);
}

// Step 13: images: placements, then the fragments of placeholder rows.
std::expected<void, std::string> add_images(const Model& m, const Work& w, SnapshotOut& out) {
    const bool alternate = m.terminal.modes().alternate_active;
    out.images = m.graphics.placement_objects(alternate, w.offset, m.rows);
    for (std::size_t i = 0; i < w.n_rows; ++i) {
        if (w.rows[i].placeholders.empty()) continue;
        for (const auto& fragment : placeholder::fragments(
                 w.rows[i].placeholders, i, m.graphics, m.cell_width, m.cell_height, alternate)) {
            auto object =
                placeholder::fragment_object(fragment, m.graphics, alternate, out.images.size());
            if (!object) return std::unexpected(object.error());
            out.images.push_back(*object);
        }
    }
    return {};
}

// Step 14: the screen's state beside the rows.
void add_state(Model& m, const Work& w, SnapshotOut& out) {
    const auto& modes = m.terminal.modes();
    const Screen& screen = w.screen;
    out.revision = m.generation;
    out.cols = m.cols;
    out.rows = m.rows;
    out.title = m.title;
    out.animating = w.animating;
    out.cursor_row = static_cast<std::int32_t>(static_cast<std::int64_t>(screen.cursor.row) +
                                               static_cast<std::int64_t>(w.offset));
    out.cursor_col = screen.cursor.col;
    out.cursor_visible = modes.cursor_visible && w.offset == 0;
    out.bracketed_paste = modes.bracketed_paste;
    out.app_cursor = modes.app_cursor;
    out.mouse_mode = modes.mouse_click || modes.mouse_drag || modes.mouse_motion;
    out.mouse_sgr = modes.mouse_sgr;
    out.mouse_drag = modes.mouse_drag || modes.mouse_motion;
    out.mouse_motion = modes.mouse_motion;
    out.focus_reporting = modes.focus_reporting;
    out.alternate = modes.alternate_active;
    out.alternate_scroll = modes.alternate_scroll;
    out.kitty_flags = screen.keyboard_flags;
    out.offset = w.offset;
    out.history = screen.scrollback.size();
    out.clipboard.assign(m.clipboard.begin(), m.clipboard.end());
    out.bell = m.bells != m.bells_sent;
    out.error = m.error;
    out.exited = m.exited;
    out.exit_code = m.exit_code;
    out.chrome = m.chrome.to_json(w.wall);
    out.status = m.status_text.of(m.shell, m.control, m.program_statuses);
    if (w.partial) {
        out.partial = true;
        out.dirty = w.dirty;
        out.shift = w.shift;
    }
}

// What the model applies once the snapshot went out.
SnapshotCommit commit_of(const Model& m, const Work& w) {
    SnapshotCommit commit;
    commit.hashes.reserve(w.n_rows);
    for (const auto& r : w.rows) {
        commit.hashes.push_back(r.hash);
        commit.identities.push_back(r.identity);
        commit.placeholder_rows.push_back(!r.placeholders.empty());
    }
    commit.resize_epoch = m.resize_epoch;
    commit.clipboard_count = m.clipboard.size();
    commit.bells = m.bells;
    commit.generation = m.generation;
    commit.cols = m.cols;
    commit.frame_hash = w.frame;
    commit.chrome_active = w.chrome_active;
    commit.animating = w.animating;
    commit.links_large = w.partial && m.links.size() > link_table_large;
    return commit;
}

}  // namespace

std::shared_ptr<const std::string> StatusText::of(const shell::Shell& shell,
                                                  const control::Control& control,
                                                  const program_status::ProgramStatuses& statuses) {
    const bool same = text_ && shell.cwd == cwd_ && shell.last_command_id == last_command_id_ &&
                      shell.rejected == rejected_ && shell.ready == ready_ &&
                      control.controller == controller_ && control.audit_seq == audit_seq_ &&
                      control.prompt_edited == prompt_edited_ && statuses.records == records_;
    if (same) return text_;
    auto text = std::make_shared<std::string>(R"(,"shell":)");
    json::write(*text, shell.summary());
    *text += R"(,"control":)";
    json::write(*text, control.summary());
    *text += R"(,"program_status":)";
    json::write(*text, statuses.to_json());
    cwd_ = shell.cwd;
    last_command_id_ = shell.last_command_id;
    rejected_ = shell.rejected;
    ready_ = shell.ready;
    controller_ = control.controller;
    audit_seq_ = control.audit_seq;
    prompt_edited_ = control.prompt_edited;
    records_ = statuses.records;
    text_ = std::move(text);
    return text_;
}

std::expected<SnapshotResult, std::string> Model::build_snapshot(std::optional<std::uint64_t> since,
                                                                 bool compact, bool allow_shift,
                                                                 bool binary) {
    // 1. Finished programs.
    if (exited) program_statuses.finish_work();

    // 2. Animations move on to the frames due now.
    if (graphics.advance_animations(uptime())) common::saturating_increment(generation);

    // 3. Flags.
    const std::uint64_t wall = wall_clock();
    const bool chrome_active =
        (chrome.status || chrome.progress) && (!chrome.expires || wall < *chrome.expires);
    const bool animating = graphics.animating();

    // 4. Unchanged: answered before any row is looked at.
    if (since && *since == generation && clipboard.empty() && bells == bells_sent &&
        chrome_active == chrome_at_commit && animating == animating_at_commit) {
        return Unchanged{};
    }

    Work w(*this);
    w.wall = wall;
    w.chrome_active = chrome_active;
    w.animating = animating;
    collect_rows(*this, w);
    find_marks(*this, w);
    // 6. Selection.
    if (w.screen.selection) w.selection = w.screen.resolve_selection();
    w.frame = frame_hash(*this, w);
    reuse_baseline(*this, since, w);
    hash_rows(w);
    choose_dirty(*this, allow_shift, w);
    start_link_table(*this, w);

    SnapshotOut out;
    write_cells(*this, compact, binary, w, out);
    if (auto images = add_images(*this, w, out); !images) {
        // A partial table only grew, so it stays valid for the application; a full one was
        // never seen, and the baseline's table must survive for the next partial.
        if (w.partial) links = std::move(w.table);
        return std::unexpected(std::move(images.error()));
    }
    add_state(*this, w, out);
    links = w.table;
    out.links = std::move(w.table);
    return Built{std::move(out), commit_of(*this, w)};
}

bool Model::commit_snapshot(SnapshotCommit commit) {
    chrome_at_commit = commit.chrome_active;
    if (commit.chrome_active) common::saturating_increment(chrome_commits);
    animating_at_commit = commit.animating;
    const auto take = std::min<std::size_t>(commit.clipboard_count, clipboard.size());
    clipboard.erase(clipboard.begin(), clipboard.begin() + static_cast<std::ptrdiff_t>(take));
    bells_sent = commit.bells;
    if (commit.links_large || commit.resize_epoch != resize_epoch) {
        sent_rows.reset();
    } else {
        sent_rows = SentRows{std::move(commit.hashes),
                             std::move(commit.identities),
                             std::move(commit.placeholder_rows),
                             commit.generation,
                             commit.cols,
                             commit.frame_hash};
    }
    // A status shown by this commit may have expired meanwhile: the application must redraw.
    const std::uint64_t wall = wall_clock();
    const bool still_shown =
        (chrome.status || chrome.progress) && (!chrome.expires || wall < *chrome.expires);
    return chrome_at_commit && !still_shown;
}

}  // namespace ombrix::model
