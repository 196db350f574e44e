/*
 * Runs the local approval channel, where one client process holds two connections to a workspace:
 * a data connection that creates or attaches, and a control connection bound to it by a secret.
 * `handshake` takes the first frame of either, checks which process wrote it, and stays in
 * `Binding::run` for as long as a control connection lasts. There a command goes through a review,
 * which takes a control lease and hands out a ticket, and then a decision, which uses up the
 * review and has the engine deny or run it. Owner, lease, review and receipts live in the
 * workspace's state, guarded by its mutex.
 */
#include "engine/workspace/local.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <memory>
#include <type_traits>
#include <utility>

#include "engine/common/json.h"
#include "engine/common/utf8.h"
#include "engine/core/session_ops.h"
#include "engine/core/wire.h"
#include "platform/process.h"
#include "platform/random.h"

namespace ombrix::workspace::local {

namespace {

constexpr std::string_view invalid_control_frame = "Invalid local workspace control frame.";
constexpr std::string_view credentials_unavailable =
    "Workspace client credentials are unavailable.";
constexpr std::string_view requires_app =
    "Local workspace approval requires the installed Ombrix app.";
constexpr std::string_view no_identity = "Cannot create a workspace identity.";
constexpr std::string_view detached = "Workspace approval is no longer attached. Attach again.";
constexpr std::string_view invalid_command = "Invalid workspace command request.";
constexpr std::string_view expired_sentence = "Workspace approval expired.";
constexpr std::string_view already_received =
    "Workspace request already received. Check its receipt instead.";
constexpr std::string_view limit_reached =
    "Workspace request limit reached. Start a new workspace to review more commands.";
constexpr std::string_view not_idle = "The workspace needs an empty, idle integrated shell prompt.";
constexpr std::string_view no_match = "No matching pending workspace approval.";
constexpr std::string_view directory_changed =
    "The workspace shell directory changed during approval.";
constexpr std::string_view invalid_request_id = "Invalid workspace request ID.";

/// Seconds to write one reply.
constexpr int reply_seconds = 3;

/// A refusal, with "shell_not_ready" when `not_ready`.
struct Refusal {
    std::string message;
    bool not_ready = false;
};
using Answer = std::expected<json::Value, Refusal>;

std::unexpected<Refusal> refuse(std::string_view message, bool not_ready = false) {
    return std::unexpected(Refusal{std::string(message), not_ready});
}

std::string reply_bytes(const Answer& answer) {
    if (answer) return std::string(wire::data_envelope(*answer).view());
    if (!answer.error().not_ready)
        return std::string(wire::error_envelope(answer.error().message).view());
    // The envelope helper takes a message alone, so the reply that also carries an error code is
    // put together by hand; `write_string` adds the message as a JSON string.
    std::string text = R"({"error":)";
    json::write_string(text, answer.error().message);
    text += R"(,"error_code":"shell_not_ready","ok":false,"version":1})";
    return text;
}

/// Writes one reply within 3 s: the frame writer's clock runs ahead by the part of its own
/// transfer time a reply does not get.
bool send(int connection, const Answer& answer, const Clocks& clocks) {
    const Now ahead = [&clocks] {
        return clocks.uptime() +
               (std::chrono::seconds(transfer_seconds) - std::chrono::seconds(reply_seconds));
    };
    return write_frame(connection, reply_bytes(answer), ahead).has_value();
}

// Review deadlines sent by the client are compared with this value, so both sides must count on
// the same clock.
std::uint64_t boot_ns(const Clocks& clocks) {
    return static_cast<std::uint64_t>(clocks.boot().time_since_epoch().count());
}

/// The 16 bytes of the kernel's boot id, read from its text form.
std::optional<std::array<std::uint8_t, 16>> boot_id() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string text;
    if (!std::getline(in, text)) return std::nullopt;
    // The text form is 36 characters, four of them hyphens; the 32 hex digits left make two per
    // byte.
    std::erase(text, '-');
    if (text.size() != 32) return std::nullopt;
    std::array<std::uint8_t, 16> out{};
    // The digits "3f" give 3, then 3 * 16 + 15 = 63. Only lower-case digits are taken; any other
    // character makes the whole id unreadable.
    for (std::size_t i = 0; i < out.size(); ++i) {
        unsigned value = 0;
        for (char c : text.substr(i * 2, 2)) {
            value <<= 4;
            if (c >= '0' && c <= '9')
                value |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                value |= static_cast<unsigned>(c - 'a' + 10);
            else
                return std::nullopt;
        }
        out[i] = static_cast<std::uint8_t>(value);
    }
    return out;
}

template <typename T>
void put(Token& token, std::size_t at, T value) {
    // The value is copied byte by byte in the host's own order, which needs no alignment; the
    // token readers copy it back the same way.
    static_assert(std::is_trivially_copyable_v<T>);
    std::memcpy(token.data() + at, &value, sizeof value);
}

std::uint64_t token_start(const Token& token) {
    std::uint64_t ticks = 0;
    std::memcpy(&ticks, token.data() + 8, sizeof ticks);
    return ticks;
}

pid_t token_pid(const Token& token) {
    pid_t pid = 0;
    std::memcpy(&pid, token.data(), sizeof pid);
    return pid;
}

uid_t token_uid(const Token& token) {
    std::uint32_t uid = 0;
    std::memcpy(&uid, token.data() + 4, sizeof uid);
    return static_cast<uid_t>(uid);
}

/// The token of a frame's writer; nothing when its process cannot be read.
std::optional<Token> token_of(const process::PeerCredentials& writer) {
    const auto stat = process::read_stat(writer.pid);
    const auto boot = boot_id();
    if (!stat || !boot) return std::nullopt;
    // Pid in bytes 0 to 3, uid in 4 to 7, start time from 8 and boot id from 16. `token_pid`,
    // `token_uid` and `token_start` rely on these offsets. The start time and boot id set a
    // process apart from a later one that gets the same pid, even after a restart of the machine.
    Token token{};
    put(token, 0, static_cast<std::int32_t>(writer.pid));
    put(token, 4, static_cast<std::uint32_t>(writer.uid));
    put(token, 8, stat->start_ticks);
    std::memcpy(token.data() + 16, boot->data(), boot->size());
    return token;
}

/// The folder of this program's own executable.
std::optional<std::string> own_folder() {
    auto path = process::executable_path(::getpid());
    if (!path) return std::nullopt;
    const auto slash = path->rfind('/');
    // "/usr/bin/x" gives "/usr/bin". A program directly under the root is refused, as its folder
    // would come out empty.
    if (slash == std::string::npos || slash == 0) return std::nullopt;
    return path->substr(0, slash);
}

/// The process runs the `ombrix` beside this daemon and is still the process the token names.
bool runs_installed_app(const Token& token) {
    const auto folder = own_folder();
    if (!folder) return false;
    const pid_t pid = token_pid(token);
    if (!process::runs_trusted_executable(pid, *folder + "/ombrix", ::geteuid())) return false;
    // Read after the executable check: had the pid passed to another process by then, its start
    // time would differ from the token's.
    const auto stat = process::read_stat(pid);
    return stat && stat->start_ticks == token_start(token);
}

/// The token's process is this user's installed app, no debugger or tracer has it, and `handle`
/// (a descriptor on it) shows it still running afterwards, so that everything read was about
/// that process and not a later one given its pid.
bool is_untraced_app(const Token& token, int handle) {
    return token_uid(token) == ::geteuid() && runs_installed_app(token) &&
           process::tracer(token_pid(token)) == 0 && process::running(handle);
}

/// The shell integration shipped with this program: <folder>/../share/ombrix/shell-integration.
std::optional<std::string> integration_directory() {
    const auto folder = own_folder();
    if (!folder) return std::nullopt;
    const auto slash = folder->rfind('/');
    if (slash == std::string::npos) return std::nullopt;
    // Cuts off the last folder name instead of adding "..", so "/usr/bin" gives
    // "/usr/share/ombrix/shell-integration".
    return folder->substr(0, slash) + "/share/ombrix/shell-integration";
}

std::expected<json::Value, std::string> engine(session::Session& session,
                                               request::Request::Operation operation) {
    request::Request request;
    request.operation = std::move(operation);
    return session::dispatch_session(session, request);
}

// Keeps only success or the error; the data the engine answers with is of no use to the callers.
std::expected<void, std::string> release_lease(session::Session& session, std::uint64_t lease) {
    auto released = engine(session, request::Request::ControlRelease{0, lease});
    if (!released) return std::unexpected(std::move(released.error()));
    return {};
}

// Passes a null object through, so that lookups can be chained without a test between the steps.
const json::Value* member(const json::Value* object, std::string_view key) {
    return object != nullptr ? object->find(key) : nullptr;
}

// Not the opposite of `is_false`: a missing value or one that is not a boolean fails both, so
// neither can be replaced by negating the other.
bool is_true(const json::Value* value) {
    return value != nullptr && value->if_bool() != nullptr && *value->if_bool();
}

bool is_false(const json::Value* value) {
    return value != nullptr && value->if_bool() != nullptr && !*value->if_bool();
}

/// The integrated shell's directory when the shell sits at an unedited, ready prompt.
std::optional<std::string> ready_directory(const json::Value& state) {
    const json::Value* shell = state.find("shell");
    // Each condition must be stated outright by the engine. A missing "exited" or "prompt_edited"
    // therefore counts as not ready rather than as false.
    if (!is_false(state.find("exited")) || shell == nullptr || shell->if_object() == nullptr ||
        !is_true(member(shell, "ready")) ||
        !is_false(member(state.find("control"), "prompt_edited")))
        return std::nullopt;
    const json::Value* cwd = shell->find("cwd");
    // Only an absolute path is of use: it goes back to the client and is later given to the engine
    // with the command.
    if (cwd == nullptr || cwd->if_string() == nullptr || cwd->if_string()->empty() ||
        cwd->if_string()->front() != '/')
        return std::nullopt;
    return *cwd->if_string();
}

/// Non-empty after trimming white space, at most 4096 bytes, and free of control characters.
bool valid_command(std::string_view command) {
    // The limit counts bytes, not characters, and is tested first, so an oversized text is refused
    // without being scanned.
    return command.size() <= 4096 && utf8::is_valid(command) &&
           command.find_first_not_of(" \t\n\r\f\v") != std::string_view::npos &&
           !utf8::has_control(command);
}

/// One bound control connection: its attachment id, its workspace and its socket.
class Binding {
public:
    Binding(std::string attachment, std::shared_ptr<Workspace> workspace, int connection,
            const Clocks& clocks, const Sender& sender)
        : attachment_(std::move(attachment)),
          workspace_(std::move(workspace)),
          connection_(connection),
          clocks_(clocks),
          sender_(sender) {}

