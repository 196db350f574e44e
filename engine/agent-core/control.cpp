/*
 * Gives one agent at a time control of a pane and lets it dispatch a command only against a
 * matching, unexpired authorisation. A lease from acquire must be presented to authorize, deny and
 * consume; authorize stores a single grant, which consume takes out and compares. Leases and
 * grants draw their numbers from one counter, so the two never share an id. Changes of control and
 * decisions on commands go into a bounded ring that audit reads back by sequence number.
 */
#include "engine/agent-core/control.h"

#include <limits>
#include <utility>

#include "engine/agent-core/text.h"
#include "engine/common/saturating.h"

namespace ombrix::control {
namespace {

// The counter stops here with an error instead of wrapping, since a wrapped counter would reissue
// numbers that earlier leases or grants carried.
constexpr std::uint64_t max_id = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t max_actor = 64;
constexpr std::size_t max_command = 4096;

constexpr const char* stale_lease = "stale or invalid control lease";
constexpr const char* exhausted = "control identifier exhausted";

json::Value optional_text(const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value();
}

}  // namespace

// Names whoever is in controller at the moment of the call, so callers must place it before or
// after changing that field according to whom the event concerns. The increment comes first, so
// numbering starts at 1.
void Control::record(std::string_view event, std::optional<std::string> command) {
    common::saturating_increment(audit_seq);
    // Making room before the push keeps the ring within its capacity: event 65 displaces event 1.
    if (audit_ring.size() >= audit_capacity) audit_ring.pop_front();
    audit_ring.push_back(Audit{
        .seq = audit_seq,
        .time_ms = clocks_.wall_ms(),
        .event = std::string(event),
        .actor = controller.value_or("human"),
        .command = std::move(command),
    });
}

std::expected<json::Value, std::string> Control::acquire(std::string_view actor) {
    if (actor.empty() || actor.size() > max_actor || !pane_text::is_clean(actor)) {
        return std::unexpected("actor must be 1..64 bytes without controls");
    }
    // There is no takeover, even by the same actor; control has to be released first.
    if (controller) return std::unexpected("terminal already has an agent controller");
    if (counter == max_id) return std::unexpected(exhausted);
    ++counter;
    // A release leaves the old number here, but holds refuses it while no controller is set, and
    // the next acquire overwrites it with a higher one.
    lease = counter;
    controller = std::string(actor);
    grant.reset();
    record("acquired");
    json::Value reply = json::Value::object();
    reply.set("lease", lease);
    return reply;
}

std::expected<json::Value, std::string> Control::release(std::optional<std::uint64_t> lease) {
    // Stands for a call without a lease, which skips the check and succeeds even when no agent is
    // in control.
    const char* event = "human_reclaimed";
    if (lease) {
        if (!holds(*lease)) return std::unexpected(stale_lease);
        event = "released";
    }
    // Recorded before the controller goes, so the actor is the one giving control up.
    record(event);
    controller.reset();
    // The grant goes with the lease it was issued under, so no later controller can inherit it.
    grant.reset();
    return json::Value::object();
}

std::expected<json::Value, std::string> Control::deny(std::uint64_t lease) {
    if (!holds(lease)) return std::unexpected(stale_lease);
    // The lease stays valid, so the agent may ask again.
    grant.reset();
    record("denied");
    return json::Value::object();
}

// A new authorisation replaces the pending one. A refused command or an exhausted counter returns
// earlier and leaves the previous grant in place.
std::expected<json::Value, std::string> Control::authorize(std::uint64_t lease,
                                                           std::string_view command,
                                                           std::optional<std::string> cwd) {
    if (!holds(lease)) return std::unexpected(stale_lease);
    // A line break is a control character, so an accepted command is exactly one line.
    if (command.size() > max_command || !pane_text::is_clean(command) ||
        !pane_text::has_visible(command)) {
        record("authorization_rejected");
        return std::unexpected("command must be 1..4096 bytes on one line without controls");
    }
    if (counter == max_id) return std::unexpected(exhausted);
    ++counter;
    record("authorized", std::string(command));
    // The id tells apart two authorisations of the same command: on a fresh counter acquire takes
    // 1, two calls here give 2 and 3, and only 3 is then accepted.
    grant = Grant{
        .command = std::string(command),
        .cwd = std::move(cwd),
        .expires = clocks_.uptime() + authorization_lifetime,
        .id = counter,
    };
    json::Value reply = json::Value::object();
    reply.set("authorization", counter);
    reply.set(
        "expires_in_ms",
        static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(authorization_lifetime).count()));
    return reply;
}

std::expected<void, std::string> Control::consume(std::uint64_t lease, std::uint64_t authorization,
                                                  std::string_view command,
                                                  const std::optional<std::string>& cwd) {
    // Returning before the exchange below means a stale lease cannot use up the current holder's
    // grant.
    if (!holds(lease)) return std::unexpected(stale_lease);
    // Used up whatever follows: every attempt after a rejection needs a new authorisation.
    std::optional<Grant> taken = std::exchange(grant, std::nullopt);
    if (!taken) return std::unexpected("command requires a fresh host authorization");
    // An absent directory matches only an absent one. The time comparison is strict, so a grant is
    // already expired at exactly 30 seconds.
    const bool matches = taken->id == authorization && taken->command == command &&
                         taken->cwd == cwd && clocks_.uptime() < taken->expires;
    if (!matches) {
        record("authorization_rejected");
        return std::unexpected(
            "authorization expired or does not match command and working directory");
    }
    record("dispatched", std::string(command));
    awaiting_completion = true;
    return {};
}

// A caller polls by passing back the last_seq it received. After 70 events the ring holds 7 to 70;
// asking for events after 5 returns all 64, and an oldest_seq of 7 reveals that event 6 has been
// dropped.
json::Value Control::audit(std::optional<std::uint64_t> after) const {
    const std::uint64_t from = after.value_or(0);
    json::Value events = json::Value::array();
    for (const Audit& entry : audit_ring) {
        if (entry.seq <= from) continue;
        json::Value item = json::Value::object();
        item.set("actor", entry.actor);
        item.set("command", optional_text(entry.command));
        item.set("event", entry.event);
        item.set("seq", entry.seq);
        item.set("time_ms", entry.time_ms);
        events.push_back(std::move(item));
    }
    json::Value reply = json::Value::object();
    reply.set("events", std::move(events));
    reply.set("last_seq", audit_seq);
    reply.set("oldest_seq",
              audit_ring.empty() ? json::Value() : json::Value(audit_ring.front().seq));
    return reply;
}

json::Value Control::summary() const {
    json::Value reply = json::Value::object();
    reply.set("agent", controller.has_value());
    reply.set("audit_seq", audit_seq);
    reply.set("owner", controller.value_or("human"));
    reply.set("prompt_edited", prompt_edited);
    return reply;
}

}  // namespace ombrix::control
