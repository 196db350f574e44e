/*
 * Builds the engine's search and reveal requests, reads their replies and shapes the hits into
 * list rows and sentences. A chunk request covers a limited number of rows of one pane, and its
 * reply may carry a cursor that the next request passes back to go on. Reading is lenient: a
 * malformed reply or a failed call becomes an empty chunk instead of an exception. The functions
 * keep no state between calls, so the caller holds the cursor, the hits and the selection.
 */
#include "app/commands/GlobalFind.h"

#include <charconv>
#include <exception>

#include "app/bridge/TerminalSession.h"

namespace ombrix::app::globalFind {

namespace {

/// The reply's JSON; none when it is no JSON at all.
std::optional<app_json::Value> parsed(std::string_view reply) {
    try {
        return app_json::parse(reply);
    } catch (const DecodingError&) {
        return std::nullopt;
    }
}

// An absent member and one that asInteger does not accept both read as none, so callers need a
// single test.
template <class I>
std::optional<I> integerMember(const app_json::Value& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return app_json::asInteger<I>(*it);
}

std::optional<std::string> stringMember(const app_json::Value& object, const char* key) {
    const auto it = object.find(key);
    // The type is tested before get, so a member of another type reads as absent.
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

std::optional<bool> boolMember(const app_json::Value& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end()) return std::nullopt;
    return app_json::asBool(*it);
}

std::string decimal(std::size_t n) {
    // A 64-bit count has at most 20 digits, so to_chars cannot run out of room. It writes no
    // terminating zero, hence the string is built from the two ends.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    return std::string(digits, end);
}

std::string counted(std::size_t count) {
    return decimal(count) + (count == 1 ? " match" : " matches");
}

}  // namespace

app_json::Value chunkRequest(std::string_view query, std::size_t limit,
                             const std::optional<ScanCursor>& before) {
    app_json::Value members = {{"text", query}, {"limit", limit}, {"max_lines", maxLines}};
    // The two cursor members are sent together or not at all; a pane's first request has neither.
    if (before) {
        members["before_row_id"] = before->rowID;
        members["before_generation"] = before->generation;
    }
    return members;
}

Chunk readChunk(const GlobalFindTarget& target, std::string_view query, std::string_view reply,
                const std::function<std::optional<ShellState>()>& shellState) {
    const std::optional<app_json::Value> parsedReply = parsed(reply);
    if (!parsedReply || !parsedReply->is_object()) return {};
    const app_json::Value& data = *parsedReply;
    const auto matches = data.find("matches");
    if (matches == data.end() || !matches->is_array()) return {};
    // All elements are checked before a hit is built, so one that is not an object discards the
    // whole reply, while an object lacking a member costs only itself further down.
    for (const auto& match : *matches) {
        if (!match.is_object()) return {};
    }
    // The cursor's row has left the scrollback: the pane has nothing more to give.
    if (boolMember(data, "lost") == true) return {};

    Chunk result;
    if (!matches->empty()) {
        // The tab's title stands in when the shell state is missing or its title is empty.
        std::string paneTitle = target.tabTitle;
        std::optional<std::string> folder;
        if (const auto state = shellState ? shellState() : std::nullopt) {
            if (state->title && !state->title->empty()) paneTitle = *state->title;
            if (state->shell && state->shell->cwd && !state->shell->cwd->empty())
                folder = state->shell->cwd;
        }
        for (const auto& match : *matches) {
            const auto row = integerMember<std::uint64_t>(match, "row_id");
            const auto generation = integerMember<std::uint64_t>(match, "generation");
            const auto col = integerMember<int>(match, "col");
            const auto endCol = integerMember<int>(match, "end_col");
            auto snippet = stringMember(match, "snippet");
            // A skipped match makes the hits fewer than the reply's matches, without setting
            // capped.
            if (!row || !generation || !col || !endCol || !snippet) continue;
            result.hits.push_back({
                .sessionID = target.session ? target.session->id() : 0,
                .rowID = *row,
                .generation = *generation,
                .col = *col,
                .endCol = *endCol,
                .query = std::string(query),
                .snippet = std::move(*snippet),
                .windowID = target.windowID,
                .tabID = target.tabID,
                .windowTitle = target.windowTitle,
                .tabTitle = target.tabTitle,
                .paneTitle = paneTitle,
                .folder = folder,
            });
        }
    }
    // The cursor is read even when there are no matches: rows without a match still have to be
    // passed to reach older ones. With only one of its two members present the scan ends here.
    const auto nextRow = integerMember<std::uint64_t>(data, "next_row_id");
    const auto nextGeneration = integerMember<std::uint64_t>(data, "next_generation");
    if (nextRow && nextGeneration) result.next = ScanCursor{*nextRow, *nextGeneration};
    result.capped = boolMember(data, "capped").value_or(false);
    return result;
}

Chunk chunk(const GlobalFindTarget& target, std::string_view query, std::size_t limit,
            const std::optional<ScanCursor>& before) {
    if (!target.session) return {};
    TerminalSession& session = *target.session;
    std::string reply;
    try {
        // The reply is copied into a string because the returned object is a temporary, and a view
        // of it would dangle after this statement.
        reply =
            std::string(session.call("find_matches", chunkRequest(query, limit, before)).view());
    } catch (const std::exception&) {
        return {};
    }
    // Capturing the session by reference works because readChunk calls this before it returns,
    // while the target still holds the session. A failure here costs only the pane's title and
    // folder, not the hits.
    return readChunk(target, query, reply, [&session]() -> std::optional<ShellState> {
        try {
            return session.shellState();
        } catch (const std::exception&) {
            return std::nullopt;
        }
    });
}

// The order of the tests decides which sentence wins: a closed window comes before an empty query,
// and zero hits give "No matches" even when capped. A capped count of 100 gives "Showing 100
// matches. More matches were not listed."
std::string message(std::size_t count, bool capped, std::string_view query, bool closedWindow) {
    if (closedWindow) return std::string(windowClosed);
    if (query.empty()) return {};
    // The engine refuses such a query; saying "No matches" would claim it was searched.
    if (query.size() > maxQueryBytes) return std::string(queryLength);
    if (count == 0) return "No matches";
    if (capped) return "Showing " + counted(count) + ". More matches were not listed.";
    return counted(count);
}

// Hits are compared only with the one before them, so the input must already be grouped. Two hits
// in tab A and one in tab B of the same window give six rows: window, A, hit, hit, B, hit. A
// window that comes back after another gets its header again.
std::vector<DisplayRow> displayRows(const std::vector<GlobalFindHit>& hits) {
    std::vector<DisplayRow> rows;
    const GlobalFindHit* previous = nullptr;
    for (const GlobalFindHit& hit : hits) {
        const bool newWindow = !previous || previous->windowID != hit.windowID;
        if (newWindow) rows.emplace_back(hit.windowTitle);
        // A new window forces a tab header too, and testing it first keeps a null previous from
        // being read.
        if (newWindow || previous->tabID != hit.tabID) rows.emplace_back(hit.tabTitle);
        rows.emplace_back(hit);
        previous = &hit;
    }
    return rows;
}

std::optional<std::size_t> movedSelection(const std::vector<DisplayRow>& rows,
                                          std::optional<std::size_t> selected, int delta) {
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (std::holds_alternative<GlobalFindHit>(rows[i])) matches.push_back(i);
    }
    if (matches.empty()) return std::nullopt;
    const auto count = static_cast<std::ptrdiff_t>(matches.size());
    // Without a selected match row, Down starts at -1 and lands on the first match, and Up starts
    // at 0 and wraps to the last.
    std::ptrdiff_t position = delta > 0 ? -1 : 0;
    for (std::ptrdiff_t i = 0; selected && i < count; ++i) {
        if (matches[static_cast<std::size_t>(i)] == *selected) position = i;
    }
    // The remainder of a negative number is negative in C++, so count is added before the second
    // remainder. With match rows 2, 3 and 5, Up from row 2 gives (-1 % 3 + 3) % 3 = 2, which is
    // row 5.
    const std::ptrdiff_t next = ((position + delta) % count + count) % count;
    return matches[static_cast<std::size_t>(next)];
}

