/*
 * Opens a workspace on this computer and carries its approval requests to the daemon. `open` sends
 * "create" or "attach" on a data connection; when requests are allowed, it also binds a control
 * connection to the new attachment and starts a repeating "check". Later requests go through
 * `exchange` on one serial queue, and the operations reach that queue through `perform`.
 * `generation_` and `reclaiming_`, both under `state_`, decide whether a scope taken earlier still
 * holds when its turn comes. When `exchange` fails with anything but a well-formed refusal it
 * closes both connections, and from then on requests end in `detached`.
 */
#include "app/workspace/WorkspaceApprovalChannel.h"

#include <algorithm>
#include <filesystem>
#include <utility>

#include "app/base/app_json.h"
#include "app/bridge/CoreBridge.h"
#include "app/bridge/TerminalSession.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/workspace/WorkspaceClientConnection.h"
#include "app/workspace/WorkspaceTargetRules.h"
#include "platform/clock.h"
#include "platform/error.h"
#include "platform/process.h"
#include "platform/task.h"

namespace ombrix::app {
namespace {

constexpr const char* invalidTicket = "Invalid workspace approval ticket.";
constexpr const char* invalidDispatchReceipt = "Invalid workspace dispatch receipt.";
constexpr const char* invalidReceipt = "Invalid workspace receipt.";
constexpr const char* shellExited = "Workspace shell has exited.";
/// The largest terminal device number a workspace shell may report.
constexpr std::uint64_t maxDevice = 0xFFFF'FFFE;

/// The daemon's identifiers: exactly 64 hexadecimal digits, in either case.
bool isIdentifier(std::string_view text) {
    // The length test also rejects the empty string, for which `all_of` alone would be true.
    return text.size() == 64 && std::ranges::all_of(text, [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

// Only parses; whether the value has the expected shape shows when its members are read.
app_json::Value object(const Data& data) {
    return app_json::parse(data.view());
}

/// The "decide" and "receipt" replies.
struct ResultRecord {
    std::string request_id;
    std::string state;
    // `dispatch` insists on it, while `receipt` looks only at the state.
    std::optional<AgentDispatch> receipt;

    static ResultRecord decode(const Data& data) {
        const app_json::Value value = object(data);
        ResultRecord record{app_json::member<std::string>(value, "request_id"),
                            app_json::member<std::string>(value, "state"), std::nullopt};
        if (const auto receipt = app_json::optionalMember<app_json::Value>(value, "receipt"))
            record.receipt = AgentDispatch::decode(*receipt);
        return record;
    }
};

// `word` is "allow", "deny" or "cancel". The ticket from `begin` ties the decision to the one
// review it was issued for.
app_json::Value decision(const WorkspaceApproval::Review& review, std::string_view word) {
    return {{"op", "decide"},
            {"request_id", review.request_id},
            {"ticket", review.ticket},
            {"decision", word}};
}

/// The workspace directory `environment` names: OMBRIX_WORKSPACE_DIR, else below HOME; nothing
/// unless it is absolute (a relative OMBRIX_WORKSPACE_DIR does not fall back to HOME).
std::optional<std::string> workspaceDirectory(
    const WorkspaceApprovalChannel::Environment& environment) {
    // Stays empty when neither variable is set, so the test for a leading slash covers that case
    // too. A HOME of "/home/a" gives "/home/a/.ombrix-workspaces-v1".
    std::string folder;
    if (const auto dir = environment.find("OMBRIX_WORKSPACE_DIR"); dir != environment.end()) {
        folder = dir->second;
    } else if (const auto home = environment.find("HOME"); home != environment.end()) {
        folder = home->second + "/.ombrix-workspaces-v1";
    }
    if (!folder.starts_with('/')) return std::nullopt;
    return folder;
}

/// The first request of the data connection: attach `instance`, or create the workspace with
/// the shell the preferences, SHELL or the account choose, which must be an integrated one.
app_json::Value firstRequest(const WorkspaceTarget& target,
                             const std::optional<std::string>& instance,
                             const TerminalPreferences& preferences,
                             const std::optional<std::string>& directory,
                             const WorkspaceApprovalChannel::Environment& environment) {
    // Attaching starts no shell, so the preferences, the directory and the integration check below
    // matter to creation only.
    if (instance) return {{"op", "attach"}, {"name", target.name}, {"instance", *instance}};
    std::string shell = preferences.shell;
    if (shell.empty()) {
        const auto given = environment.find("SHELL");
        shell = given != environment.end() ? given->second : process::login_shell();
    }
    // Only the last path component is compared, while the request carries the shell as given:
    // "/usr/local/bin/zsh" passes as "zsh", and "/bin/fish" is refused.
    const std::string program = std::filesystem::path(shell).filename().string();
    if (!preferences.shellIntegration || (program != "bash" && program != "zsh"))
        throw OmbrixError(WorkspaceApprovalChannel::requiresIntegration);
    app_json::Value request = {{"op", "create"},
                               {"name", target.name},
                               {"shell", shell},
                               {"scrollback", preferences.scrollback},
                               {"folder_history", preferences.folderHistory}};
    // Without a directory the member is left out, not sent empty.
    if (directory) request["cwd"] = *directory;
    return request;
}

}  // namespace

// ---- Opening ----------------------------------------------------------------------------------

std::shared_ptr<TerminalSession> WorkspaceApprovalChannel::open(
    const WorkspaceTarget& target, const std::optional<std::string>& instance, bool allowRequests,
    const TerminalPreferences& preferences, const std::optional<std::string>& directory,
    const std::optional<std::string>& helper, const Environment& environment, Clocks clocks) {
    // Tested before a helper is looked up or a connection made, so a remote target or a malformed
    // name sends nothing.
    if (!target.isLocal() ||
        !WorkspaceTargetRules::validToken(target.name, WorkspaceTargetRules::nameLimit, "._-"))
        throw OmbrixError(requiresHelper);
    const std::optional<std::string> program =
        helper ? helper : WorkspaceClientConnection::bundledHelper();
    const std::optional<std::string> folder = workspaceDirectory(environment);
    if (!program || !folder) throw OmbrixError(requiresHelper);
    const std::string socket = *folder + "/session.sock";

    auto data = std::make_shared<WorkspaceClientConnection>(socket, *program);
    // Built before anything is sent: an unsuitable shell throws here and no workspace is created.
    const app_json::Value first =
        firstRequest(target, instance, preferences, directory, environment);
    const app_json::Value opening = object(CoreBridge::payload(data->localRequest(first)));
    const Opened opened{app_json::member<std::string>(opening, "instance"),
                        app_json::member<std::string>(opening, "attachment"),
                        app_json::member<std::string>(opening, "secret")};
    // An attach must be answered with the very instance it asked for. That comparison is exact, so
    // the same digits in another case fail although `isIdentifier` takes either case. A creation
    // has no instance to compare, and only the form is checked.
    if ((instance && opened.instance != *instance) || !isIdentifier(opened.instance) ||
        !isIdentifier(opened.attachment) || !isIdentifier(opened.secret))
        throw OmbrixError(invalidIdentity);
    // Without requests the session gets the data connection alone: no control connection, no
    // channel and no heartbeat.
    if (!allowRequests) return TerminalSession::attach(target, std::move(data), nullptr);

    auto control = std::make_shared<WorkspaceClientConnection>(socket, *program);
    // The identifiers from the first reply tie this second connection to the attachment the data
    // connection holds. The secret is used for this request only; the channel does not keep it.
    const app_json::Value binding =
        object(CoreBridge::payload(control->localRequest({{"op", "bind"},
                                                          {"name", target.name},
                                                          {"instance", opened.instance},
                                                          {"attachment", opened.attachment},
                                                          {"secret", opened.secret}})));
    const Bound bound{app_json::member<std::uint64_t>(binding, "tty_device"),
                      app_json::member<std::uint64_t>(binding, "audit_seq")};
    // Accepts 1 to 0xFFFFFFFE, so both 0 and 0xFFFFFFFF are refused.
    if (bound.ttyDevice == 0 || bound.ttyDevice > maxDevice) throw OmbrixError(deviceUnavailable);

    auto channel = std::make_shared<WorkspaceApprovalChannel>(Key{}, data, std::move(control),
                                                              opened, bound, std::move(clocks));
    // Cannot move into the constructor: `weak_from_this` yields an empty pointer until a shared
    // pointer owns the channel, and the timer would then never reach it.
    channel->startHeartbeat();
    return TerminalSession::attach(target, std::move(data), std::move(channel));
}

WorkspaceApprovalChannel::WorkspaceApprovalChannel(
    Key, std::shared_ptr<WorkspaceClientConnection> data,
    std::shared_ptr<WorkspaceClientConnection> control, const Opened& opened, const Bound& bound,
    Clocks clocks)
    : instance_(opened.instance),
      attachment_(opened.attachment),
      device_(bound.ttyDevice),
      initialAuditSequence_(bound.auditSequence),
      data_(std::move(data)),
      control_(std::move(control)),
      clocks_(std::move(clocks)),
      queue_(std::make_unique<dispatch::SerialQueue>(queueLabel)),
      generation_(UUID::random()) {}

WorkspaceApprovalChannel::~WorkspaceApprovalChannel() {
    disconnect();
    // The timer fires on `queue_`, so it has to go while the queue still exists.
    heartbeat_.reset();
    // The last holder may be work on the queue itself (a heartbeat, a reclaim), and a queue
    // cannot wait for its own work to end: it is let go elsewhere.
    if (queue_->is_current()) dispatch::global_queue().async([queue = std::move(queue_)] {});
}

void WorkspaceApprovalChannel::startHeartbeat() {
    // The channel owns the timer, so a strong pointer in the handler would form a cycle and the
    // channel would never be destroyed.
    std::weak_ptr<WorkspaceApprovalChannel> weak = weak_from_this();
    heartbeat_ = std::make_unique<dispatch::Timer>(
        *queue_, heartbeatInterval, heartbeatInterval,
        [weak] {
            // The channel is held for the length of one heartbeat, which can make this handler its
            // last holder and run the destructor on the queue.
            if (const auto self = weak.lock()) self->heartbeat();
        },
        clocks_.timers != nullptr ? *clocks_.timers : dispatch::system_timer_clock());
}

void WorkspaceApprovalChannel::heartbeat() {
    // The reply is not read: an exited shell is `check`'s to report, not a reason to detach.
    try {
        (void)exchange({{"op", "check"}});
    } catch (...) {
        // Needed for a refusal, after which `exchange` leaves the connections open; for other
        // failures it repeats what `exchange` has done. Catching everything also keeps exceptions
        // out of the timer.
        disconnect();
    }
}

// ---- State and liveness -------------------------------------------------------------------------

UUID WorkspaceApprovalChannel::generation() const {
    const std::lock_guard lock(state_);
    return generation_;
}

bool WorkspaceApprovalChannel::reclaiming() const {
    const std::lock_guard lock(state_);
    return reclaiming_;
}

bool WorkspaceApprovalChannel::connected() const {
    {
        // The two locks are taken in turn, never together, so no lock order arises between the
        // connections. The answer is a snapshot: either socket may close right after it was looked
        // at.
        const std::lock_guard lock(data_->state);
        if (!data_->connectedSocket()) return false;
    }
    const std::lock_guard lock(control_->state);
    return control_->connectedSocket().has_value();
}

void WorkspaceApprovalChannel::disconnect() {
    // Null when the channel goes away before `startHeartbeat` ran. One failure can bring several
    // calls here, from `exchange`, then its caller, then the destructor, so each step has to bear
    // repeating.
    if (heartbeat_) heartbeat_->cancel();
    {
        const std::lock_guard lock(control_->state);
        control_->closeSocketLocked();
    }
    const std::lock_guard lock(data_->state);
    data_->closeSocketLocked();
}

// The value counts as nanoseconds: `scope` adds its allowance to it and `guard` compares it with
// the deadline. Both must read this same clock.
std::uint64_t WorkspaceApprovalChannel::bootNow() const {
    if (clocks_.boot) return clocks_.boot();
    return static_cast<std::uint64_t>(clock::Boottime::now().time_since_epoch().count());
}

// ---- The request path -------------------------------------------------------------------------

Data WorkspaceApprovalChannel::exchange(const app_json::Value& request) {
    // The serial queue is what keeps requests on the control connection apart, so that each one
    // reads its own reply before the next is sent.
    dispatch::require(queue_->is_current(), "a workspace approval request ran off its queue");
    // Ends in one of three ways: the payload is returned, a refusal is thrown as `Rejected` with
    // the connections kept, or any other error closes both connections and is passed on.
    try {
        if (!connected()) throw OmbrixError(detached);
        const std::string reply = control_->localRequest(request);
        const app_json::Value envelope = app_json::parse(reply);
        if (envelope.is_object()) {
            // A refusal needs version 1, "ok" false and a text in "error". For example,
            // {"version":1,"ok":false,"error":"busy","error_code":"shell_not_ready"} throws
            // `Rejected` with "busy" and that code. With version 2 the same reply is left to
            // `payload`.
            const auto version = envelope.find("version");
            const auto ok = envelope.find("ok");
            const auto error = envelope.find("error");
            if (version != envelope.end() && app_json::asInteger<std::int64_t>(*version) == 1 &&
                ok != envelope.end() && app_json::asBool(*ok) == false && error != envelope.end() &&
                error->is_string()) {
                // The code is optional: when it is missing or not a string, the refusal stands
                // without one.
                const auto code = envelope.find("error_code");
                throw Rejected(error->get<std::string>(),
                               code != envelope.end() && code->is_string()
                                   ? std::optional(code->get<std::string>())
                                   : std::nullopt);
            }
        }
        return CoreBridge::payload(reply);
    } catch (const Rejected&) {
        // A refusal is a complete answer, so the next request can use the connection. After other
        // failures it is unclear what was sent or read, and the connections are given up.
        throw;
    } catch (...) {
        disconnect();
        throw;
    }
}

template <class F>
auto WorkspaceApprovalChannel::perform(std::shared_ptr<WorkspaceApprovalChannel> self, F body)
    -> Task<std::invoke_result_t<F&>> {
    // `self` is a by-value parameter and so lives in the coroutine frame until the body has
    // finished. That is why the bodies passed in may capture a bare `this`.
    co_return co_await on_queue(*self->queue_, std::move(body));
}

void WorkspaceApprovalChannel::reclaim(std::function<void(std::exception_ptr)> completion) {
    {
        const std::lock_guard lock(state_);
        // Every scope taken before is stale from here on, even when this call joins another.
        generation_ = UUID::random();
        if (reclaiming_) return;
        // Set on the caller's thread, before the request is queued. A scope taken from now on has
        // the new generation, yet `guard` still turns it down until the daemon has answered.
        reclaiming_ = true;
    }
    queue_->async([self = shared_from_this(), completion = std::move(completion)]() mutable {
        std::exception_ptr failure;
        try {
            (void)self->exchange({{"op", "reclaim"}});
        } catch (...) {
            failure = std::current_exception();
            // A refused "reclaim" ends the channel as well, though `exchange` would have kept the
            // connections.
            self->disconnect();
        }
        {
            // Cleared before the completion is posted, so the completion may start another
            // reclaim.
            const std::lock_guard lock(self->state_);
            self->reclaiming_ = false;
        }
        // The channel goes along, so that its last holder is not this queue's work.
        dispatch::main_queue().async([self = std::move(self), completion = std::move(completion),
                                      failure] { completion(failure); });
    });
}

// ---- Operations -------------------------------------------------------------------------------

WorkspaceApproval::Scope WorkspaceApprovalChannel::scope(std::chrono::nanoseconds timeout) const {
    // A negative timeout becomes zero, which keeps the unsigned cast below from wrapping, and a
    // long one is cut to `maxScope`. A zero allowance gives a deadline of now, which `guard`
    // already counts as passed.
    const auto allowance =
        std::clamp(timeout, std::chrono::nanoseconds::zero(), std::chrono::nanoseconds(maxScope));
    return {generation(), bootNow() + static_cast<std::uint64_t>(allowance.count())};
}

// Runs on the queue right before a request is sent, since a reclaim, the deadline or the peer's
// departure may have come while the work waited. `CancellationError` from here means that the
// request was not sent.
void WorkspaceApprovalChannel::guard(const Scope& scope, const agent_ipc::LocalPeer& peer) const {
    {
        const std::lock_guard lock(state_);
        if (generation_ != scope.generation || reclaiming_) throw CancellationError();
    }
    // The deadline itself is already too late: with a deadline of 500, 499 passes and 500 does
    // not.
    if (!connected() || bootNow() >= scope.deadline || !peer.connected()) throw CancellationError();
}

Task<WorkspaceApproval::Review> WorkspaceApprovalChannel::begin(std::string id, std::string command,
                                                                const agent_ipc::LocalPeer& peer,
                                                                Scope scope) {
    return perform(
        shared_from_this(),
        [this, id = std::move(id), command = std::move(command), peer, scope]() -> Review {
            guard(scope, peer);
            Data data;
            try {
                // The daemon gets the absolute deadline from the boot clock, not the time
                // remaining.
                data = exchange({{"op", "review"},
                                 {"command", command},
                                 {"request_id", id},
                                 {"pid", peer.pid},
                                 {"deadline_ns", scope.deadline}});
            } catch (const Rejected& refusal) {
                // Only this code gets its own error type, so a caller can tell it from other
                // refusals, which pass unchanged. The connections stay open in both cases.
                if (refusal.code == "shell_not_ready") throw ShellNotReady();
                throw;
            }
            std::optional<Review> review;
            // A decoding error leaves `review` empty, so an incomplete reply meets the same end
            // below as one with the wrong request or a malformed ticket.
            try {
                const app_json::Value value = object(data);
                review = Review{app_json::member<std::string>(value, "request_id"),
                                app_json::member<std::string>(value, "ticket"),
                                app_json::member<std::string>(value, "cwd"),
                                app_json::member<std::string>(value, "directory")};
            } catch (const DecodingError&) {
            }
            if (!review || review->request_id != id || !isIdentifier(review->ticket)) {
                disconnect();
                throw OmbrixError(invalidTicket);
            }
            return std::move(*review);
        });
}

Task<AgentDispatch> WorkspaceApprovalChannel::dispatch(Review review,
                                                       const agent_ipc::LocalPeer& peer,
                                                       Scope scope) {
    return perform(shared_from_this(),
                   [this, review = std::move(review), peer, scope]() -> AgentDispatch {
                       // Stays outside the `try`: a cancellation here precedes the request and
                       // must not be turned into `DispatchUnknown`.
                       guard(scope, peer);
                       try {
                           const ResultRecord record =
                               ResultRecord::decode(exchange(decision(review, "allow")));
                           // The state alone is not enough: "dispatched" without a receipt, or
                           // with either flag false, fails. The error is thrown inside the `try`,
                           // so the caller sees it as the cause within a `DispatchUnknown`, with
                           // the connections closed.
                           if (record.request_id != review.request_id ||
                               record.state != "dispatched" || !record.receipt ||
                               !record.receipt->accepted || !record.receipt->completion_untrusted)
                               throw OmbrixError(invalidDispatchReceipt);
                           // Both flags were found true above, so only the command id is taken
                           // from the reply.
                           return {.accepted = true,
                                   .after_command_id = record.receipt->after_command_id,
                                   .completion_untrusted = true};
                       } catch (const Rejected&) {
                           // Refused: the daemon ran nothing.
                           throw;
                       } catch (...) {
                           // The command may or may not have been typed.
                           disconnect();
                           throw DispatchUnknown(std::current_exception());
                       }
                   });
}

Task<void> WorkspaceApprovalChannel::cancel(Review review, bool denied) {
    // No `guard` here, so a review can still be withdrawn after its scope has expired or gone
    // stale.
    return perform(shared_from_this(), [this, review = std::move(review), denied] {
        (void)exchange(decision(review, denied ? "deny" : "cancel"));
    });
}

Task<void> WorkspaceApprovalChannel::check() {
    return perform(shared_from_this(), [this] {
        // An exited shell is reported by throwing, but the connections stay open and other
        // requests can follow.
        if (app_json::member<bool>(object(exchange({{"op", "check"}})), "exited"))
            throw OmbrixError(shellExited);
    });
}

Task<std::string> WorkspaceApprovalChannel::receipt(std::string id) {
    return perform(shared_from_this(), [this, id = std::move(id)] {
        ResultRecord record =
            ResultRecord::decode(exchange({{"op", "receipt"}, {"request_id", id}}));
        // Unlike a mismatch in `begin`, this one leaves the connections open.
        if (record.request_id != id) throw OmbrixError(invalidReceipt);
        return std::move(record.state);
    });
}

Task<Data> WorkspaceApprovalChannel::audit(std::uint64_t after) {
    return perform(shared_from_this(), [this, after] {
        // The payload goes back undecoded; reading the entries is left to the caller.
        return exchange({{"op", "audit"}, {"after", after}});
    });
}

}  // namespace ombrix::app
