#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "engine/common/saturating.h"
#include "engine/core/model.h"
#include "engine/core/placeholder.h"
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

std::uint64_t frame_hash(
    const Model& m, const Screen& screen, std::uint64_t offset,
    const std::optional<screen::ResolvedSelection>& selection, const std::optional<Match>& active,
    const std::vector<RowWork>& work,
    const std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>>& spans) {
    const auto& palette = m.terminal.palette();
    std::uint64_t h = hash_seed;
    h = mix(h, palette.resolve(Color::default_fg()));
    h = mix(h, palette.resolve(Color::default_bg()));
    h = mix(h, theme_background(palette));
    const auto& ov = palette.overrides[cell::Palette::Cursor];
    const auto& th = palette.theme[cell::Palette::Cursor];
    h = mix(h, ov.set ? ov.rgb : th.set ? th.rgb : 0xFFFFFFFFull);
    for (unsigned i = 0; i < 256; ++i)
        h = mix(h, palette.resolve(Color::indexed(static_cast<std::uint8_t>(i))));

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
    f = mix(f, m.mark ? work.size() : 0);
    if (m.mark) {
        for (const auto& row : spans) {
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

}  // namespace

std::expected<SnapshotResult, std::string> Model::build_snapshot(std::optional<std::uint64_t> since,
                                                                 bool compact, bool allow_shift) {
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

    if (terminal.materialize_pending()) terminal.materialize_screens();
    const Screen& screen = active_screen();
    const std::uint64_t offset = screen.display_offset;
    const std::size_t n_rows = static_cast<std::size_t>(rows);
    const auto line_of = [&](std::size_t i) {
        return static_cast<std::int32_t>(static_cast<std::int64_t>(i) -
                                         static_cast<std::int64_t>(offset));
    };

    std::vector<RowWork> work(n_rows);
    for (std::size_t i = 0; i < n_rows; ++i) {
        work[i].line = line_of(i);
        work[i].row = screen.line(work[i].line);
        if (work[i].row) work[i].identity = {work[i].row->id, work[i].row->generation};
    }

    // 5. Find marks.
    std::vector<std::vector<std::pair<std::uint64_t, std::uint64_t>>> spans(n_rows);
    std::optional<Match> active_match;
    if (mark) {
        for (std::size_t i = 0; i < n_rows; ++i) {
            spans[i] = line_matches(screen, work[i].line, mark->text);
            std::uint64_t width = 0;
            for (const auto& [s, e] : spans[i]) width = std::max(width, e);
            work[i].mask.assign(width, 0);
            for (const auto& [s, e] : spans[i])
                std::fill(work[i].mask.begin() + s, work[i].mask.begin() + e, 1);
        }
        active_match = current_mark();
    }

    // 6. Selection.
    std::optional<screen::ResolvedSelection> selection;
    if (screen.selection) selection = screen.resolve_selection();

    // 7. Frame hash.
    const std::uint64_t frame =
        frame_hash(*this, screen, offset, selection, active_match, work, spans);

    // 8. Seeds and baseline reuse.
    const bool reverse = terminal.modes().reverse_video;
    const std::uint64_t seed = mix(hash_seed, reverse ? 1 : 0);
    const bool partial_possible = sent_rows && since && *since == sent_rows->generation &&
                                  sent_rows->cols == cols && sent_rows->hashes.size() == n_rows;
    for (auto& w : work) w.hash = seed;
    if (sent_rows && sent_rows->frame_hash == frame && partial_possible &&
        sent_rows->identities.size() == n_rows && sent_rows->placeholder_rows.size() == n_rows) {
        const std::int64_t d = (!mark && !selection) ? identity_offset(work, *sent_rows) : 0;
        for (std::size_t i = 0; i < n_rows; ++i) {
            if (work[i].identity.first == 0) continue;
            std::optional<std::size_t> base;
            if (sent_rows->identities[i] == work[i].identity) {
                base = i;
            } else if (d != 0) {
                const std::int64_t j = static_cast<std::int64_t>(i) + d;
                if (j >= 0 && j < static_cast<std::int64_t>(n_rows) &&
                    sent_rows->identities[static_cast<std::size_t>(j)] == work[i].identity) {
                    base = static_cast<std::size_t>(j);
                }
            }
            if (base && !sent_rows->placeholder_rows[*base]) {
                work[i].hash = sent_rows->hashes[*base];
                work[i].hash_it = false;
            }
        }
    }

    // 9. Row hashing, and the placeholder cells of each hashed row.
    const auto& palette = terminal.palette();
    for (std::size_t i = 0; i < n_rows; ++i) {
        RowWork& w = work[i];
        if (!w.hash_it || !w.row) continue;
        std::uint64_t h = w.hash;
        const bool active_here = active_match && active_match->line == w.line;
        for (std::size_t c = 0; c < w.row->cells.size(); ++c) {
            const cell::Cell& cell = w.row->cells[c];
            const cell::Style style = cell.effective_style();
            const std::uint64_t marks =
                (selection && screen.selected_in(selection, w.line, c) ? 1 : 0) +
                2 * (c < w.mask.size() && w.mask[c] ? 1 : 0) +
                4 * (active_here && active_match->start <= c && c < active_match->end ? 1 : 0);
            const std::uint64_t looks = (std::uint64_t{style.underline} << 8) | style.attrs |
                                        (std::uint64_t{cell.width_class()} << 16);
            h = mix(h, (looks << 32) | cell.codepoint);
            h = mix(h,
                    (std::uint64_t{palette.resolve(style.fg)} << 32) | palette.resolve(style.bg));
            h = mix(h, marks);
            std::vector<std::uint32_t> combining;
            if (cell.combining_len() > 0) {
                combining = cell.combining();
                for (auto mark_cp : combining) h = mix(h, mark_cp);
            }
            if (cell.extras && cell.extras->link) {
                for (unsigned char b : cell.extras->link->uri) h = mix(h, b);
            }
            if (!style.underline_color.is_absent())
                h = mix(h, 0x10000000000ull | palette.resolve(style.underline_color));
            if (cell.codepoint == placeholder::code_point) {
                if (auto p = placeholder::placeholder_cell(cell.codepoint, style.fg.to_u32(),
                                                           style.underline_color.to_u32(),
                                                           combining, c)) {
                    w.placeholders.push_back(*p);
                }
            }
        }
        w.hash = h;
    }

    // 10. Dirty rows, shift and partial.
    std::vector<std::uint64_t> dirty;
    std::optional<std::uint64_t> shift;
    auto all_dirty = [&] {
        dirty.clear();
        for (std::size_t i = 0; i < n_rows; ++i) dirty.push_back(i);
    };
    if (partial_possible) {
        for (std::size_t i = 0; i < n_rows; ++i) {
            if (work[i].hash != sent_rows->hashes[i]) dirty.push_back(i);
        }
        const auto& base = sent_rows->hashes;
        if (allow_shift && dirty.size() > n_rows / 2 && n_rows > 2) {
            std::vector<std::size_t> candidates;
            for (std::size_t r = 0; r < std::min<std::size_t>(4, n_rows) && candidates.size() < 8;
                 ++r) {
                for (std::size_t s = 1; s + r < n_rows && candidates.size() < 8; ++s) {
                    if (work[r].hash == base[r + s] &&
                        std::find(candidates.begin(), candidates.end(), s) == candidates.end()) {
                        candidates.push_back(s);
                    }
                }
            }
            std::size_t best = 0;
            std::size_t best_count = 0;
            for (std::size_t s : candidates) {
                std::size_t count = 0;
                for (std::size_t i = 0; i + s < n_rows; ++i) count += work[i].hash == base[i + s];
                if (count > best_count) {
                    best = s;
                    best_count = count;
                }
            }
            if (best != 0 && best_count >= n_rows - n_rows / 2) {
                std::vector<std::uint64_t> shifted;
                for (std::size_t i = 0; i < n_rows; ++i) {
                    if (i + best >= n_rows || work[i].hash != base[i + best]) shifted.push_back(i);
                }
                if (shifted.size() < dirty.size()) {
                    dirty = std::move(shifted);
                    shift = best;
                }
            }
        }
    }
    bool partial = partial_possible && dirty.size() < n_rows;
    if (!partial) {
        all_dirty();
        shift.reset();
    }

    // 11. The link table: a partial snapshot extends the one the application has.
    std::vector<std::string> table = partial ? links : std::vector<std::string>{};
    if (partial &&
        link_table_limit - std::min(table.size(), link_table_limit) < dirty.size() * cols) {
        std::unordered_set<std::string> counted;
        const std::size_t room = link_table_limit - std::min(table.size(), link_table_limit);
        bool overflow = false;
        for (auto i : dirty) {
            const Row* row = work[i].row;
            if (!row || overflow) continue;
            const cell::Link* last = nullptr;
            for (const auto& cell : row->cells) {
                if (!cell.extras || !cell.extras->link) continue;
                const cell::Link* link = cell.extras->link.get();
                if (link == last) continue;
                last = link;
                if (!url_indexable(link->uri) || counted.contains(link->uri)) continue;
                if (std::find(table.begin(), table.end(), link->uri) != table.end()) continue;
                counted.insert(link->uri);
                if (counted.size() > room) {
                    overflow = true;
                    break;
                }
            }
        }
        if (overflow) {
            partial = false;
            shift.reset();
            all_dirty();
            table.clear();
        }
    }
    std::unordered_map<std::string, std::uint64_t> table_index;
    for (std::size_t i = 0; i < table.size(); ++i) table_index.emplace(table[i], i);
    auto link_index = [&](const cell::Link* link) -> std::optional<std::uint64_t> {
        if (!url_indexable(link->uri)) return std::nullopt;
        if (auto it = table_index.find(link->uri); it != table_index.end()) return it->second;
        if (table.size() >= link_table_limit) return std::nullopt;
        table.push_back(link->uri);
        table_index.emplace(link->uri, table.size() - 1);
        return table.size() - 1;
    };

    // 12. Cells and lines of the dirty rows.
    SnapshotOut out;
    out.lines.reserve(dirty.size());
    // Growing a vector of a whole screen's cells costs more than the cells themselves.
    out.cells.reserve(dirty.size() * static_cast<std::size_t>(screen.cols));
    const std::uint32_t theme_bg = theme_background(palette);
    for (auto i : dirty) {
        const RowWork& w = work[i];
        std::string line;
        if (w.row) {
            const bool active_here = active_match && active_match->line == w.line;
            std::size_t next_placeholder = 0;
            const cell::Link* last_link = nullptr;
            std::optional<std::uint64_t> last_index;
            for (std::size_t c = 0; c < w.row->cells.size(); ++c) {
                const cell::Cell& cell = w.row->cells[c];
                const cell::Style style = cell.effective_style();
                bool is_placeholder = false;
                while (next_placeholder < w.placeholders.size() &&
                       w.placeholders[next_placeholder].col < c) {
                    ++next_placeholder;
                }
                if (next_placeholder < w.placeholders.size() &&
                    w.placeholders[next_placeholder].col == c) {
                    is_placeholder = true;
                }
                std::uint32_t fg = palette.resolve(style.fg);
                std::uint32_t bg = palette.resolve(style.bg);
                if (reverse != ((style.attrs & cell::attr::Inverse) != 0)) std::swap(fg, bg);
                if (style.attrs & cell::attr::Dim) {
                    auto dim = [](std::uint32_t v) {
                        return std::min<std::uint32_t>(
                            static_cast<std::uint32_t>(static_cast<float>(v) * 0.65f), 255);
                    };
                    fg = dim(fg >> 16 & 0xff) << 16 | dim(fg >> 8 & 0xff) << 8 | dim(fg & 0xff);
                }
                std::string text;
                if (!cell.is_spacer() && !is_placeholder) {
                    if (style.attrs & cell::attr::Hidden) {
                        text = " ";
                    } else {
                        cell.append_text(text);
                    }
                    line += text;
                }
                const bool selected = selection && screen.selected_in(selection, w.line, c);
                const bool matched = c < w.mask.size() && w.mask[c];
                const bool in_active =
                    active_here && active_match->start <= c && c < active_match->end;
                const bool has_ucolor = !style.underline_color.is_absent();
                const bool has_link = cell.extras && cell.extras->link;
                const bool plain_space = style.underline == 0 && cell.is_narrow() &&
                                         style.attrs == 0 && cell.codepoint == ' ' &&
                                         cell.combining_len() == 0 && !selected && !matched &&
                                         !in_active;
                if (plain_space && bg == theme_bg && !has_link && !has_ucolor) continue;

                CellOut co;
                co.row = static_cast<std::int32_t>(i);
                co.col = c;
                co.text = std::move(text);
                co.fg = fg;
                co.bg = bg;
                co.compact = compact;
                if (!plain_space) {
                    std::uint16_t flags = 0;
                    if (style.attrs & cell::attr::Bold) flags |= cell_flag::Bold;
                    if (style.attrs & cell::attr::Italic) flags |= cell_flag::Italic;
                    if (style.underline != 0) flags |= cell_flag::Underline;
                    if (selected) flags |= cell_flag::Selected;
                    if (cell.is_wide()) flags |= cell_flag::Wide;
                    if (style.attrs & cell::attr::Strike) flags |= cell_flag::Strike;
                    if (matched) flags |= cell_flag::Match;
                    if (in_active) flags |= cell_flag::ActiveMatch;
                    flags |= static_cast<std::uint16_t>((style.underline & 0x7)
                                                        << cell_flag::UnderlineStyleShift);
                    co.flags = flags;
                    if (style.underline != 0 && has_ucolor)
                        co.ucolor = palette.resolve(style.underline_color);
                }
                if (has_link) {
                    const cell::Link* link = cell.extras->link.get();
                    if (link != last_link) {
                        last_link = link;
                        last_index = link_index(link);
                    }
                    co.link = last_index;
                }
                out.cells.push_back(std::move(co));
            }
        }
        out.lines.push_back(std::move(line));
    }

    // 13. Images: placements, then the fragments of placeholder rows.
    const bool alternate = terminal.modes().alternate_active;
    out.images = graphics.placement_objects(alternate, offset, rows);
    for (std::size_t i = 0; i < n_rows; ++i) {
        if (work[i].placeholders.empty()) continue;
        for (const auto& fragment : placeholder::fragments(work[i].placeholders, i, graphics,
                                                           cell_width, cell_height, alternate)) {
            auto object =
                placeholder::fragment_object(fragment, graphics, alternate, out.images.size());
            if (!object) {
                // A partial table only grew, so it stays valid for the application; a full one
                // was never seen, and the baseline's table must survive for the next partial.
                if (partial) links = std::move(table);
                return std::unexpected(object.error());
            }
            out.images.push_back(*object);
        }
    }

    // 14. Assembly.
    const auto& modes = terminal.modes();
    out.revision = generation;
    out.cols = cols;
    out.rows = rows;
    out.title = title;
    out.animating = animating;
    out.cursor_row = static_cast<std::int32_t>(static_cast<std::int64_t>(screen.cursor.row) +
                                               static_cast<std::int64_t>(offset));
    out.cursor_col = screen.cursor.col;
    out.cursor_visible = modes.cursor_visible && offset == 0;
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
    out.offset = offset;
    out.history = screen.scrollback.size();
    out.clipboard.assign(clipboard.begin(), clipboard.end());
    out.bell = bells != bells_sent;
    out.error = error;
    out.exited = exited;
    out.exit_code = exit_code;
    out.chrome = chrome.to_json(wall);
    out.shell = shell.summary();
    out.control = control.summary();
    out.program_status = program_statuses.to_json();
    if (partial) {
        out.partial = true;
        out.dirty = dirty;
        out.shift = shift;
    }
    links = table;
    out.links = std::move(table);

    SnapshotCommit commit;
    commit.hashes.reserve(n_rows);
    for (const auto& w : work) {
        commit.hashes.push_back(w.hash);
        commit.identities.push_back(w.identity);
        commit.placeholder_rows.push_back(!w.placeholders.empty());
    }
    commit.resize_epoch = resize_epoch;
    commit.clipboard_count = clipboard.size();
    commit.bells = bells;
    commit.generation = generation;
    commit.cols = cols;
    commit.frame_hash = frame;
    commit.chrome_active = chrome_active;
    commit.animating = animating;
    commit.links_large = partial && links.size() > link_table_large;
    return Built{std::move(out), std::move(commit)};
}

bool Model::commit_snapshot(const SnapshotCommit& commit) {
    chrome_at_commit = commit.chrome_active;
    if (commit.chrome_active) common::saturating_increment(chrome_commits);
    animating_at_commit = commit.animating;
    const auto take = std::min<std::size_t>(commit.clipboard_count, clipboard.size());
    clipboard.erase(clipboard.begin(), clipboard.begin() + static_cast<std::ptrdiff_t>(take));
    bells_sent = commit.bells;
    if (commit.links_large || commit.resize_epoch != resize_epoch) {
        sent_rows.reset();
    } else {
        sent_rows = SentRows{commit.hashes,     commit.identities, commit.placeholder_rows,
                             commit.generation, commit.cols,       commit.frame_hash};
    }
    // A status shown by this commit may have expired meanwhile: the application must redraw.
    const std::uint64_t wall = wall_clock();
    const bool still_shown =
        (chrome.status || chrome.progress) && (!chrome.expires || wall < *chrome.expires);
    return chrome_at_commit && !still_shown;
}

}  // namespace ombrix::model