std::string hitHeadline(const GlobalFindHit& hit) {
    std::string line = hit.paneTitle;
    if (hit.folder && !hit.folder->empty()) {
        if (!line.empty()) line += " \u00B7 ";
        line += *hit.folder;
    }
    return line;
}

std::string hitAccessibleLabel(const GlobalFindHit& hit) {
    return hit.windowTitle + ", " + hit.tabTitle + ", " + hitHeadline(hit) + ", " + hit.snippet;
}

app_json::Value revealRequest(const GlobalFindHit& hit) {
    // The query comes from the hit, not from the search field, so later edits do not change what
    // is revealed.
    return {{"text", hit.query},
            {"row_id", hit.rowID},
            {"generation", hit.generation},
            {"col", hit.col},
            {"end_col", hit.endCol}};
}

// Text that is no JSON counts as a closed pane, but JSON that is no object counts as expired.
// "expired" wins over "found", and a missing "found" is read as expired.
RevealOutcome readReveal(const std::expected<std::string, std::string>& reply) {
    if (!reply) return RevealOutcome::PaneClosed;
    const std::optional<app_json::Value> data = parsed(*reply);
    if (!data) return RevealOutcome::PaneClosed;
    if (!data->is_object() || boolMember(*data, "expired") == true) return RevealOutcome::Expired;
    return boolMember(*data, "found") == true ? RevealOutcome::Found : RevealOutcome::Expired;
}

}  // namespace ombrix::app::globalFind
