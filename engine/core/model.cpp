/*
 * Carries program output through the model: feed splits the bytes into terminal, chrome, shell and
 * status segments, feed_terminal separates graphics commands from text, and advance drives the
 * terminal with the text. The terminal answers with events, and handle_events turns them into
 * replies, the title, bells, clipboard entries and changes to graphics placements. Placement rows
 * count from the top of the screen and go negative in the scrollback, so scrolls, resizes and
 * screen switches must rewrite them in step with the text. The events buffer is moved out while in
 * use and put back afterwards.
 */
#include "engine/core/model.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "engine/agent-core/text.h"
#include "engine/common/saturating.h"
#include "platform/clock.h"

namespace ombrix::model {

namespace {

using common::saturating_increment;

// Reply to a status segment whose body is just "?". It passes through append_reply, so it counts
// toward the reply limit like any other reply.
constexpr std::string_view status_capabilities =
    "\x1b]7501;?:states=idle,working,done,blocked,error:kinds=permission,question,auth\x1b\\";
// Most bytes handed to the terminal before its events are processed. A run of 2500 bytes goes in
// as 1024, 1024 and 452.
constexpr std::size_t advance_slice = 1024;

// Tells whether anything was removed by comparing sizes, which lets on_scrolled skip the cascade
// when no placement went.
template <typename Pred>
bool erase_placements(graphics::Graphics& g, Pred pred) {
    const auto before = g.placements.size();
    std::erase_if(g.placements, pred);
    return g.placements.size() != before;
}

}  // namespace

// Milliseconds since the first call, not since system start. The origin must be read before the
// current time: on the first call the difference then starts near zero instead of below it.
std::uint64_t clock_now_ms() noexcept {
    static const auto origin = clock::Uptime::now();
    const auto elapsed = clock::Uptime::now() - origin;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Passes on the terminal's own error when it refuses the size. On success the requested size
// starts out equal to the actual one.
std::expected<std::unique_ptr<Model>, std::string> Model::create(std::uint64_t cols,
                                                                 std::uint64_t rows,
                                                                 std::uint64_t scrollback) {
    auto terminal = terminal::Terminal::create(cols, rows, scrollback);
    if (!terminal) return std::unexpected(terminal.error());
    std::unique_ptr<Model> model(new Model(std::move(*terminal)));
    model->cols = model->requested_cols = cols;
    model->rows = model->requested_rows = rows;
    return model;
}

Model::Model(terminal::Terminal t) : terminal(std::move(t)) {}

// Appends to the replies of one call until they exceed reply_limit; a total of exactly the limit
// still passes. Once dropped is set, later appends do nothing, so a short reply can't slip in
// after a long one was discarded.
void Model::append_reply(std::string& replies, bool& dropped, std::string_view bytes) {
    if (dropped) return;
    replies.append(bytes);
    if (replies.size() > reply_limit) {
        // All of a call's replies reach the program, or none do.
        replies.clear();
        error = "terminal reply limit exceeded";
        dropped = true;
    }
}

// Returns the replies to send back to the program, empty if there are none or they were dropped.
// The dropped flag spans all segments of the call, so an overflow in the first segment also
// silences those after it, while their other effects still happen.
std::string Model::feed(std::string_view bytes) {
    std::string replies;
    bool dropped = false;
    auto terminal_run = [&](std::string_view run) {
        shell.capture_output(run);
        feed_terminal(run, replies, dropped);
    };
    // Bytes the filter has no interest in skip segmentation and go to the terminal as one run.
    if (filter.passes_through(bytes)) {
        terminal_run(bytes);
    } else {
        for (const auto& segment : filter.feed(bytes)) {
            switch (segment.tag) {
            case chrome::Segment::Tag::Terminal: terminal_run(segment.bytes); break;
            case chrome::Segment::Tag::Chrome:
                if (program_chrome) (void)chrome.apply_bytes(segment.bytes);
                break;
            case chrome::Segment::Tag::Shell: {
                const std::string_view body = segment.bytes;
                // A body that shell refuses has no effect on control or program_statuses.
                if (!shell.observe(body)) break;
                // A new prompt means the previous command is over, so the edit flag is cleared and
                // running work is finished.
                if (body == "133;A") {
                    control.prompt_edited = false;
                    program_statuses.finish_work();
                } else if (body.size() >= 5 && body.starts_with("133;D") &&
                           control.awaiting_completion) {
                    // Clearing awaiting_completion makes this a one-time record: further 133;D
                    // marks are ignored until the flag is set again.
                    control.record("shell_completion_observed_untrusted");
                    control.awaiting_completion = false;
                }
                break;
            }
            case chrome::Segment::Tag::ProgramStatus:
                if (segment.bytes == "?") {
                    // With program_chrome off the query is consumed without an answer, and the
                    // program sees no sign of support.
                    if (program_chrome) append_reply(replies, dropped, status_capabilities);
                } else if (program_chrome) {
                    program_statuses.apply(segment.bytes);
                }
                break;
            }
        }
    }
    saturating_increment(generation);
    if (dropped) return {};
    return replies;
}

// Snapshot of the cursor and geometry for placing an image. An unknown cell size, stored as 0,
// becomes 8 by 16 pixels so that sizes in cells can still be computed.
graphics::PlacementContext Model::placement_context() const {
    const auto& screen = active_screen();
    graphics::PlacementContext ctx;
    ctx.cursor_col = screen.cursor.col;
    ctx.cursor_row = static_cast<std::int32_t>(screen.cursor.row);
    ctx.screen_rows = static_cast<std::uint32_t>(rows);
    ctx.cell_width = cell_width == 0 ? 8 : cell_width;
    ctx.cell_height = cell_height == 0 ? 16 : cell_height;
    ctx.alternate = graphics_alternate;
    return ctx;
}

// Handles text and graphics commands strictly in the order they arrive, because an image is placed
// at the cursor that the preceding text left behind.
void Model::feed_terminal(std::string_view bytes, std::string& replies, bool& dropped) {
    if (scanner.passes_through(bytes)) {
        advance(bytes, replies, dropped);
        return;
    }
    std::vector<graphics::Segment> segments;
    scanner.split(bytes, segments);
    for (auto& segment : segments) {
        if (auto* text = std::get_if<graphics::Text>(&segment)) {
            advance(text->bytes, replies, dropped);
            continue;
        }
        if (std::holds_alternative<graphics::CellSizeQuery>(segment)) {
            const std::uint32_t h = cell_height == 0 ? 16 : cell_height;
            const std::uint32_t w = cell_width == 0 ? 8 : cell_width;
            // Height comes before width in this report: with the default cell size it reads
            // ESC[6;16;8t.
            append_reply(replies, dropped,
                         "\x1b[6;" + std::to_string(h) + ";" + std::to_string(w) + "t");
            continue;
        }
        const auto& command = std::get<graphics::Command>(segment);
        // The context is built anew for each command, since text or an earlier image in the same
        // run may have moved the cursor.
        const auto outcome = graphics.handle(command.body, placement_context());
        saturating_increment(generation);
        if (!outcome.reply.empty()) append_reply(replies, dropped, outcome.reply);
        if (outcome.advance) {
            // The cursor moves past the image the way the program's own output would move it.
            const std::uint64_t r = std::min<std::uint64_t>(outcome.rows, rows);
            const std::uint64_t c = std::min<std::uint64_t>(outcome.cols, cols);
            // One newline fewer than the rows leaves the cursor on the image's last row. For 3
            // rows and 10 columns the motion is two newlines and ESC[10C. Going through advance
            // lets the newlines scroll the screen and shift the placements with it.
            std::string motion(r > 1 ? r - 1 : 0, '\n');
            motion += "\x1b[" + std::to_string(c) + "C";
            advance(motion, replies, dropped);
        }
    }
}

// Feeds text to the terminal and applies the resulting events slice by slice, which bounds the
// event list and updates the placements before more text arrives.
void Model::advance(std::string_view bytes, std::string& replies, bool& dropped) {
    terminal.set_cell_pixels(cell_width == 0 ? 8 : std::max<std::uint32_t>(cell_width, 1),
                             cell_width == 0 ? 16 : std::max<std::uint32_t>(cell_height, 1));
    // Read once, so every slice of the run is judged against the same time.
    const std::uint64_t now = clock();
    terminal::EventSink list = std::move(events);
    std::string discard;
    for (std::size_t at = 0; at < bytes.size(); at += advance_slice) {
        const std::string_view slice = bytes.substr(at, advance_slice);
        list.clear();
        // An overdue synchronized update is flushed before the new slice goes in, so its held
        // output comes first and its events are handled together with the slice's.
        if (terminal.sync_active() && now >= terminal.sync_deadline_ms()) {
            terminal.flush_sync(list);
        }
        terminal.feed(slice, now, list);
        // After an overflow the events must still be handled, or the title and the placement rows
        // would fall behind the terminal. Just their replies go to a scratch string.
        if (dropped) {
            discard.clear();
            handle_events(list, discard);
        } else if (handle_events(list, replies)) {
            dropped = true;
        }
    }
    list.clear();
    // Returning the emptied list lets the next call reuse its storage.
    events = std::move(list);
}

// Applies the events in order and empties the list. Returns true when the replies overflowed; they
// are then already cleared, and the caller has to carry the flag on to later batches.
bool Model::handle_events(terminal::EventSink& list, std::string& replies) {
    bool dropped = false;
    for (auto& event : list) {
        std::visit(
            [&](auto& e) {
                using E = std::decay_t<decltype(e)>;
                if constexpr (std::is_same_v<E, terminal::Reply>) {
                    append_reply(replies, dropped, e.bytes);
                } else if constexpr (std::is_same_v<E, terminal::Title>) {
                    // Blank means Unicode white space, not only ASCII.
                    title = pane_text::has_visible(e.text) ? e.text : "Ombrix";
                } else if constexpr (std::is_same_v<E, terminal::Bell>) {
                    saturating_increment(bells);
                } else if constexpr (std::is_same_v<E, terminal::Clipboard>) {
                    // When the queue is full or the text too long, the new entry is discarded and
                    // the waiting ones stay.
                    if (clipboard.size() < clipboard_entries && e.text.size() <= clipboard_bytes) {
                        clipboard.push_back(std::move(e.text));
                    }
                } else if constexpr (std::is_same_v<E, terminal::Scrolled>) {
                    on_scrolled(e);
                } else if constexpr (std::is_same_v<E, terminal::Resized>) {
                    on_resized(e);
                } else if constexpr (std::is_same_v<E, terminal::ScreenCleared>) {
                    const auto rows_cleared = static_cast<std::int64_t>(e.rows);
                    // Removes placements that overlap the cleared rows, including those that start
                    // in the scrollback. A placement at row -2 with 3 rows reaches row 0 and goes;
                    // one at row -3 with 3 rows ends just above the screen and stays.
                    if (erase_placements(graphics, [&](const graphics::Placement& p) {
                            return p.anchored() && p.alternate == e.alternate &&
                                   p.row < rows_cleared && std::int64_t{p.row} + p.rows > 0;
                        })) {
                    }
                    graphics.cascade();
                } else if constexpr (std::is_same_v<E, terminal::ScrollbackCleared>) {
                    if (!graphics_alternate) {
                        // Takes the placements lying wholly in the scrollback; one that still
                        // reaches row 0 survives.
                        erase_placements(graphics, [](const graphics::Placement& p) {
                            return p.anchored() && !p.alternate &&
                                   std::int64_t{p.row} + p.rows <= 0;
                        });
                        graphics.cascade();
                    }
                } else if constexpr (std::is_same_v<E, terminal::AltScreen>) {
                    on_alt_screen(e.active);
                } else if constexpr (std::is_same_v<E, terminal::Reset>) {
                    graphics.clear();
                    program_statuses.records.clear();
                    graphics_alternate = false;
                }
                // Osc, Apc and Dcs carry nothing the model acts on.
            },
            event);
    }
    list.clear();
    return dropped;
}

// Entering the alternate screen just sets the flag, while leaving it also removes what belongs to
// it. Unfinished transfers are abandoned in both directions, so none continues on the other
// screen.
void Model::on_alt_screen(bool active) {
    graphics.abandon_pending();
    if (active || !graphics_alternate) {
        graphics_alternate = active;
        return;
    }
    // Leaving the alternate screen takes what was shown and sent there with it.
    erase_placements(graphics, [](const graphics::Placement& p) { return p.alternate; });
    graphics.cascade();
    // The ids are collected first so that the image map isn't changed while it is being iterated.
    std::vector<std::uint32_t> sent_there;
    for (const auto& [id, image] : graphics.images) {
        if (image.alternate) sent_there.push_back(id);
    }
    graphics.drop_unreferenced(sent_there);
    graphics.prune_numbers();
    graphics.abandon_pending();
    graphics_alternate = false;
}

// Moves placements along with scrolled text. A positive count moves them up, a negative one down.
void Model::on_scrolled(const terminal::Scrolled& s) {
    if (s.count == 0 || graphics.placements.empty()) return;
    const std::int64_t bottom = static_cast<std::int64_t>(s.bottom);
    const std::int64_t top = static_cast<std::int64_t>(s.top);
    const std::int64_t count = s.count;
    bool deleted = false;
    if (s.into_history) {
        for (auto& p : graphics.placements) {
            if (p.anchored() && !p.alternate && p.row < bottom)
                p.row = static_cast<std::int32_t>(p.row - count);
        }
        const auto history = static_cast<std::int64_t>(s.history_len);
        // A placement goes once its last row has left the history. One at row 2 with 3 rows,
        // scrolled by 5, lands at row -3 and ends just above the screen: with 5 lines of history
        // it stays, with none it is removed.
        deleted = erase_placements(graphics, [&](const graphics::Placement& p) {
            return p.anchored() && !p.alternate && std::int64_t{p.row} + p.rows <= -history;
        });
    } else {
        std::vector<bool> remove(graphics.placements.size(), false);
        for (std::size_t i = 0; i < graphics.placements.size(); ++i) {
            auto& p = graphics.placements[i];
            if (!p.anchored() || p.alternate != s.alternate || p.row >= bottom) continue;
            // When the region starts at the top of the screen, an image partly scrolled off above
            // it still moves up with the text. Otherwise, placements starting above the region
            // stay put.
            const bool reaches_screen = top == 0 && count > 0 && std::int64_t{p.row} + p.rows > 0;
            if (p.row < top && !reaches_screen) continue;
            const std::int64_t row = p.row - count;
            p.row = static_cast<std::int32_t>(row);
            if (row >= bottom) remove[i] = true;
            // With top 0, a placement at row 1 with 4 rows scrolled by 3 lands at row -2 and
            // stays, as two of its rows remain visible. In a region with a lower top, crossing
            // that top removes it.
            if (row < top && !(top == 0 && count > 0 && row + p.rows >= 1)) remove[i] = true;
        }
        std::size_t i = 0;
        deleted =
            erase_placements(graphics, [&](const graphics::Placement&) { return remove[i++]; });
    }
    if (deleted) graphics.cascade();
}

// Moves placements to where their text went. The map is indexed by old line, counted from the
// oldest scrollback line, and gives the new line counted the same way.
void Model::on_resized(const terminal::Resized& r) {
    const auto& map = r.map;
    const auto old_back = static_cast<std::int64_t>(r.old_scrollback_len);
    const auto new_back = static_cast<std::int64_t>(r.new_scrollback_len);
    const auto new_rows = static_cast<std::int64_t>(r.rows);
    // The first line that survived serves as reference for placements starting above the oldest
    // line, which have no map entry of their own.
    std::optional<std::pair<std::int64_t, std::int64_t>> first_present;
    for (std::size_t n = 0; n < map.size(); ++n) {
        if (map[n].present) {
            first_present =
                std::pair{static_cast<std::int64_t>(n), static_cast<std::int64_t>(map[n].line)};
            break;
        }
    }
    erase_placements(graphics, [&](graphics::Placement& p) {
        if (!p.anchored() || p.alternate) return false;
        const std::int64_t position = old_back + p.row;
        if (position < 0) {
            if (!first_present) return true;
            const std::int64_t row =
                position + first_present->second - first_present->first - new_back;
            p.row = static_cast<std::int32_t>(row);
            return row + p.rows <= -new_back;
        }
        if (static_cast<std::uint64_t>(position) >= map.size()) return true;
        const auto& entry = map[static_cast<std::size_t>(position)];
        if (!entry.present) return true;
        p.row = static_cast<std::int32_t>(static_cast<std::int64_t>(entry.line) - new_back);
        return false;
    });
    graphics.cascade();
    erase_placements(graphics, [&](const graphics::Placement& p) {
        return p.anchored() && !p.alternate && p.row >= new_rows;
    });
    graphics.cascade();
    // The alternate screen needs no map: its placements shift by one common amount and go when no
    // row is left on the screen.
    erase_placements(graphics, [&](graphics::Placement& p) {
        if (!p.anchored() || !p.alternate) return false;
        const std::int64_t row = p.row - r.alternate_shift;
        p.row = static_cast<std::int32_t>(row);
        return row >= new_rows || row + p.rows < 1;
    });
    graphics.cascade();
}

// Ends a synchronized update whose deadline has passed without waiting for more output. Returns
// the replies it released, or an empty string when nothing was due.
std::string Model::expire_sync() {
    terminal::EventSink list = std::move(events);
    std::string replies;
    if (terminal.sync_active() && clock() >= terminal.sync_deadline_ms()) {
        list.clear();
        terminal.flush_sync(list);
        handle_events(list, replies);
        saturating_increment(generation);
    }
    list.clear();
    events = std::move(list);
    return replies;
}

// Resizes both screens and moves the placements to match. The cols and rows fields are compared
// but not written here, so on_resized takes the new height from the event.
void Model::resize_grid(std::uint64_t new_cols, std::uint64_t new_rows) {
    if (new_cols != cols || new_rows != rows) {
        saturating_increment(resize_epoch);
        sent_rows.reset();
    }
    // The single limits are tested before the product, which therefore can't overflow. 4096 by 256
    // is exactly the largest area; 4096 by 257 is refused.
    if (new_cols < 1 || new_cols > 4096 || new_rows < 1 || new_rows > 4096 ||
        new_cols * new_rows > 0x100000) {
        cell::fail_invariant("resize_grid: callers validate every size first");
    }
    terminal::EventSink list = std::move(events);
    list.clear();
    const auto& active = active_screen();
    if (active.cols != new_cols || active.row_count() != new_rows) {
        terminal.clear_last_print_pos();
        auto primary = terminal.primary().resize_with_map(new_cols, new_rows, true);
        auto alternate = terminal.alternate().resize_with_map(new_cols, new_rows, false);
        terminal::Resized resized;
        resized.map = std::move(primary.map);
        resized.old_scrollback_len = primary.old_scrollback_len;
        // Read after the primary screen was resized, because rewrapping can change the scrollback
        // length.
        resized.new_scrollback_len = terminal.primary().scrollback.size();
        resized.rows = new_rows;
        resized.alternate_shift = alternate.scrollback_delta;
        list.emplace_back(std::move(resized));
    }
    std::string discard;
    // Handled at once, so placements match the new grid before any further output is fed.
    handle_events(list, discard);
    events = std::move(list);
}

std::optional<std::int32_t> Model::row_line(std::uint64_t row_id,
                                            std::uint64_t row_generation) const {
    return model::row_line(active_screen(), row_id, row_generation);
}

std::optional<Match> Model::current_mark() const {
    return model::current_mark(active_screen(), mark);
}

// Clears what belonged to the previous client's view. Earlier bells count as sent, and dropping
// sent_rows forgets which rows were delivered. Selection and scroll position are reset on the
// active screen; the other keeps its own.
void Model::reset_for_client() {
    clipboard.clear();
    bells_sent = bells;
    screen::Screen& screen =
        terminal.modes().alternate_active ? terminal.alternate() : terminal.primary();
    screen.selection.reset();
    screen.display_offset = 0;
    mark.reset();
    sent_rows.reset();
    saturating_increment(generation);
}

}  // namespace ombrix::model
