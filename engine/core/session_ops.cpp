/*
 * Answers one request against a session: the operation held in the request picks a handler by its
 * type, and the handler returns a JSON reply or an error sentence. Handlers take the session state
 * in a scope of their own, so the lock is gone before the application is woken. The model's
 * generation is advanced under that lock to mark a change worth fetching, while plain reads
 * neither advance it nor wake anyone. Size changes for a running program are queued to the worker
 * and the worker is signalled; typing, agent commands and searches go on to other session
 * functions.
 */
#include "engine/core/session_ops.h"

#include <algorithm>
#include <type_traits>
#include <variant>
#include <vector>

#include "engine/common/saturating.h"
#include "engine/core/session_ops_internal.h"

namespace ombrix::session {

namespace {

using common::saturating_increment;
using ops::Reply;
using ops::wake_app;
using request::Request;

// The reply for an operation that reaches `dispatch` without a branch of its own.
constexpr std::string_view internal_fault = "internal panic; recreate affected session";
// The furthest one scroll request moves the view in either direction; a request for 9000 lines
// moves 5000.
constexpr std::int32_t scroll_limit = 5000;
constexpr std::size_t recent_lines = 200;
// Counts the newlines between lines too, so the joined text of `recent_text` stays within it.
constexpr std::size_t recent_bytes = 16384;
constexpr std::size_t theme_ansi = 16;
// Serves as the largest colour `theme` accepts and as the mask `set_theme` applies.
constexpr std::uint32_t colour_mask = 0xFFFFFF;

// Copies the sentence into the error, so a temporary string may be passed, as the "resize
// rejected" callers do.
Reply failure(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

/// Runs `work` and then wakes the application whatever its outcome (the lock is released by
/// then, since `work` holds it only in its own scope).
template <typename Work>
Reply always_wake(Session& session, Work&& work) {
    Reply reply = work();
    wake_app(session);
    return reply;
}

/// Wakes the application only when `work` succeeded.
template <typename Work>
Reply wake_on_success(Session& session, Work&& work) {
    Reply reply = work();
    if (reply) wake_app(session);
    return reply;
}

/// A control operation: the result passes through unchanged, and a success is a change worth
/// fetching.
template <typename Call>
Reply control_change(Session& session, Call&& call) {
    return always_wake(session, [&]() -> Reply {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        auto result = call(model);
        if (result) saturating_increment(model.generation);
        return result;
    });
}

// Runs `read` while the state is held, so everything in one reply comes from the same moment. It
// does not advance the generation or wake the application.
template <typename Read>
Reply read_only(Session& session, Read&& read) {
    auto state = session.state();
    if (!state) return std::unexpected(std::move(state.error()));
    return read(***state);
}

// The success reply of operations that have nothing to report.
json::Value empty() {
    return json::Value::object();
}

// Gathers control, program and shell state under one lock, so the fields agree with each other.
Reply shell_state(Session& session) {
    return read_only(session, [&](model::Model& model) -> Reply {
        // Records still working when the program ended will never finish by themselves.
        if (model.exited) model.program_statuses.finish_work();
        json::Value data = json::Value::object();
        data.set("control", model.control.summary());
        data.set("exited", model.exited);
        data.set("program_status", model.program_statuses.to_json());
        data.set("shell", model.shell.summary());
        data.set("title", model.title);
        // The key is set even when the session has no device, so a reader can rely on finding it.
        data.set("tty_device",
                 session.tty_device ? json::Value(*session.tty_device) : json::Value());
        return data;
    });
}

/// Moves `start` forward past UTF-8 continuation bytes.
std::size_t next_boundary(std::string_view text, std::size_t start) {
    while (start < text.size() && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) ++start;
    // May equal the text's size when only continuation bytes were left; `substr` then gives an
    // empty string.
    return start;
}

// Collects the end of the active screen from the bottom row upwards, then joins the lines in
// reading order. The walk stops at the line limit or the byte limit, whichever comes first, so the
// newest text is what survives.
Reply recent_text(Session& session) {
    return read_only(session, [](model::Model& model) -> Reply {
        const screen::Screen& screen = model.active_screen();
        std::vector<std::string> lines;
        std::size_t taken = 0;
        const auto history = static_cast<std::int64_t>(screen.scrollback.size());
        const auto rows = static_cast<std::int64_t>(screen.rows.size());
        // Rows on the screen count from 0 and scrollback runs from -1 down to -history, so one
        // signed index covers both. With 24 rows and 100 lines of history it goes from 23 to -100.
        for (std::int64_t l = rows - 1; l >= -history; --l) {
            const screen::Row* row = screen.line(l);
            if (!row) break;
            std::string text = row->text();
            const auto end = text.find_last_not_of(' ');
            // Cells to the right of the text read as spaces; a row of nothing but spaces becomes
            // empty.
            text.resize(end == std::string::npos ? 0 : end + 1);
            // Drops only the blank rows below the last text. Once a line has been kept, blank rows
            // are kept too, since they are part of the layout.
            if (lines.empty() && text.empty()) continue;
            const std::size_t separator = lines.empty() ? 0 : 1;
            // Testing the bytes first also keeps the subtraction below from wrapping: at 16383
            // bytes taken plus one newline there is no room left, and the loop ends.
            if (lines.size() >= recent_lines || taken + separator >= recent_bytes) break;
            const std::size_t room = recent_bytes - taken - separator;
            if (text.size() > room) {
                // Keeps the tail of the line, the part nearest the newer text. With 3 bytes of
                // room and a 10 byte line the cut falls at 7, or later if byte 7 is in the middle
                // of a character.
                const std::size_t from = next_boundary(text, text.size() - room);
                lines.push_back(text.substr(from));
                break;
            }
            taken += separator + text.size();
            lines.push_back(std::move(text));
        }
        std::string joined;
        // The lines were gathered newest first, so they are joined backwards.
        for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
            if (it != lines.rbegin()) joined += '\n';
            joined += *it;
        }
        json::Value data = json::Value::object();
        data.set("text", std::move(joined));
        data.set("untrusted", true);
        return data;
    });
}

// Records the wanted size and leaves the change to the worker, or makes the change here when there
// is no worker queue or the program has exited.
Reply resize(Session& session, const Request::Resize& request) {
    if (!session::within_size_limits(request.cols, request.rows))
        return failure(session::SizeLimitsError);
    return wake_on_success(session, [&]() -> Reply {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        if (!session.commands || model.exited) {
            model.resize_grid(request.cols, request.rows);
            // No worker will catch up later, so the wanted and the actual size are set together.
            model.cols = model.requested_cols = request.cols;
            model.rows = model.requested_rows = request.rows;
            saturating_increment(model.generation);
            return empty();
        }
        // Both wanted values are set and queued under one lock, so with two resizes at once the
        // last size recorded is also the last one queued.
        const auto previous = std::pair(model.requested_cols, model.requested_rows);
        model.requested_cols = request.cols;
        model.requested_rows = request.rows;
        // The worker resizes the terminal and the grid together and advances the generation.
        if (auto sent = session.commands->try_send(Command::resize(request.cols, request.rows));
            !sent) {
            // A refused size must not stay recorded: `cell_size` sends the wanted size again and
            // would pass it on.
            std::tie(model.requested_cols, model.requested_rows) = previous;
            return failure(std::string("resize rejected: ") + ops::send_reason(sent.error()));
        }
        if (session.worker_wake) session.worker_wake->signal();
        return empty();
    });
}

Reply scroll(Session& session, const Request::Scroll& request) {
    return wake_on_success(session, [&]() -> Reply {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        // Clamping first bounds how far a single request can move, whatever number it carries.
        ops::active_screen(model).scroll_display(
            std::clamp(request.lines, -scroll_limit, scroll_limit));
        saturating_increment(model.generation);
        return empty();
    });
}

Reply cell_size(Session& session, const Request::CellSize& request) {
    // Both ends are allowed: 1 by 1 and 256 by 512 pass, while 0 or a width of 257 is refused
    // before the state is touched.
    if (request.width < 1 || request.width > 256 || request.height < 1 || request.height > 512) {
        return failure("cell size must be 1..256 by 1..512 pixels");
    }
    return wake_on_success(session, [&]() -> Reply {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        const auto previous = std::pair(model.cell_width, model.cell_height);
        model.cell_width = request.width;
        model.cell_height = request.height;
        // Without a worker queue, or after the exit, the new size is only stored.
        if (session.commands && !model.exited) {
            // The same grid again, so that the worker tells the terminal the new pixel size.
            auto sent = session.commands->try_send(
                Command::resize(model.requested_cols, model.requested_rows));
            // The wanted grid is sent rather than the current one, so a resize still waiting in
            // the queue is not undone by this one.
            if (!sent) {
                std::tie(model.cell_width, model.cell_height) = previous;
                return failure(std::string("resize rejected: ") + ops::send_reason(sent.error()));
            }
            if (session.worker_wake) session.worker_wake->signal();
        }
        // The cell size has already changed in the model, so the generation moves here, unlike in
        // `resize`, which leaves that to the worker.
        saturating_increment(model.generation);
        return empty();
    });
}

Reply select(Session& session, const Request::Select& request) {
    return always_wake(session, [&]() -> Reply {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        // Checked against the actual grid and not the requested one, which may already hold a size
        // the worker has yet to apply. With 24 rows, 0 to 23 pass.
        if (request.start_row >= model.rows || request.end_row >= model.rows ||
            request.start_col >= model.cols || request.end_col >= model.cols) {
            return failure("selection outside viewport");
        }
        screen::Screen& screen = ops::active_screen(model);
        // Rows are below the grid's 256 rows here, so they fit the screen's signed view rows.
        screen.select(static_cast<std::int32_t>(request.start_row), request.start_col,
                      static_cast<std::int32_t>(request.end_row), request.end_col);
        saturating_increment(model.generation);
        json::Value data = json::Value::object();
        // The text is read under the same lock as the selection, so output arriving in between
        // cannot alter it.
        data.set("text", screen.selection_text());
        return data;
    });
}

// Does not use the waking helpers, because the worker has to be signalled between releasing the
// lock and waking the application.
Reply chrome(Session& session, const Request::Chrome& request) {
    {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        // A rejected input returns here, before the generation moves and before anyone is woken.
        if (auto applied = model.chrome.apply(request.input); !applied)
            return std::unexpected(applied.error());
        saturating_increment(model.generation);
    }
    // The worker plans its waits by the status's expiry, so it looks again first.
    if (session.worker_wake) session.worker_wake->signal();
    wake_app(session);
    return empty();
}

Reply program_chrome(Session& session, const Request::ProgramChrome& request) {
    return wake_on_success(session, [&]() -> Reply {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        // Setting the value it already has still counts as a change and wakes the application.
        model.program_chrome = request.enabled;
        saturating_increment(model.generation);
        return empty();
    });
}

// Checks the whole request before `set_theme` runs, so one bad colour refuses the theme and leaves
// the palette as it was.
Reply theme(Session& session, const Request::Theme& request) {
    return always_wake(session, [&]() -> Reply {
        if (request.ansi.size() > theme_ansi)
            return failure("a theme sets at most 16 ansi colours");
        // The first value refused is 0x1000000, one above the mask.
        const auto too_large = [](std::uint32_t c) { return c > colour_mask; };
        if (std::any_of(request.ansi.begin(), request.ansi.end(), too_large) ||
            (request.foreground && too_large(*request.foreground)) ||
            (request.background && too_large(*request.background)) ||
            (request.cursor && too_large(*request.cursor))) {
            return failure("theme colours must be 0xRRGGBB");
        }
        // No state is held at this point; `set_theme` takes it for itself.
        if (auto set = set_theme(session, request); !set)
            return std::unexpected(std::move(set.error()));
        return empty();
    });
}

Reply dispatch(Session& session, const Request& request) {
    // The branches are chosen at compile time by the operation's type. A new operation without a
    // branch still compiles, and falls through to the last one, which answers with the internal
    // fault.
    return std::visit(
        [&](const auto& op) -> Reply {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, Request::ControlAcquire>) {
                return control_change(session, [&](model::Model& model) -> Reply {
                    // Tested under the same lock as the acquire, so the program cannot be marked
                    // as exited in between.
                    if (model.exited) return failure("shell has exited");
                    return model.control.acquire(op.actor);
                });
            } else if constexpr (std::is_same_v<Op, Request::ControlRelease>) {
                return control_change(
                    session, [&](model::Model& model) { return model.control.release(op.lease); });
            } else if constexpr (std::is_same_v<Op, Request::ControlReclaim>) {
                return control_change(session, [&](model::Model& model) {
                    // Passes no lease, unlike ControlRelease, so the caller does not need to know
                    // the one in force.
                    return model.control.release(std::nullopt);
                });
            } else if constexpr (std::is_same_v<Op, Request::CommandDeny>) {
                return control_change(
                    session, [&](model::Model& model) { return model.control.deny(op.lease); });
            } else if constexpr (std::is_same_v<Op, Request::CommandAuthorize>) {
                return ops::command_authorize(session, op);
            } else if constexpr (std::is_same_v<Op, Request::CommandExecute>) {
                return ops::command_execute(session, op);
            } else if constexpr (std::is_same_v<Op, Request::ControlAudit>) {
                return read_only(session, [&](model::Model& model) -> Reply {
                    return model.control.audit(op.after);
                });
            } else if constexpr (std::is_same_v<Op, Request::CommandHistory>) {
                return read_only(session, [&](model::Model& model) -> Reply {
                    return model.shell.history(op.after);
                });
            } else if constexpr (std::is_same_v<Op, Request::CommandOutput>) {
                return read_only(session, [&](model::Model& model) {
                    return model.shell.command_output(op.command_id);
                });
            } else if constexpr (std::is_same_v<Op, Request::ShellState>) {
                return shell_state(session);
            } else if constexpr (std::is_same_v<Op, Request::RecentText>) {
                return recent_text(session);
            } else if constexpr (std::is_same_v<Op, Request::Input>) {
                return ops::input(session, op);
            } else if constexpr (std::is_same_v<Op, Request::InputBytes>) {
                // A view of the request's own bytes, which outlive the call. They go on as they
                // are: the paste wrapping of `ops::input` does not apply to them.
                const std::string_view bytes(reinterpret_cast<const char*>(op.bytes.data()),
                                             op.bytes.size());
                auto changed = input_bytes(session, bytes);
                if (!changed) return std::unexpected(std::move(changed.error()));
                // True when the typing returned a scrolled view to the bottom or made the prompt
                // edited. Further keys at an unscrolled prompt return false and leave the
                // application asleep.
                if (*changed) wake_app(session);
                return empty();
            } else if constexpr (std::is_same_v<Op, Request::Resize>) {
                return resize(session, op);
            } else if constexpr (std::is_same_v<Op, Request::Scroll>) {
                return scroll(session, op);
            } else if constexpr (std::is_same_v<Op, Request::CellSize>) {
                return cell_size(session, op);
            } else if constexpr (std::is_same_v<Op, Request::Select>) {
                return select(session, op);
            } else if constexpr (std::is_same_v<Op, Request::Find>) {
                // Woken whether or not the search succeeds; the two find operations below get no
                // wake from here.
                return always_wake(session, [&] { return ops::find(session, op); });
            } else if constexpr (std::is_same_v<Op, Request::FindMatches>) {
                return ops::find_matches(session, op);
            } else if constexpr (std::is_same_v<Op, Request::FindReveal>) {
                return ops::find_reveal(session, op);
            } else if constexpr (std::is_same_v<Op, Request::Chrome>) {
                return chrome(session, op);
            } else if constexpr (std::is_same_v<Op, Request::ProgramChrome>) {
                return program_chrome(session, op);
            } else if constexpr (std::is_same_v<Op, Request::Theme>) {
                return theme(session, op);
            } else {
                // The front door answers these itself and never passes them on.
                return failure(internal_fault);
            }
        },
        request.operation);
}

}  // namespace

