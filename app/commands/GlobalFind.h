// Find in all terminals without a display: the hits and the panes they come from, the engine
// requests of one chunk and one reveal and how their replies read, the result list's rows and
// the panel's sentences. The panel and the walk over the panes are built on these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/base/app_json.h"
#include "app/bridge/ShellState.h"

namespace ombrix::app {

class TerminalSession;

/// Which panes a search covers.
enum class GlobalFindScope {
    /// Only the panel's anchor window.
    Window = 0,
    /// Every terminal window.
    All = 1,
};

/// Where a pane's scan stopped: the last row scanned, as the engine names a row.
struct ScanCursor {
    std::uint64_t rowID = 0;
    std::uint64_t generation = 0;

    bool operator==(const ScanCursor&) const = default;
};

/// One match, with the labels of the pane it was found in.
struct GlobalFindHit {
    /// The pane's engine session.
    std::uint64_t sessionID = 0;
    std::uint64_t rowID = 0;
    std::uint64_t generation = 0;
    /// The first cell column of the match, and the column just after it.
    int col = 0;
    int endCol = 0;
    std::string query;
    /// The row's text as the engine cut it for display.
    std::string snippet;
    /// Identities of the window and its tab; compared, never followed.
    const void* windowID = nullptr;
    const void* tabID = nullptr;
    std::string windowTitle;
    std::string tabTitle;
    std::string paneTitle;
    std::optional<std::string> folder;

    bool operator==(const GlobalFindHit&) const = default;
};

/// One pane to search. Holds the pane's session for the length of a search.
struct GlobalFindTarget {
    const void* windowID = nullptr;
    const void* tabID = nullptr;
    std::string windowTitle;
    std::string tabTitle;
    std::shared_ptr<TerminalSession> session;
};

namespace globalFind {

/// Hits listed in all, and taken from one pane.
inline constexpr std::size_t maxHits = 100;
inline constexpr std::size_t maxPaneHits = 32;
/// Rows one request scans.
inline constexpr int maxLines = 256;
/// The pause after an edit before the search starts, in seconds.
inline constexpr double debounce = 0.15;
/// The longest query the engine searches for, in UTF-8 bytes.
inline constexpr std::size_t maxQueryBytes = 256;

inline constexpr std::string_view searching = "Searching\u2026";
inline constexpr std::string_view windowClosed = "This window is closed.";
inline constexpr std::string_view paneClosed = "This pane is closed.";
inline constexpr std::string_view matchExpired =
    "This match is no longer in the pane's scrollback.";
/// The engine's own sentence for a query it will not search.
inline constexpr std::string_view queryLength = "search must contain 1..256 bytes";

/// What one "find_matches" request gave.
struct Chunk {
    std::vector<GlobalFindHit> hits;
    /// More matches exist in the pane than the request's limit let through.
    bool capped = false;
    /// Where the next request goes on; none when the pane is scanned to its oldest row.
    std::optional<ScanCursor> next;
};

/// The members of a "find_matches" request for `limit` (1 to 32) matches above `before`.
[[nodiscard]] app_json::Value chunkRequest(std::string_view query, std::size_t limit,
                                           const std::optional<ScanCursor>& before);

/// Reads a "find_matches" reply (its "data" text) for `target`. A reply that is not an object,
/// has no list of objects in "matches", or says the cursor's row is "lost" reads as nothing
/// found; a match lacking one of its members is left out. `shellState` (none when it cannot be
/// had) is asked only when the reply has matches, for the pane's title and folder.
[[nodiscard]] Chunk readChunk(const GlobalFindTarget& target, std::string_view query,
                              std::string_view reply,
                              const std::function<std::optional<ShellState>()>& shellState);

/// One synchronous "find_matches" request through the target's session; a failed request reads
/// as nothing found.
[[nodiscard]] Chunk chunk(const GlobalFindTarget& target, std::string_view query, std::size_t limit,
                          const std::optional<ScanCursor>& before);

/// The sentence about a result: its count, its cap, or why nothing was searched.
[[nodiscard]] std::string message(std::size_t count, bool capped, std::string_view query,
                                  bool closedWindow);

/// A row of the result list: a window or tab header, or a match.
using DisplayRow = std::variant<std::string, GlobalFindHit>;

/// Each run of hits of one window under that window's header, and within it each run of one
/// tab under the tab's header, then one row per hit.
[[nodiscard]] std::vector<DisplayRow> displayRows(const std::vector<GlobalFindHit>& hits);

/// The match row that Down (+1) or Up (-1) selects from `selected`, wrapping at both ends; none
/// when there is no match row.
[[nodiscard]] std::optional<std::size_t> movedSelection(const std::vector<DisplayRow>& rows,
                                                        std::optional<std::size_t> selected,
                                                        int delta);

/// A match row's first line: the pane title and the folder that are not empty, joined by " · ".
[[nodiscard]] std::string hitHeadline(const GlobalFindHit& hit);
/// A match row's accessible label: window title, tab title, first line and snippet.
[[nodiscard]] std::string hitAccessibleLabel(const GlobalFindHit& hit);

/// The members of the "find_reveal" request for `hit`.
[[nodiscard]] app_json::Value revealRequest(const GlobalFindHit& hit);

/// What a "find_reveal" reply (its "data" text, or the request's failure) means.
enum class RevealOutcome {
    /// The match is there and highlighted.
    Found,
    /// The match has left the pane's scrollback or its row no longer holds it.
    Expired,
    /// The request failed or the reply is no JSON.
    PaneClosed,
};
[[nodiscard]] RevealOutcome readReveal(const std::expected<std::string, std::string>& reply);

}  // namespace globalFind

}  // namespace ombrix::app