    /// Reads and answers operations until the connection is to be closed.
    void run();
    [[nodiscard]] Answer handle(const Operation& operation);

private:
    /// Waits, without the lock, for the next frame or a pending review's deadline; false when
    /// the loop is to end.
    bool wait_for_input();
    // Another attach may have replaced the owner, or its end removed it, since the last frame; the
    // attachment id tells whether this binding still speaks for the workspace.
    [[nodiscard]] bool owned(const State& state) const {
        return state.owner && state.owner->attachment == attachment_;
    }
    // Reads the owner without testing for one, so `owned` must have held under the same lock.
    [[nodiscard]] bool connections_live(const State& state) const {
        return live(state.owner->data.get()) && live(connection_);
    }
    Answer review(State& state, const operation::Review& r, std::uint64_t now);
    Answer decide(State& state, const operation::Decide& d);
    std::expected<json::Value, std::string> allow(State& state, const Review& review,
                                                  std::uint64_t lease);
    Answer reclaim(State& state);

    std::string attachment_;
    std::shared_ptr<Workspace> workspace_;
    // Borrowed and not closed here. The owner in the workspace's state holds its own duplicate of
    // the same socket.
    int connection_;
    // This and the sender are references, so both must outlive the binding; in `handshake` they
    // do, as the binding is a local there.
    const Clocks& clocks_;
    const Sender& sender_;
};

bool Binding::wait_for_input() {
    for (;;) {
        std::uint64_t remaining = 0;
        {
            std::lock_guard lock(workspace_->mutex);
            State& state = workspace_->state;
            // Without a pending review there is no deadline to watch. A lost ownership returns
            // true as well, so that the next frame is still read and answered as detached by
            // `handle`.
            if (!owned(state) || !state.owner->review) return true;
            const std::uint64_t now = boot_ns(clocks_);
            if (now >= state.owner->review->deadline_ns) {
                // Once released, the review is gone and the next round returns true, so an expiry
                // by itself does not end the connection; only a failed release does.
                if (!state.release(*workspace_->session, "expired")) return false;
                continue;
            }
            remaining = state.owner->review->deadline_ns - now;
        }
        // With this much time left the frame read does the waiting itself, bounded by
        // `request_wait`.
        if (remaining >= std::uint64_t{60'000'000'000}) return true;
        pollfd fd{connection_, POLLIN, 0};
        // With 1,500,000 ns left this gives 1 ms; with 400,000 ns the division gives 0, raised to
        // 1 so that the poll still sleeps. The test above keeps the value under 60,000, well
        // inside an int.
        const int ms = static_cast<int>(std::max<std::uint64_t>(1, remaining / 1'000'000));
        const int ready = ::poll(&fd, 1, ms);
        if (ready > 0) return true;
        // A timeout or an interruption goes round again, where the clock and the state are read
        // afresh under the lock.
        if (ready < 0 && errno != EINTR) return false;
    }
}

void Binding::run() {
    Senders senders;
    for (;;) {
        if (!wait_for_input()) return;
        // One `senders` serves the whole loop because `read_frame` empties it before each frame.
        auto frame = read_frame(connection_, max_channel_frame, clocks_.request_wait,
                                clocks_.uptime, &senders);
        if (!frame || !*frame) return;
        auto operation = decode_operation(**frame);
        // A frame that cannot be decoded ends the connection without a reply.
        if (!operation) return;
        // Another process that holds the socket is answered as at the handshake, and the
        // binding ends.
        if (auto wrote = sender_.wrote(senders); !wrote) {
            (void)send(connection_, refuse(wrote.error()), clocks_);
            return;
        }
        if (!send(connection_, handle(*operation), clocks_)) return;
    }
}

Answer Binding::handle(const Operation& operation) {
    // Held until the answer is ready, engine calls included, so the owner, lease and review cannot
    // change between the checks and their use.
    std::lock_guard lock(workspace_->mutex);
    State& state = workspace_->state;
    if (!owned(state) || !connections_live(state)) return refuse(detached);
    const std::uint64_t now = boot_ns(clocks_);
    // The deadline can pass between `wait_for_input` and this point. Expiring the review here too
    // means that a late decision finds nothing to decide.
    if (state.owner->review && state.owner->review->deadline_ns <= now) {
        if (auto released = state.release(*workspace_->session, "expired"); !released)
            return refuse(released.error());
    }
    session::Session& session = *workspace_->session;
    if (const auto* r = std::get_if<operation::Review>(&operation)) return review(state, *r, now);
    if (const auto* d = std::get_if<operation::Decide>(&operation)) return decide(state, *d);
    if (std::holds_alternative<operation::Reclaim>(operation)) return reclaim(state);
    if (std::holds_alternative<operation::Check>(operation)) {
        auto shell_state = engine(session, request::Request::ShellState{0});
        if (!shell_state) return refuse(shell_state.error());
        json::Value data = json::Value::object();
        // A missing or non-boolean value is reported as false.
        data.set("exited", is_true(shell_state->find("exited")));
        return data;
    }
    if (const auto* a = std::get_if<operation::Audit>(&operation)) {
        auto audit = engine(session, request::Request::ControlAudit{0, a->after});
        if (!audit) return refuse(audit.error());
        return std::move(*audit);
    }
    // The one kind left after the tests above. `std::get` throws on any other, so a new operation
    // needs its own branch before this line.
    const auto& receipt = std::get<operation::Receipt>(operation);
    if (!valid_id(receipt.request_id)) return refuse(invalid_request_id);
    // Stays the answer for an id that was never reviewed, one whose review is still pending, and
    // one whose receipt was dropped to make room.
    std::string word = "unknown";
    for (const auto& [id, outcome] : state.receipts) {
        if (id == receipt.request_id) {
            word = outcome;
            break;
        }
    }
    json::Value data = json::Value::object();
    data.set("request_id", receipt.request_id);
    data.set("state", word);
    return data;
}

Answer Binding::review(State& state, const operation::Review& r, std::uint64_t now) {
    if (!valid_id(r.request_id) || r.pid <= 0 || !valid_command(r.command))
        return refuse(invalid_command);
    // A deadline equal to now counts as expired. Testing this first also means the unsigned
    // subtraction runs only when its result is positive and cannot wrap.
    if (r.deadline_ns <= now || r.deadline_ns - now > max_deadline_ns)
        return refuse(expired_sentence);
    // An id is spent once its review has started, however that review ends, so a client that sends
    // it again cannot have the command reviewed twice.
    if (state.reviewed.contains(r.request_id)) return refuse(already_received);
    // Nothing here takes ids out of the set again, so this bounds the memory one workspace can use
    // for them.
    if (state.reviewed.size() >= max_reviewed) return refuse(limit_reached);
    // Taken at review time and kept, so that `allow` can compare it with the directory at
    // dispatch. A failure is answered with "shell_not_ready".
    auto directory = workspace_->shell.foreground_directory();
    if (!directory) return refuse(directory.error(), true);
    auto ticket = random_id();
    if (!ticket) return refuse(ticket.error());
    session::Session& session = *workspace_->session;
    auto acquired = engine(
        session, request::Request::ControlAcquire{0, "local process " + std::to_string(r.pid)});
    if (!acquired) return refuse(acquired.error());
    const json::Value* lease_value = acquired->find("lease");
    if (lease_value == nullptr || lease_value->if_unsigned() == nullptr) return refuse(detached);
    const std::uint64_t lease = *lease_value->if_unsigned();
    // The prompt is judged only once the lease is held. A failed query counts as not ready.
    auto shell_state = engine(session, request::Request::ShellState{0});
    const auto cwd = shell_state ? ready_directory(*shell_state) : std::nullopt;
    if (!cwd) {
        // No review has been stored that could later give the lease back, so it is released before
        // the refusal. If that fails, its error is answered instead.
        if (auto released = release_lease(session, lease); !released)
            return refuse(released.error());
        return refuse(not_idle, true);
    }
    json::Value data = json::Value::object();
    data.set("cwd", *cwd);
    data.set("directory", directory->path);
    data.set("request_id", r.request_id);
    // The reply is filled before the ticket and directory are moved into the review below.
    data.set("ticket", *ticket);
    state.reviewed.insert(r.request_id);
    state.owner->lease = lease;
    // The command is stored on this side, so a decision carries only the id and ticket, and what
    // runs is the text that was reviewed.
    state.owner->review =
        Review{r.request_id, std::move(*ticket), r.command, *cwd, std::move(*directory),
               r.pid,        r.deadline_ns};
    return data;
}

Answer Binding::decide(State& state, const operation::Decide& d) {
    Owner& owner = *state.owner;
    // Both the id and the ticket must match, and the answer does not tell which one was wrong. A
    // mismatch leaves the pending review in place.
    if (!owner.review || owner.review->request_id != d.request_id ||
        owner.review->ticket != d.ticket)
        return refuse(no_match);
    if (!owner.lease) return refuse(detached);
    // Taken out of the state before anything is done with it: the same ticket cannot be decided
    // twice, and `release` below finds no review to record a second time.
    const Review review = std::move(*owner.review);
    owner.review.reset();
    const std::uint64_t lease = *owner.lease;
    session::Session& session = *workspace_->session;

    std::string word;
    // The empty object serves as the receipt of a cancelled command, which makes no engine call in
    // the switch.
    std::expected<json::Value, std::string> outcome = json::Value::object();
    switch (d.decision) {
    case Decision::Deny:
        outcome = engine(session, request::Request::CommandDeny{0, lease});
        if (outcome) outcome = json::Value::object();
        word = outcome ? "denied" : "failed";
        break;
    case Decision::Cancel: word = "cancelled"; break;
    case Decision::Allow:
        outcome = allow(state, review, lease);
        word = outcome ? "dispatched" : "failed";
        break;
    }
    // Recorded before the lease is released, so the client can look up the outcome even when that
    // release fails.
    state.remember(review.request_id, word);
    // A dispatched command keeps its lease beyond this call; any other outcome gives it back at
    // once.
    if (word != "dispatched") {
        if (auto released = state.release(session, word); !released)
            return refuse(released.error());
    }
    // A failed command is refused only now, after its receipt says "failed" and its lease is gone.
    if (!outcome) return refuse(outcome.error());
    json::Value data = json::Value::object();
    data.set("receipt", std::move(*outcome));
    data.set("request_id", review.request_id);
    data.set("state", word);
    return data;
}

std::expected<json::Value, std::string> Binding::allow(State& state, const Review& review,
                                                       std::uint64_t lease) {
    // Used twice, before the engine is asked for an authorization and again inside the dispatch
    // check, since time passes between the two.
    const auto attached = [&] {
        return boot_ns(clocks_) < review.deadline_ns && connections_live(state);
    };
    if (!attached()) return std::unexpected(std::string(detached));
    session::Session& session = *workspace_->session;
    // The engine gets the lease, the command and the directory from the review, not from the
    // decision frame, and answers with a number that the execution below must present.
    auto authorized =
        engine(session, request::Request::CommandAuthorize{0, lease, review.command, review.cwd});
    if (!authorized) return std::unexpected(std::move(authorized.error()));
    const json::Value* authorization = authorized->find("authorization");
    if (authorization == nullptr || authorization->if_unsigned() == nullptr)
        return std::unexpected(std::string(detached));
    // The shell may have changed directory while the client was deciding, so the directory is
    // looked up anew and must equal the one kept at review. The lambda captures by reference and
    // is therefore good only during the call below.
    const session::DispatchCheck check = [&]() -> std::expected<void, std::string> {
        auto directory = workspace_->shell.foreground_directory();
        if (!directory) return std::unexpected(std::move(directory.error()));
        if (*directory != review.directory) return std::unexpected(std::string(directory_changed));
        if (!attached()) return std::unexpected(std::string(detached));
        return {};
    };
    return session::command_execute_checked(session, lease, *authorization->if_unsigned(),
                                            review.command, check);
}

Answer Binding::reclaim(State& state) {
    Owner& owner = *state.owner;
    // Without a lease the answer is success too, so a repeated reclaim changes nothing.
    if (owner.lease) {
        auto reclaimed = engine(*workspace_->session, request::Request::ControlReclaim{0});
        // On failure the lease and the pending review both stay as they were.
        if (!reclaimed) return refuse(reclaimed.error());
        owner.lease.reset();
        if (owner.review) {
            state.remember(owner.review->request_id, "cancelled");
            owner.review.reset();
        }
    }
    return json::Value::object();
}

/// Ends the owner `attachment` of `workspace`: releases its lease and remembers a pending review
/// as "cancelled". Answers its control connection, for the caller to shut down once the client
/// may act on the end.
pty::UniqueFd revoke(Workspace& workspace, std::string_view attachment) {
    std::lock_guard lock(workspace.mutex);
    State& state = workspace.state;
    // The end of an old attachment can arrive after a new one has taken over; comparing the id
    // keeps it from ending the new owner. The empty descriptor returned then makes `shut_down` do
    // nothing.
    if (!state.owner || state.owner->attachment != attachment) return {};
    (void)state.release(*workspace.session, "cancelled");
    // Moved out first, because resetting the owner would otherwise destroy the descriptor along
    // with it.
    pty::UniqueFd control = std::move(state.owner->control);
    state.owner.reset();
    return control;
}

void shut_down(const pty::UniqueFd& control) {
    // Shuts down the connection itself, not just this descriptor, so a binding that waits on the
    // original sees end of stream and leaves its loop.
    if (control.valid()) ::shutdown(control.get(), SHUT_RDWR);
}

pty::UniqueFd duplicate(int fd) {
    // The copy is closed on exec, so programs started by this process do not inherit it. On
    // failure `fcntl` gives -1, which is why callers test `valid()`.
    return pty::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
}

// What a data connection leaves behind in the workspace's owner. `open_data` moves the descriptor
// out but copies the two strings, which the reply still needs.
struct Peer {
    Token token;
    std::string attachment;
    std::string secret;
    pty::UniqueFd handle;
};

/// The data connection's create or attach: the attachment it continues with and the reply.
std::expected<Attachment, std::string> open_data(const std::shared_ptr<Table>& table,
                                                 const Start& start, Peer& peer,
                                                 std::shared_ptr<Workspace>& workspace) {
    std::optional<Attachment> attachment;
    if (const auto* c = std::get_if<start::Create>(&start)) {
        auto instance = random_id();
        if (!instance) return std::unexpected(std::move(instance.error()));
        auto directory = integration_directory();
        if (!directory) return std::unexpected(std::string(detached));
        Launch launch{c->cwd, c->shell, c->scrollback};
        auto created = create(table, c->name, launch, Integration{*directory, c->folder_history});
        if (!created) return std::unexpected(std::move(created.error()));
        // The workspace already exists here, so a failure has to end it again before the error is
        // returned.
        auto shell = shell::Shell::create(created->session(), c->shell);
        if (!shell) {
            (void)end(std::move(*created));
            return std::unexpected(std::move(shell.error()));
        }
        workspace = std::make_shared<Workspace>(std::move(*instance), std::move(*shell),
                                                created->shared_session());
        if (!store_approval(*table, c->name, created->session(), workspace))
            return std::unexpected(std::string(detached));
        attachment.emplace(std::move(*created));
    } else {
        const auto& a = std::get<start::Attach>(start);
        auto attached = attach(table, a.name, a.instance);
        if (!attached) return std::unexpected(std::move(attached.error()));
        workspace = find_approval(*table, a.name, a.instance);
        // A successful attach does not prove that an approval record exists under the same name
        // and instance.
        if (!workspace) return std::unexpected(std::string(detached));
        attachment.emplace(std::move(*attached));
    }
    {
        std::lock_guard lock(workspace->mutex);
        // Built in full, then put in place in one step. It replaces any earlier owner and has no
        // control connection until a bind adds one.
        Owner owner;
        owner.attachment = peer.attachment;
        owner.secret = peer.secret;
        owner.token = peer.token;
        owner.data = std::move(peer.handle);
        workspace->state.owner = std::move(owner);
    }
    // The control connection closes only once the workspace is detached: a client told of the
    // end may attach again at once.
    attachment->on_end([workspace, id = peer.attachment]() -> std::function<void()> {
        // Works in two stages: calling the outer function revokes the owner at once, and the
        // function it returns does the shutdown later. The descriptor can only be moved while
        // `std::function` needs something copyable, hence the shared pointer.
        return [control = std::make_shared<pty::UniqueFd>(revoke(*workspace, id))] {
            shut_down(*control);
        };
    });
    return std::move(*attachment);
}

}  // namespace

void State::remember(std::string request_id, std::string word) {
    // The oldest receipt gives way, so a long session keeps only the latest outcomes.
    if (receipts.size() >= max_receipts) receipts.pop_front();
    receipts.emplace_back(std::move(request_id), std::move(word));
}

std::expected<void, std::string> State::release(session::Session& session, std::string_view word) {
    if (!owner) return {};
    if (owner->lease) {
        // The lease goes first: if the engine refuses, lease and review both stay and no receipt
        // claims an end that did not happen.
        if (auto released = release_lease(session, *owner->lease); !released) return released;
        owner->lease.reset();
    }
    if (owner->review) {
        // The word is used only for a review still pending; `decide` records its own outcome
        // before it calls this.
        remember(owner->review->request_id, std::string(word));
        owner->review.reset();
    }
    return {};
}

std::expected<Sender, std::string> Sender::of(const Senders& senders) {
    const auto unavailable = std::unexpected(std::string(credentials_unavailable));
    if (senders.unstamped || senders.seen.empty()) return unavailable;
    // Unstamped and empty sets were turned away above, so nothing here means that several
    // processes wrote the frame.
    const auto writer = senders.only();
    if (!writer) return std::unexpected(std::string(requires_app));
    // Taken before the process is read: see `is_untraced_app`.
    pty::UniqueFd handle = process::open_process(writer->pid);
    if (!handle.valid()) return unavailable;
    const auto token = token_of(*writer);
    if (!token) return unavailable;
    Sender sender(*token, std::move(handle));
    if (!is_untraced_app(sender.token_, sender.process_.get()))
        return std::unexpected(std::string(requires_app));
    return sender;
}

std::expected<void, std::string> Sender::wrote(const Senders& senders) const {
    const auto writer = senders.only();
    // Checked for each frame and not just at the handshake: a process can gain a tracer later, or
    // run another program while keeping its pid and start time.
    if (!writer || writer->pid != token_pid(token_) || writer->uid != token_uid(token_) ||
        !is_untraced_app(token_, process_.get()))
        return std::unexpected(std::string(requires_app));
    return {};
}

std::expected<std::string, std::string> random_id() {
    std::array<std::uint8_t, 32> bytes{};
    if (!random::fill(bytes)) return std::unexpected(std::string(no_identity));
    constexpr std::string_view digits = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    // Each byte becomes two digits, the high half first: 167 is 10 * 16 + 7 and gives "a7". The 32
    // bytes make 64 digits, just the longest id that `valid_id` accepts.
    for (std::uint8_t b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

bool valid_id(std::string_view text) {
    if (text.empty() || text.size() > 64) return false;
    // Plain ASCII ranges, so the result does not depend on the locale.
    return std::ranges::all_of(text, [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '.' || c == ':' || c == '_';
    });
}

bool live(int socket) {
    char byte = 0;
    // Peeking leaves the byte in the queue, so a frame that is already waiting is not damaged, and
    // the call returns at once. Waiting data counts as live, even if the peer has since closed; 0
    // is end of stream, and "would block" is an open but quiet connection.
    const ssize_t got = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (got > 0) return true;
    if (got == 0) return false;
    return errno == EAGAIN || errno == EWOULDBLOCK;
}

// Gives an `Opened` only for a data connection. Nothing is returned both after a refusal and after
// a control connection has run its course.
std::optional<Opened> handshake(int connection, std::string_view frame, const Senders& senders,
                                const std::shared_ptr<Table>& table, const Clocks& clocks) {
    const auto refused = [&](std::string_view message) {
        (void)send(connection, refuse(message), clocks);
        return std::optional<Opened>();
    };
    auto start = decode_start(frame);
    if (!start) return refused(invalid_control_frame);
    auto sender = Sender::of(senders);
    if (!sender) return refused(sender.error());
    const Token& token = sender->token();

    if (const auto* b = std::get_if<start::Bind>(&*start)) {
        auto workspace = find_approval(*table, b->name, b->instance);
        if (!workspace) return refused(detached);
        // The workspace gets a descriptor of its own, so `revoke` can hand it out for shutdown
        // while the binding still uses the original.
        pty::UniqueFd control = duplicate(connection);
        if (!control.valid()) return refused(detached);
        {
            std::lock_guard lock(workspace->mutex);
            auto& owner = workspace->state.owner;
            // The bind must name the current attachment, come from the very process that opened
            // the data connection, present its secret, and find that connection still open. The
            // client gets the same message whichever of these fails.
            if (!owner || owner->attachment != b->attachment || owner->token != token ||
                owner->secret != b->secret || !live(owner->data.get()))
                return refused(detached);
            // Good for one bind: an empty optional equals no string, so a second bind with the
            // same secret fails the comparison above.
            owner->secret.reset();
            owner->control = std::move(control);
        }
        Binding binding(b->attachment, workspace, connection, clocks, *sender);
        auto shell_state = engine(*workspace->session, request::Request::ShellState{0});
        if (shell_state) {
            json::Value data = json::Value::object();
            const json::Value* seq = member(shell_state->find("control"), "audit_seq");
            // Sent as null when the engine's state has no such field.
            data.set("audit_seq", seq != nullptr ? *seq : json::Value());
            data.set("tty_device", workspace->shell.tty_device());
            // Blocks here until the control connection ends; if the first reply cannot be sent,
            // the loop is not entered.
            if (send(connection, data, clocks)) binding.run();
        } else {
            (void)send(connection, refuse(shell_state.error()), clocks);
        }
        // Reached on success and failure alike, so an accepted bind does not leave its lease
        // behind. If the data connection ended first, the owner is already gone and this does
        // nothing.
        shut_down(revoke(*workspace, b->attachment));
        return std::nullopt;
    }

    Peer peer{token, {}, {}, {}};
    auto attachment_id = random_id();
    auto secret = random_id();
    // Ids and the duplicate descriptor are obtained before `open_data`, so a failure here leaves
    // no workspace to undo.
    if (!attachment_id || !secret) return refused(no_identity);
    peer.attachment = std::move(*attachment_id);
    peer.secret = std::move(*secret);
    peer.handle = duplicate(connection);
    if (!peer.handle.valid()) return refused(detached);
    std::shared_ptr<Workspace> workspace;
    auto attachment = open_data(table, *start, peer, workspace);
    if (!attachment) return refused(attachment.error());
    json::Value data = json::Value::object();
    data.set("attachment", peer.attachment);
    data.set("instance", workspace->instance);
    data.set("secret", peer.secret);
    // Without the reply the client has neither attachment id nor secret and could not bind, so the
    // attachment is dropped instead of being returned.
    if (!send(connection, data, clocks)) return std::nullopt;
    return Opened{std::move(*attachment), std::move(*sender)};
}

}  // namespace ombrix::workspace::local
