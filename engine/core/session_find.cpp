// Find in one session: the one-match-at-a-time search that moves the view, the paged listing of
// matches across the scrollback that moves nothing, and the reveal of a listed match.
#include <algorithm>
#include <vector>

#include "engine/common/saturating.h"
#include "engine/common/utf8.h"
#include "engine/core/session_ops.h"
#include "engine/core/session_ops_internal.h"

namespace ombrix::session {

namespace {

using common::saturating_increment;
using ops::Reply;
using request::Request;

constexpr std::size_t search_limit = 256;
// Serves as the default and also as the largest limit a request may ask for.
constexpr std::uint64_t default_match_limit = 32;
constexpr std::uint64_t default_scan_lines = 256;
constexpr std::uint64_t max_scan_lines = 512;
constexpr std::uint64_t max_span_end = 512;
constexpr std::size_t snippet_chars = 160;
constexpr std::size_t snippet_lead = 40;
constexpr std::string_view ellipsis = "\xE2\x80\xA6";

constexpr std::string_view search_sentence = "search must contain 1..256 bytes";

bool search_valid(std::string_view text) {
    return !text.empty() && text.size() <= search_limit;
}

/// Unicode's White_Space property.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

/// Byte offsets where the characters of `text` begin. An invalid byte counts as one character,
/// so a damaged row still gives a snippet.
std::vector<std::size_t> char_starts(std::string_view text, std::vector<char32_t>* code_points) {
    std::vector<std::size_t> starts;
    for (std::size_t at = 0; at < text.size();) {
        const auto d = utf8::decode(text.substr(at));
        starts.push_back(at);
        // U+FFFD stands in for an invalid byte so that code_points and starts keep the same length
        // and share indexes.
        if (code_points) code_points->push_back(d.valid ? d.code_point : 0xFFFD);
        at += d.valid ? d.length : 1;
    }
    return starts;
}

/// Moves the view so that `line` is on screen, as a person scrolling to it would.
void reveal_line(screen::Screen& screen, std::int32_t line) {
    const std::int64_t l = line;
    auto offset = static_cast<std::int64_t>(screen.display_offset);
    const auto rows = static_cast<std::int64_t>(screen.rows.size());
    const auto history = static_cast<std::int64_t>(screen.scrollback.size());
    // Lines count from 0 at the top of the live screen and go negative into the scrollback, so a
    // line shows at row line + offset. With 24 rows, line -40 at offset 0 gets offset 40 and the
    // top row; line -3 at offset 30 would be row 27 and gets offset 23 + 3 = 26, the bottom row. A
    // line already in view leaves the offset alone.
    if (l + offset < 0) {
        offset = -l;
    } else if (l + offset >= rows) {
        offset = std::max<std::int64_t>(rows - 1 - l, 0);
    }
    screen.display_offset =
        static_cast<std::uint64_t>(std::clamp<std::int64_t>(offset, 0, history));
}

/// Stores the match as the find mark, shows its line and answers with its place.
json::Value mark_match(model::Model& model, std::string_view text, const model::Match& match) {
    screen::Screen& screen = ops::active_screen(model);
    const screen::Row* row = screen.line(match.line);
    model.mark =
        model::FindMark{std::string(text),         match.start, match.end, row ? row->id : 0,
                        row ? row->generation : 0, match.line};
    reveal_line(screen, match.line);
    saturating_increment(model.generation);
    json::Value data = json::Value::object();
    data.set("col", match.start);
    data.set("end_col", match.end);
    data.set("found", true);
    data.set("line", match.line);
    // Has to follow reveal_line, which may just have changed display_offset.
    data.set("row", static_cast<std::int64_t>(match.line) +
                        static_cast<std::int64_t>(screen.display_offset));
    return data;
}

json::Value not_found() {
    json::Value data = json::Value::object();
    data.set("found", false);
    return data;
}

void forget_search(model::Model& model) {
    if (!model.mark) return;
    model.mark.reset();
    saturating_increment(model.generation);
}

}  // namespace

// Works in characters rather than bytes, so that a long row is cut between characters: the match's
// byte offset becomes an index, a window is placed around it, and the window is turned back into
// bytes. A short row comes back whole but for its trailing white space.
std::string match_snippet(std::string_view text, std::size_t start, std::size_t end) {
    std::vector<char32_t> code_points;
    const auto starts = char_starts(text, &code_points);
    // Trailing white space goes, but never the match itself.
    std::size_t used = 0;
    for (std::size_t i = code_points.size(); i > 0; --i) {
        if (!is_white_space(code_points[i - 1])) {
            used = i < starts.size() ? starts[i] : text.size();
            break;
        }
    }
    // For "ab  " with the match "b " at bytes 1 to 3, trimming alone gives 2 and the match raises
    // it to 3.
    used = std::min(std::max(used, end), text.size());
    if (used == 0) return {};
    const std::string_view kept = text.substr(0, used);
    const std::size_t count = static_cast<std::size_t>(
        std::lower_bound(starts.begin(), starts.end(), used) - starts.begin());
    if (count <= snippet_chars) return std::string(kept);

    const auto first_at = std::lower_bound(
        starts.begin(), starts.begin() + static_cast<std::ptrdiff_t>(count), start);
    const std::size_t m = static_cast<std::size_t>(first_at - starts.begin());
    const std::size_t s0 = m > snippet_lead ? m - snippet_lead : 0;
    std::size_t e = std::min(s0 + snippet_chars, count);
    // Near the end the window is pulled back to stay full: a match at 490 of 500 gives s0 = 450
    // and e = 500, only 50 characters, so s becomes 340.
    std::size_t s = e - s0 < snippet_chars ? (e > snippet_chars ? e - snippet_chars : 0) : s0;
    // One character is held back for each side this window cuts. With a match at 100 of 500 the
    // window is 60 to 220 and both sides are cut, so budget is 158; e drops to 218, s stays 60,
    // and two ellipses bring the result to 160 characters.
    std::size_t budget = snippet_chars - (s > 0 ? 1 : 0) - (s0 + snippet_chars < count ? 1 : 0);
    if (e - s > budget) {
        const std::size_t half = budget / 2;
        const std::size_t t = m - s > budget ? (m > half ? m - half : 0) : s;
        e = std::min(t + budget, count);
        s = e > budget ? e - budget : 0;
    }
    const auto byte_of = [&](std::size_t i) { return i < count ? starts[i] : kept.size(); };
    std::string out;
    if (s > 0) out += ellipsis;
    out += kept.substr(byte_of(s), byte_of(e) - byte_of(s));
    if (e < count) out += ellipsis;
    return out;
}

namespace ops {

Reply find(Session& session, const Request::Find& request) {
    // The model lock is held until the return, so lines cannot shift between finding a match and
    // showing it.
    auto state = session.state();
    if (!state) return std::unexpected(std::move(state.error()));
    model::Model& model = ***state;
    if (request.clear) {
        forget_search(model);
        return not_found();
    }
    if (!search_valid(request.text)) return std::unexpected(std::string(search_sentence));
    enum class Direction { Latest, Next, Previous };
    Direction direction = Direction::Latest;
    if (request.direction) {
        if (*request.direction == "next") {
            direction = Direction::Next;
        } else if (*request.direction == "previous") {
            direction = Direction::Previous;
        } else if (*request.direction != "latest") {
            return std::unexpected(std::string("unknown find direction"));
        }
    }

    const screen::Screen& screen = model.active_screen();
    // Both bounds are lines that exist: 100 scrollback lines and 24 rows give -100 to 23.
    const auto low =
        static_cast<std::int32_t>(-static_cast<std::int64_t>(screen.scrollback.size()));
    const auto high = static_cast<std::int32_t>(screen.rows.size()) - 1;
    std::optional<model::Match> found;
    bool wrapped = false;
    // Stepping needs a mark for the same text. After the text changes, or when current_mark gives
    // nothing, next and previous act like latest.
    const std::optional<model::Match> current =
        model.mark && model.mark->text == request.text ? model.current_mark() : std::nullopt;
    if (current && direction == Direction::Next) {
        found = model::next_match(screen, request.text, current->line, current->start, low, high);
        // With nothing further on, the search starts over from the other end. wrapped is reported
        // only with a match, since not_found has no such field.
        if (!found) {
            found = model::first_match(screen, request.text, low, high);
            wrapped = true;
        }
    } else if (current && direction == Direction::Previous) {
        found =
            model::previous_match(screen, request.text, current->line, current->start, low, high);
        if (!found) {
            found = model::last_match(screen, request.text, low, high);
            wrapped = true;
        }
    } else {
        found = model::last_match(screen, request.text, low, high);
    }
    if (!found) {
        forget_search(model);
        return not_found();
    }
    json::Value data = mark_match(model, request.text, *found);
    data.set("wrapped", wrapped);
    return data;
}

// Lists matches from the newest line towards the oldest, one page a call, without touching mark,
// view or generation. A scan ends at the match limit, at the line limit or at the top of the
// scrollback, and the reply tells whether there is more to ask for.
Reply find_matches(Session& session, const Request::FindMatches& request) {
    if (request.before_row_id.has_value() != request.before_generation.has_value()) {
        return std::unexpected(std::string("find cursor needs a row id and a generation"));
    }
    if (!search_valid(request.text)) return std::unexpected(std::string(search_sentence));
    const std::uint64_t limit = request.limit.value_or(default_match_limit);
    if (limit < 1 || limit > default_match_limit)
        return std::unexpected(std::string("find match limit must be 1..32"));
    const std::uint64_t max_lines = request.max_lines.value_or(default_scan_lines);
    if (max_lines < 1 || max_lines > max_scan_lines) {
        return std::unexpected(std::string("find scan must cover 1..512 lines"));
    }

    auto state = session.state();
    if (!state) return std::unexpected(std::move(state.error()));
    const model::Model& model = ***state;
    const screen::Screen& screen = model.active_screen();
    const auto oldest = -static_cast<std::int64_t>(screen.scrollback.size());

    json::Value data = json::Value::object();
    json::Value matches = json::Value::array();
    // One past the last row, because the loop starts at from - 1. A cursor row is excluded the
    // same way, having been examined by the call before.
    std::int64_t from = static_cast<std::int64_t>(screen.rows.size());
    if (request.before_row_id) {
        const auto line = model.row_line(*request.before_row_id, *request.before_generation);
        if (!line) {
            data.set("capped", false);
            data.set("lost", true);
            data.set("matches", std::move(matches));
            data.set("next_generation", json::Value());
            data.set("next_row_id", json::Value());
            return data;
        }
        from = *line;
    }

    std::uint64_t found = 0;
    std::uint64_t examined = 0;
    bool capped = false;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> cursor;
    std::int64_t line = from - 1;
    for (; line >= oldest && examined < max_lines && !capped; --line) {
        ++examined;
        const screen::Row* row = screen.line(line);
        if (!row) continue;
        // Moves on with rows that hold no match as well, so the next page resumes above the last
        // row examined, not above the last match.
        cursor = std::pair(row->id, row->generation);
        // Most rows hold no match: the plain test is far cheaper than the text with its cell map.
        if (model::line_matches(screen, static_cast<std::int32_t>(line), request.text).empty())
            continue;
        const auto text = model::line_text(screen, static_cast<std::int32_t>(line));
        if (!text) continue;
        const auto spans = model::match_spans(*text, request.text);
        // Going right to left within a line keeps the whole listing newest first.
        for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
            // The cap is set only when one more match really exists: with a limit of 32, 32
            // matches and no 33rd leave it false.
            if (found == limit) {
                capped = true;
                break;
            }
            json::Value match = json::Value::object();
            match.set("col", it->start_col);
            match.set("end_col", it->end_col);
            match.set("generation", text->generation);
            match.set("line", line);
            // find_reveal takes back the row id and generation, not the line, which shifts as
            // output scrolls.
            match.set("row_id", text->row_id);
            match.set("snippet", match_snippet(text->text, it->byte_start, it->byte_end));
            matches.push_back(std::move(match));
            ++found;
        }
    }
    // The loop leaves `line` one above the last line examined: lines remain when it is still in
    // the scrollback.
    const bool more = !capped && line >= oldest && cursor;
    data.set("capped", capped);
    data.set("lost", false);
    data.set("matches", std::move(matches));
    data.set("next_generation", more ? json::Value(cursor->second) : json::Value());
    data.set("next_row_id", more ? json::Value(cursor->first) : json::Value());
    return data;
}

Reply find_reveal(Session& session, const Request::FindReveal& request) {
    if (!search_valid(request.text)) return std::unexpected(std::string(search_sentence));
    if (!(request.col < request.end_col && request.end_col <= max_span_end)) {
        return std::unexpected(std::string("find span is outside the row"));
    }
    json::Value data;
    {
        // The inner block releases the model lock before wake_app is called.
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        const auto line = model.row_line(request.row_id, request.generation);
        bool present = false;
        if (line) {
            for (const auto& [s, e] :
                 model::line_matches(model.active_screen(), *line, request.text)) {
                // The row may have changed since it was listed, so the exact span has to match
                // again; text that moved within the row counts as expired.
                if (s == request.col && e == request.end_col) present = true;
            }
        }
        if (!present) {
            data = json::Value::object();
            data.set("expired", true);
            data.set("found", false);
            return data;
        }
        // Leaves the same kind of mark as find, so a following next or previous for this text
        // steps on from here.
        data = mark_match(model, request.text, model::Match{*line, request.col, request.end_col});
        data.set("expired", false);
    }
    ops::wake_app(session);
    return data;
}

}  // namespace ops

}  // namespace ombrix::session
