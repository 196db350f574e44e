// The daemon's local approval channel: the version-2 first frame that creates or attaches a
// workspace for the app's data connection or binds its control connection, the sender checks
// every frame of both rests on (the same process, running the installed app), the per-workspace
// approval record, and the operations a bound control connection carries (review, decide,
// reclaim, check, audit, receipt).
//
// Threads: one thread per connection. Each `Workspace`'s approval state has its own mutex,
// held for one whole operation or owner change and never together with the table's mutex; the
// engine's session locks are taken inside it, never the reverse.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/session.h"
#include "engine/workspace/io.h"
#include "engine/workspace/local_frame.h"
#include "engine/workspace/local_shell.h"
#include "engine/workspace/registry.h"
#include "platform/clock.h"
#include "platform/pty.h"

namespace ombrix::workspace::local {

/// Receipts a workspace remembers, newest last.
inline constexpr std::size_t max_receipts = 64;
/// Request ids one workspace may review.
inline constexpr std::size_t max_reviewed = 4096;
/// Furthest a review's deadline may lie ahead.
inline constexpr std::uint64_t max_deadline_ns = 120'000'000'000;

/// The boot-time clock deadlines are read on; tests replace it to move time.
using BootNow = std::function<clock::Boottime::time_point()>;

/// The clocks of one connection, and how long it waits for the first byte of a request.
struct Clocks {
    Now uptime = uptime_now;
    BootNow boot = [] { return clock::Boottime::now(); };
    std::chrono::milliseconds request_wait = workspace::request_wait;
};

/// Which process wrote a frame: pid and uid, the process's start time and the boot. Equal
/// tokens mean the same process.
using Token = std::array<std::uint8_t, 32>;

/// The process an approval connection answers to. The kernel stamps every read with the process
/// that wrote its bytes, which is not always the one that connected: a program may connect, fork
/// a child that keeps the socket and then run the app itself. So the one writer of the first
/// frame must be the installed app, untraced, and every later frame must come from that same
/// process while it still is; a descriptor on the process keeps a later one given its pid from
/// standing in.
class Sender {
public:
    /// The writer of a first frame. "Workspace client credentials are unavailable." when a read
    /// carried no stamp or the process cannot be read; "Local workspace approval requires the
    /// installed Ombrix app." when several processes wrote, or the writer is not the untraced app.
    [[nodiscard]] static std::expected<Sender, std::string> of(const Senders& senders);

    /// Whether this process alone wrote a later frame and still is the untraced app; else the
    /// refusal, "Local workspace approval requires the installed Ombrix app.".
    [[nodiscard]] std::expected<void, std::string> wrote(const Senders& senders) const;

    [[nodiscard]] const Token& token() const noexcept { return token_; }

private:
    Sender(Token token, pty::UniqueFd process) : token_(token), process_(std::move(process)) {}

    Token token_{};
    pty::UniqueFd process_;
};

/// 32 random bytes as 64 lowercase hexadecimal digits; "Cannot create a workspace identity."
[[nodiscard]] std::expected<std::string, std::string> random_id();

/// 1 to 64 ASCII letters, digits, "-", ".", ":" or "_".
[[nodiscard]] bool valid_id(std::string_view text);

/// Whether the peer of `socket` is still there (a peek that does not wait).
[[nodiscard]] bool live(int socket);

/// The pending review of a workspace.
struct Review {
    std::string request_id;
    std::string ticket;
    std::string command;
    std::string cwd;
    shell::ForegroundDirectory directory;
    std::int32_t pid = 0;
    std::uint64_t deadline_ns = 0;
};

/// The app attachment that owns a workspace's approvals.
struct Owner {
    std::optional<std::uint64_t> lease;
    std::string attachment;
    /// Held from create or attach until the first bind uses it up.
    std::optional<std::string> secret;
    std::optional<Review> review;
    Token token{};
    pty::UniqueFd data;
    pty::UniqueFd control;
};

struct State {
    std::optional<Owner> owner;
    std::deque<std::pair<std::string, std::string>> receipts;
    std::set<std::string, std::less<>> reviewed;

    void remember(std::string request_id, std::string word);
    /// Releases the owner's lease in the engine (its refusal changes nothing more), then
    /// remembers a pending review as `word`.
    [[nodiscard]] std::expected<void, std::string> release(session::Session& session,
                                                           std::string_view word);
};

/// The approval record of a workspace created through the channel.
struct Workspace {
    Workspace(std::string instance, shell::Shell shell, std::shared_ptr<session::Session> session)
        : instance(std::move(instance)), shell(std::move(shell)), session(std::move(session)) {}

    std::string instance;
    shell::Shell shell;
    std::shared_ptr<session::Session> session;
    std::mutex mutex;
    State state;
};

/// A data connection that goes on in the workspace protocol after its create or attach.
struct Opened {
    Attachment attachment;
    /// The app process every later frame of the connection must come from.
    Sender sender;
};

/// Serves a connection whose first frame is a handshake, written by `senders`. Returns the data
/// attachment when the connection goes on as a workspace-protocol connection (create, attach);
/// nothing when it is to be closed (a refusal, or a control connection whose operations ended).
[[nodiscard]] std::optional<Opened> handshake(int connection, std::string_view frame,
                                              const Senders& senders,
                                              const std::shared_ptr<Table>& table,
                                              const Clocks& clocks);

}  // namespace ombrix::workspace::local