std::expected<json::Value, std::string> dispatch_session(Session& session,
                                                         const request::Request& request) {
    return dispatch(session, request);
}

// Replaces the whole theme under the state lock. It does not wake the application, so that is left
// to the caller, as `theme` does.
std::expected<void, std::string> set_theme(Session& session, const request::Request::Theme& theme) {
    auto state = session.state();
    if (!state) return std::unexpected(std::move(state.error()));
    model::Model& model = ***state;
    cell::Palette& palette = model.terminal.palette();
    // Clears every entry first, so a colour missing from the request goes back to an unset entry
    // and does not keep its value from the previous theme.
    palette.theme.fill(cell::PaletteEntry{});
    // For callers that skip the checks in `theme`: colours past the sixteenth are ignored, and the
    // mask below cuts a value such as 0x1FF8800 to 0xFF8800.
    const std::size_t count = std::min(theme.ansi.size(), theme_ansi);
    for (std::size_t i = 0; i < count; ++i) palette.theme[i] = {true, theme.ansi[i] & colour_mask};
    if (theme.foreground)
        palette.theme[cell::Palette::Foreground] = {true, *theme.foreground & colour_mask};
    if (theme.background)
        palette.theme[cell::Palette::Background] = {true, *theme.background & colour_mask};
    if (theme.cursor) palette.theme[cell::Palette::Cursor] = {true, *theme.cursor & colour_mask};
    saturating_increment(model.generation);
    return {};
}

}  // namespace ombrix::session
