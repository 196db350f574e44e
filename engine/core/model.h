// The terminal model of one session: the VT terminal, the pane agent state that watches the
// same output, the kitty graphics store, and the counters through which the session layer and
// the snapshot builder learn what changed. Program output enters through `feed`; every entry
// point returns the replies for the program (the model never writes to the PTY itself).
//
// Threads: owned by one session and used only with that session's model mutex held; it has no
// lock or thread of its own. The model clock and the image budgets are process-wide and safe.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/agent-core/chrome.h"
#include "engine/agent-core/control.h"
#include "engine/agent-core/program_status.h"
#include "engine/agent-core/shell.h"
#include "engine/core/find.h"
#include "engine/core/graphics.h"
#include "engine/core/router.h"
#include "engine/core/snapshot.h"
#include "engine/vt/terminal.h"
#include "platform/clock.h"

namespace ombrix::model {

/// Milliseconds since the process-wide model origin (fixed the first time it is read),
/// saturating.
[[nodiscard]] std::uint64_t clock_now_ms() noexcept;

/// Most bytes of replies one `feed` call returns.
inline constexpr std::size_t reply_limit = 0x10000;
/// Clipboard writes waiting for a snapshot, and the longest one kept.
inline constexpr std::size_t clipboard_entries = 4;
inline constexpr std::size_t clipboard_bytes = 0x10000;

class Model {
public:
    /// A model around a new terminal of `cols` × `rows` with `scrollback` lines; fails with the
    /// terminal's sentence for sizes it refuses.
    [[nodiscard]] static std::expected<std::unique_ptr<Model>, std::string> create(
        std::uint64_t cols, std::uint64_t rows, std::uint64_t scrollback);
    Model(const Model&) = delete;
    Model& operator=(const Model&) = delete;

    // Owned members, in the order they are destroyed last to first.
    std::optional<SentRows> sent_rows;
    std::vector<std::string> links;
    graphics::Graphics graphics;
    Scanner scanner;
    chrome::Chrome chrome;
    chrome::Filter filter;
    shell::Shell shell;
    control::Control control;
    program_status::ProgramStatuses program_statuses;
    StatusText status_text;
    terminal::Terminal terminal;
    std::string title = "Ombrix";
    terminal::EventSink events;
    std::deque<std::string> clipboard;
    std::optional<std::string> error;
    std::optional<FindMark> mark;
    std::optional<std::int32_t> exit_code;

    std::uint64_t resize_epoch = 0;
    std::uint64_t chrome_commits = 0;
    /// Pixel size of a cell as the application set it; 0 × 0 means 8 × 16.
    std::uint32_t cell_width = 0;
    std::uint32_t cell_height = 0;
    std::uint64_t cols = 0;
    std::uint64_t rows = 0;
    std::uint64_t requested_cols = 0;
    std::uint64_t requested_rows = 0;
    std::uint64_t generation = 1;
    std::uint64_t bells = 0;
    std::uint64_t bells_sent = 0;
    bool program_chrome = true;
    bool chrome_at_commit = false;
    bool animating_at_commit = false;
    bool graphics_alternate = false;
    bool exited = false;

    /// The model clock in milliseconds; tests replace it to move time.
    std::function<std::uint64_t()> clock = clock_now_ms;
    /// The wall clock in milliseconds since the epoch, on which status expiry times are read;
    /// tests replace it to move time.
    std::function<std::uint64_t()> wall_clock = chrome::now_ms;
    /// The uptime clock that times animation frames; tests replace it to move time.
    std::function<ombrix::clock::Uptime::time_point()> uptime = [] {
        return ombrix::clock::Uptime::now();
    };

    /// One chunk of PTY output (at most 8192 bytes from the session layer). Returns the replies
    /// (at most `reply_limit` bytes; empty when they were dropped). Always advances
    /// `generation`.
    [[nodiscard]] std::string feed(std::string_view bytes);
    /// Takes graphics commands and the cell-size query out of terminal bytes, runs the rest.
    void feed_terminal(std::string_view bytes, std::string& replies, bool& dropped);
    /// Runs the parser and terminal over bytes holding no graphics commands.
    void advance(std::string_view bytes, std::string& replies, bool& dropped);
    /// Drains `events` in order; true when this call passed the reply limit.
    bool handle_events(terminal::EventSink& events, std::string& replies);
    /// Ends synchronized output whose deadline has passed.
    [[nodiscard]] std::string expire_sync();
    /// Gives a newly attached client a clean view: pending clipboard writes dropped, every bell
    /// rung so far counted as reported, the active screen's selection cleared and its view at the
    /// live bottom, the find mark cleared, the rows remembered for delta snapshots forgotten (the
    /// next snapshot is complete), and the generation advanced.
    void reset_for_client();
    /// Applies a validated grid size (1..4096 each, at most 0x100000 cells) to both screens.
    void resize_grid(std::uint64_t cols, std::uint64_t rows);

    /// Builds a snapshot of what changed since `since`; see snapshot.h. With `binary` the cells
    /// are written as the binary block when they all fit it.
    [[nodiscard]] std::expected<SnapshotResult, std::string> build_snapshot(
        std::optional<std::uint64_t> since, bool compact, bool allow_shift, bool binary = false);
    /// Applies a commit once its reply went out. True when the application should be woken
    /// because the chrome it showed has since expired.
    bool commit_snapshot(SnapshotCommit commit);

    /// The active screen: the alternate one while it is shown.
    [[nodiscard]] const screen::Screen& active_screen() const noexcept { return terminal.active(); }
    /// The line of the active screen showing the row with that identity.
    [[nodiscard]] std::optional<std::int32_t> row_line(std::uint64_t row_id,
                                                       std::uint64_t generation) const;
    /// The find mark's match, if it still stands.
    [[nodiscard]] std::optional<Match> current_mark() const;

private:
    explicit Model(terminal::Terminal terminal);

    /// Appends a reply under the limit rule.
    void append_reply(std::string& replies, bool& dropped, std::string_view bytes);
    void on_scrolled(const terminal::Scrolled& s);
    void on_resized(const terminal::Resized& r);
    void on_alt_screen(bool active);
    graphics::PlacementContext placement_context() const;
};

}  // namespace ombrix::model
