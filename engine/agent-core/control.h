// Agent control of one pane: the lease that lets one agent have commands typed, the one-use
// host authorisations bound to a command and a working directory, and the audit ring. Typing
// the command and refusing the person's input are the session layer's.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/common/json.h"
#include "platform/clock.h"

namespace ombrix::control {

/// The one pending authorisation.
struct Grant {
    std::string command;
    /// The shell's working directory when authorised.
    std::optional<std::string> cwd;
    /// On the uptime clock, so changing the wall clock neither extends nor shortens a grant.
    clock::Uptime::time_point expires;
    std::uint64_t id = 0;
};

/// One audited event.
struct Audit {
    std::uint64_t seq = 0;
    /// Wall-clock ms since the epoch, 0 before it.
    std::uint64_t time_ms = 0;
    std::string event;
    /// The controller at the time, or "human".
    std::string actor;
    std::optional<std::string> command;
};

/// Where `Control` reads time; tests replace both.
struct Clocks {
    std::function<clock::Uptime::time_point()> uptime = [] { return clock::Uptime::now(); };
    std::function<std::uint64_t()> wall_ms = [] { return clock::wall_ms(); };
};

/// How long an authorisation stays valid.
inline constexpr std::chrono::seconds authorization_lifetime{30};
/// Events kept in the audit ring.
inline constexpr std::size_t audit_capacity = 64;

/// The control state of one pane. Lives in the terminal model and is only touched under the
/// model's mutex. Every operation returns a JSON object (keys in ascending order) or one sentence.
class Control {
public:
    Control() = default;
    explicit Control(Clocks clocks) : clocks_(std::move(clocks)) {}

    /// The agent holding the lease; absent while the human has control.
    std::optional<std::string> controller;
    std::optional<Grant> grant;
    /// The last events, oldest first, at most `audit_capacity`.
    std::deque<Audit> audit_ring;
    /// The current lease; meaningful only with a `controller`.
    std::uint64_t lease = 0;
    /// Last identifier handed out; leases and grants share it.
    std::uint64_t counter = 0;
    /// Sequence number of the newest audit event (saturating).
    std::uint64_t audit_seq = 0;
    /// The prompt has been typed into since the shell last showed a fresh prompt.
    bool prompt_edited = false;
    /// An agent command was dispatched and its completion has not been seen yet.
    bool awaiting_completion = false;

    /// {"lease": id}.
    [[nodiscard]] std::expected<json::Value, std::string> acquire(std::string_view actor);
    /// {}; with a lease the agent gives control back, without one the human reclaims it.
    [[nodiscard]] std::expected<json::Value, std::string> release(
        std::optional<std::uint64_t> lease);
    /// {}; the host refused the agent's request and the pending grant is dropped.
    [[nodiscard]] std::expected<json::Value, std::string> deny(std::uint64_t lease);
    /// {"authorization": id, "expires_in_ms": 30000}.
    [[nodiscard]] std::expected<json::Value, std::string> authorize(std::uint64_t lease,
                                                                    std::string_view command,
                                                                    std::optional<std::string> cwd);
    /// The check made just before the command is typed; the grant is used up whatever the outcome.
    [[nodiscard]] std::expected<void, std::string> consume(std::uint64_t lease,
                                                           std::uint64_t authorization,
                                                           std::string_view command,
                                                           const std::optional<std::string>& cwd);
    /// Appends an audit event; the oldest is dropped when the ring is full.
    void record(std::string_view event, std::optional<std::string> command = std::nullopt);
    /// {"events": [...], "last_seq", "oldest_seq"}: the events after `after` (0 when absent).
    [[nodiscard]] json::Value audit(std::optional<std::uint64_t> after) const;
    /// {"agent", "audit_seq", "owner", "prompt_edited"}.
    [[nodiscard]] json::Value summary() const;

private:
    [[nodiscard]] bool holds(std::uint64_t lease) const noexcept {
        return controller.has_value() && lease == this->lease;
    }

    Clocks clocks_;
};

}  // namespace ombrix::control
