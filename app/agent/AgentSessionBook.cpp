/*
 * Decides which agent reports change a pane's state, which are dropped and which wait, and turns
 * the result into texts, events and a conversation to save. A request passes through `parseReport`
 * and then `handle`, which compares a numbered one with the epoch `beginTarnwickReport` issued, so
 * a reporter must ask for its epoch first. Session starts and ends go to `report`, where
 * `acceptOrdered` filters numbered ones; activity words go to `reportActivity`, which applies,
 * holds or drops them. A held activity is released or discarded by a later numbered session
 * report. Resume offers run beside this: `offer`, `resumeStarted`, then a session report or
 * `resumeTimedOut` settles them.
 */
#include "app/agent/AgentSessionBook.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>

#include "app/agent/AgentOverviewRows.h"
#include "app/base/UUID.h"
#include "app/bridge/OmbrixError.h"
#include "app/view/AgentNames.h"

namespace ombrix::app {

namespace {

using Value = app_json::Value;

// `parseReport` accepts these words besides the two session events, and `handle` uses the same
// list to choose the route, so a word added here goes to `reportActivity`.
constexpr std::array<std::string_view, 5> activityEvents{"working", "waiting", "done", "error",
                                                         "idle"};

/// A string of ASCII digits only that holds an unsigned 64-bit number other than 0.
std::optional<std::uint64_t> reporterNumber(const Value* value) {
    // A JSON number is refused too; the value must be text. "007" gives 7, while "0", "" and "-1"
    // give nothing.
    if (!value || !value->is_string()) return std::nullopt;
    const std::string& text = value->get_ref<const std::string&>();
    if (text.empty() ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    std::uint64_t number = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // One past the 64-bit maximum, "18446744073709551616", fails here with a range error instead
    // of wrapping round. Zero is refused because issued epochs start at 1.
    if (error != std::errc() || end != text.data() + text.size() || number == 0)
        return std::nullopt;
    return number;
}

// Points into `object`, so the result is usable only while that object lives unchanged. A key
// present with a JSON null still gives a non-null pointer, which `parseReport` relies on to tell
// an absent field from a bad one.
const Value* find(const Value& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// A value of another type counts the same as a missing one.
std::optional<std::string> string(const Value& object, std::string_view key) {
    const Value* value = find(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

std::string reporterKey(std::string_view agent, std::string_view reporter) {
    return std::string(agent) + "/" + std::string(reporter);
}

// Compares identity only; whether the session ended and when it was reported play no part.
bool matches(const AgentSession& session, std::string_view agent, std::string_view sessionID) {
    return session.agent == agent && session.sessionID == sessionID;
}

/// (epoch, key, sequence) in the order deferred activities compare.
auto order(const DeferredActivity& activity) {
    // Compares the epoch first, so (4, key, 1) is later than (3, key, 9) although its sequence is
    // lower. The tuple holds references, so the activity must outlive it.
    return std::tie(activity.epoch, activity.key, activity.sequence);
}

// "abcdefghij" becomes "abcdefgh…"; an id of exactly 8 characters stays as it is, without the
// ellipsis.
std::string shortID(std::string_view id) {
    std::string text(id.substr(0, 8));
    if (id.size() > 8) text += "\u2026";
    return text;
}

}  // namespace

std::string describe(const AgentSession& session) {
    return AgentOverviewRow::describe(session.agent, session.sessionID, session.ended);
}

AgentSessionBook::AgentSessionBook(Hooks hooks) : hooks_(std::move(hooks)) {}

bool AgentSessionBook::isActivityEvent(std::string_view event) {
    return std::find(activityEvents.begin(), activityEvents.end(), event) != activityEvents.end();
}

bool AgentSessionBook::isValidAgentSessionID(std::string_view id) {
    return AgentConversation::isValidAgentSessionID(id);
}

AgentReportRequest AgentSessionBook::parseReport(const Value& request) {
    AgentReportRequest parsed;
    const std::optional<std::string> agent = string(request, "agent");
    const std::optional<std::string> event = string(request, "event");
    const std::optional<std::string> sessionID = string(request, "session_id");
    // The null checks stand before each dereference, so a missing field stops the evaluation and
    // ends in the same error as an invalid one.
    if (!agent || !agentNames().contains(*agent) || !event ||
        (*event != "session_start" && *event != "session_end" && !isActivityEvent(*event)) ||
        !sessionID || !isValidAgentSessionID(*sessionID))
        throw OmbrixError(invalidReport);
    parsed.agent = *agent;
    parsed.event = *event;
    parsed.sessionID = *sessionID;

    const Value* id = find(request, "reporter_id");
    const Value* sequence = find(request, "reporter_sequence");
    const Value* started = find(request, "reporter_started");
    // The three ordering fields come together or not at all: none makes an unnumbered report, and
    // one or two fail below.
    if (!id && !sequence && !started) return parsed;
    const std::optional<UUID> uuid =
        id && id->is_string() ? UUID::parse(id->get_ref<const std::string&>()) : std::nullopt;
    const std::optional<std::uint64_t> q = reporterNumber(sequence);
    const std::optional<std::uint64_t> s = reporterNumber(started);
    if (!uuid || !q || !s) throw OmbrixError(invalidOrdering);
    // Stores the UUID's own text rather than the request's, the same form `parseReporterID`
    // returns, so both spell one reporter's key alike.
    parsed.reporter = AgentReporter{uuid->uuidString(), *q, *s};
    return parsed;
}

std::string AgentSessionBook::parseReporterID(const Value& value) {
    const std::optional<UUID> uuid =
        value.is_string() ? UUID::parse(value.get_ref<const std::string&>()) : std::nullopt;
    if (!uuid) throw OmbrixError(invalidReporterID);
    return uuid->uuidString();
}

void AgentSessionBook::handle(const AgentReportRequest& request, AgentReportPane& pane) {
    if (request.reporter) {
        // Looks up without `[]`, so a refused report leaves no empty entry for the pane.
        // `beginTarnwickReport` builds its keys with the agent "tarnwick", so a numbered report
        // that names another agent does not match them.
        const auto issued = issuedReporterEpochs.find(pane.id());
        const std::string key = reporterKey(request.agent, request.reporter->id);
        if (issued == issuedReporterEpochs.end() || !issued->second.contains(key) ||
            issued->second.at(key) != request.reporter->started)
            throw OmbrixError(epochNotIssued);
    }
    if (isActivityEvent(request.event)) {
        reportActivity(request.agent, request.event, request.sessionID, pane, request.reporter);
        return;
    }
    report(request.agent, request.event, request.sessionID, pane, request.reporter);
}

std::string AgentSessionBook::beginTarnwickReport(const std::string& reporter,
                                                  AgentReportPane& pane) {
    const std::uint64_t p = pane.id();
    const std::string key = reporterKey("tarnwick", reporter);
    std::map<std::string, std::uint64_t>& issued = issuedReporterEpochs[p];
    // Asking again must not raise the epoch, or reports already sent under the old one would fail
    // the equality check in `handle`.
    if (const auto it = issued.find(key); it != issued.end()) return std::to_string(it->second);
    std::uint64_t& counter = reporterEpochCounter[p];
    // Checked before any reporter is evicted, so running out of epochs costs no other reporter its
    // place.
    if (counter == std::numeric_limits<std::uint64_t>::max()) throw OmbrixError(epochsExhausted);
    if (issued.size() >= maxReporters) {
        const auto bound = agentSessionReporters.find(p);
        auto oldest = issued.end();
        for (auto it = issued.begin(); it != issued.end(); ++it) {
            // The reporter bound to the pane's session keeps its epoch; without this skip its next
            // report would be refused by `handle`.
            if (bound != agentSessionReporters.end() && it->first == bound->second) continue;
            // The lowest epoch is the one issued longest ago. An evicted reporter that asks again
            // gets a new, higher epoch, and its reports under the old one are refused.
            if (oldest == issued.end() || it->second < oldest->second) oldest = it;
        }
        if (oldest == issued.end()) throw OmbrixError(tooManyReporters);
        issued.erase(oldest);
    }
    // Incremented before it is stored, so a pane's first epoch is 1 and each new reporter ranks
    // above those before it.
    issued[key] = ++counter;
    return std::to_string(counter);
}

// Returns false with the order, binding and epoch of the pane unchanged. On success it records the
// number, binds the reporter and raises the pane's epoch, so `report` must call it once per
// report: a second call with the same number would be refused.
bool AgentSessionBook::acceptOrdered(const std::string& event, AgentReportPane& pane,
                                     const std::string& key, const AgentReporter& reporter) {
    const std::uint64_t p = pane.id();
    const ReporterEpoch incoming{reporter.started, key};
    const auto bound = agentSessionReporters.find(p);
    const bool isBound = bound != agentSessionReporters.end();
    if (const auto stored = agentReportEpochs.find(p); stored != agentReportEpochs.end()) {
        if (isBound) {
            // Another reporter may take the pane over only if its epoch is not behind the highest
            // accepted one: with epoch 5 stored, a report of epoch 3 is dropped. The bound
            // reporter skips this test and is judged by its sequence alone.
            if (bound->second != key && incoming < stored->second) return false;
        } else {
            // No reporter is bound although an epoch is stored, as after an unnumbered start took
            // the pane. The stored epoch still keeps older reporters out.
            if (incoming < stored->second) return false;
            // A repeated end of the epoch that already ended cannot end a newer live session.
            const auto session = agentSessions.find(p);
            if (event == "session_end" && incoming == stored->second &&
                session != agentSessions.end() && !session->second.ended)
                return false;
        }
    }
    std::map<std::string, ReportOrder>& orders = reportOrders[p];
    if (const auto it = orders.find(key); it != orders.end()) {
        // Numbers must rise strictly but may have gaps: after 7, a repeated 7 or a late 6 is
        // dropped and 9 is accepted.
        if (it->second.sequence >= reporter.sequence) return false;
    } else if (orders.size() >= maxReporters) {
        auto oldest = orders.end();
        for (auto it = orders.begin(); it != orders.end(); ++it) {
            // The bound reporter's last number must survive, or an old report of its own could
            // pass as new. Among the others the one accepted longest ago goes.
            if (isBound && it->first == bound->second) continue;
            if (oldest == orders.end() || it->second.reported < oldest->second.reported)
                oldest = it;
        }
        if (oldest == orders.end()) return false;
        orders.erase(oldest);
    }
    orders[key] = ReportOrder{reporter.sequence, now()};
    // The mark and activity belong to the previous reporter's conversation, so they are cleared
    // before the binding moves. `bound` must be read before the assignment below, which overwrites
    // the key it points to.
    if (isBound && bound->second != key) resetPane(pane);
    agentSessionReporters[p] = key;
    ReporterEpoch& epoch = agentReportEpochs[p];
    // The bound reporter may be accepted with a lower epoch, so the maximum keeps the pane's epoch
    // from going back.
    epoch = std::max(epoch, incoming);
    return true;
}

void AgentSessionBook::report(const std::string& agent, const std::string& event,
                              const std::string& sessionID, AgentReportPane& pane,
                              const std::optional<AgentReporter>& reporter) {
    const std::uint64_t p = pane.id();
    const std::string key = reporter ? reporterKey(agent, reporter->id) : std::string();
    // A refused report ends here: no event is recorded and `sessionReported` is not called.
    if (reporter && !acceptOrdered(event, pane, key, *reporter)) return;

    const bool ending = event == "session_end";
    if (ending && !reporter) {
        const auto session = agentSessions.find(p);
        // An unnumbered end may close only the very session it names, and not one that a numbered
        // reporter is bound to.
        if (session == agentSessions.end() || !matches(session->second, agent, sessionID) ||
            agentSessionReporters.contains(p))
            return;
        session->second.ended = true;
        session->second.reported = now();
    } else if (ending) {
        // An accepted numbered end needs no matching session; it replaces whatever the pane held,
        // so an end whose start never arrived is still stored.
        agentSessions[p] = AgentSession{agent, sessionID, true, now()};
    } else {
        const std::optional<AgentAttention::Conversation>& mark = pane.attention().conversation;
        // A mark left by another conversation must not carry over to this one. A repeated start of
        // the same conversation keeps its mark.
        if (mark && (mark->agent != agent || mark->id != sessionID)) resetPane(pane);
        agentSessions[p] = AgentSession{agent, sessionID, false, now()};
        // An unnumbered start releases the binding, so that a later unnumbered end can close this
        // session. The pane's epoch stays, for `acceptOrdered` to test later numbered reports
        // against.
        if (!reporter) agentSessionReporters.erase(p);
    }

    if (const auto offer = resumeOffers.find(p);
        offer != resumeOffers.end() &&
        (!ending || (reporter && offer->second.conversation.agent == agent &&
                     offer->second.conversation.sessionID == sessionID)))
        updateOffer(agent, sessionID, p);

    record(p, ending ? "agent_session_ended" : "agent_session_reported",
           AgentEventProvenance::ProgramUntrusted, Value{{"agent_reported", agent}});

    // Clears only the activity of the conversation that ended; another conversation's activity
    // stays.
    if (ending && pane.activity() && pane.activity()->agent == agent &&
        pane.activity()->sessionID == sessionID) {
        pane.attention().report("idle", false, std::nullopt);
        pane.updateActivity(std::nullopt);
    }

    if (reporter) {
        if (const auto held = deferredActivity.find(p); held != deferredActivity.end()) {
            // Stands for this session report in the comparison, which reads epoch, key and
            // sequence only, so event and session id stay empty.
            const DeferredActivity incoming{key, reporter->started, reporter->sequence, {}, {}};
            // The session report is at least as new as the held activity, which is therefore out
            // of date. With "waiting" held at 8, a start numbered 9 discards it, while a start
            // numbered 7 in the same epoch goes on to the next test.
            if (order(held->second) <= order(incoming)) {
                deferredActivity.erase(held);
            } else if (!ending && held->second.epoch == reporter->started &&
                       held->second.key == key && held->second.sessionID == sessionID) {
                // Copied because the erase below destroys the held entry. It is removed even if
                // the following test then keeps it from being applied.
                const DeferredActivity activity = held->second;
                deferredActivity.erase(held);
                const auto& sequences = activitySequences[p];
                const auto last = sequences.find(key);
                // Applies the activity only if its number is still the last one noted for this
                // reporter; a newer activity or an evicted entry makes it void.
                if (last != sequences.end() && last->second == activity.sequence)
                    applyActivity(agent, activity.event, activity.sessionID, pane);
            }
        }
    }

    // Called last, so the callback finds the session, offer and activity already updated.
    if (hooks_.sessionReported) hooks_.sessionReported();
}

void AgentSessionBook::updateOffer(const std::string& agent, const std::string& sessionID,
                                   std::uint64_t pane) {
    // The pane must have an offer, since the iterator is not tested here; `report` checks that
    // before the call.
    const auto it = resumeOffers.find(pane);
    ResumeOffer& offer = it->second;
    using Kind = ResumeState::Kind;
    if (offer.conversation.agent == agent && offer.conversation.sessionID == sessionID) {
        // Repeated reports of the resumed conversation stop here, so the event below is recorded
        // once per resume.
        if (offer.state.kind == Kind::Resumed) return;
        offer.state = {Kind::Resumed, 0};
        record(pane, "agent_session_resumed", AgentEventProvenance::ProgramUntrusted,
               Value{{"agent_reported", agent}});
        return;
    }
    // Another conversation has taken the pane, so an untouched or completed offer is dropped. A
    // started or unconfirmed one stays as unconfirmed, which lets `canResume` offer it again.
    // `offer` refers into the erased entry and must not be used after this.
    if (offer.state.kind == Kind::Offered || offer.state.kind == Kind::Resumed) {
        resumeOffers.erase(it);
        return;
    }
    offer.state = {Kind::Unconfirmed, 0};
}

void AgentSessionBook::reportActivity(const std::string& agent, const std::string& event,
                                      const std::string& sessionID, AgentReportPane& pane,
                                      const std::optional<AgentReporter>& reporter) {
    const std::uint64_t p = pane.id();
    const std::string key = reporter ? reporterKey(agent, reporter->id) : std::string();
    if (reporter) {
        // Activity from an epoch behind the pane's is dropped before its number is noted.
        if (const auto stored = agentReportEpochs.find(p);
            stored != agentReportEpochs.end() &&
            ReporterEpoch{reporter->started, key} < stored->second)
            return;
        if (const auto orders = reportOrders.find(p); orders != reportOrders.end()) {
            const auto it = orders->second.find(key);
            // Session reports and activities of a reporter share one numbering: after a session
            // end numbered 6, a delayed "working" numbered 5 must not show the agent as busy
            // again.
            if (it != orders->second.end() && it->second.sequence >= reporter->sequence) return;
        }
        std::map<std::string, std::uint64_t>& sequences = activitySequences[p];
        if (const auto it = sequences.find(key); it != sequences.end()) {
            if (it->second >= reporter->sequence) return;
        } else if (sequences.size() >= maxReporters) {
            // No times are kept here, so the entry with the lowest number goes, unlike in
            // `reportOrders`, where the oldest report goes.
            sequences.erase(
                std::min_element(sequences.begin(), sequences.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
        // Noted before the choice below, so an activity that ends up held or ignored has used its
        // number too. `acceptOrdered` does not read this table, so a start numbered 7 still passes
        // after an activity numbered 8.
        sequences[key] = reporter->sequence;
    }

    // An unnumbered activity gets epoch and sequence 0 but is not held: both calls of
    // `deferActivity` below require a reporter.
    const DeferredActivity held{key, reporter ? reporter->started : 0,
                                reporter ? reporter->sequence : 0, event, sessionID};
    const auto session = agentSessions.find(p);
    if (session == agentSessions.end()) {
        applyActivity(agent, event, sessionID, pane);
        return;
    }
    const bool matching = matches(session->second, agent, sessionID);
    if (reporter) {
        const auto bound = agentSessionReporters.find(p);
        // A reporter other than the bound one must first report its session, even if it names the
        // same session id.
        if (bound != agentSessionReporters.end() && bound->second != key) {
            deferActivity(p, held);
            return;
        }
    }
    if (session->second.ended) {
        // Late activity of the ended session is ignored, so it cannot look alive again; another
        // conversation's is applied at once.
        if (!matching) applyActivity(agent, event, sessionID, pane);
        return;
    }
    if (matching) {
        applyActivity(agent, event, sessionID, pane);
        return;
    }
    // The live session is a different one. A numbered activity may have overtaken its own session
    // start and waits for it; an unnumbered one is dropped, as its order cannot be known.
    if (reporter) deferActivity(p, held);
}

void AgentSessionBook::deferActivity(std::uint64_t pane, DeferredActivity activity) {
    const auto held = deferredActivity.find(pane);
    // A pane holds one activity at most, the latest by epoch, key and sequence; an equal or older
    // one leaves it in place.
    if (held != deferredActivity.end() && order(held->second) >= order(activity)) return;
    deferredActivity[pane] = std::move(activity);
}

void AgentSessionBook::applyActivity(const std::string& agent, const std::string& event,
                                     const std::string& sessionID, AgentReportPane& pane) {
    AgentAttention& attention = pane.attention();
    // While the mark belongs to one conversation, "done" or "idle" from another changes nothing,
    // so it cannot clear a mark that is not its own.
    if (attention.conversation && (event == "done" || event == "idle") &&
        (attention.conversation->agent != agent || attention.conversation->id != sessionID))
        return;
    attention.report(event, pane.visible(), AgentAttention::Conversation{agent, sessionID});

    // Read before `updateActivity` replaces the pane's activity; the change test below needs the
    // old state.
    const std::optional<AgentActivityReport::State> before =
        pane.activity() ? std::optional(pane.activity()->state) : std::nullopt;
    const std::optional<AgentActivityReport::State> state = activityState(event);
    pane.updateActivity(state ? std::optional(AgentActivityReport{agent, sessionID, *state})
                              : std::nullopt);
    // The pane has its new activity by now, but an unchanged state is not news: two "waiting"
    // reports in a row record one event and ask for attention once.
    if (state == before) return;
    record(pane.id(), "agent_activity_reported", AgentEventProvenance::ProgramUntrusted,
           Value{{"agent_reported", agent}, {"activity", event}});
    if (state == AgentActivityReport::State::Waiting && hooks_.requestAttention)
        hooks_.requestAttention(pane.id());
}

void AgentSessionBook::resetPane(AgentReportPane& pane) {
    pane.attention() = AgentAttention();
    pane.updateActivity(std::nullopt);
}

std::optional<std::string> AgentSessionBook::lastReport(
    std::string_view agent, std::chrono::system_clock::time_point now) const {
    const std::pair<const std::uint64_t, AgentSession>* latest = nullptr;
    for (const auto& entry : agentSessions) {
        if (entry.second.agent != agent) continue;
        // The strict comparison keeps the first entry on equal times, which is the pane with the
        // lowest id, as the map is sorted.
        if (!latest || entry.second.reported > latest->second.reported) latest = &entry;
    }
    if (!latest) return std::nullopt;
    const AgentSession& session = latest->second;
    std::string text = shortID(session.sessionID) + " in pane " + std::to_string(latest->first);
    if (session.ended) text += " (ended)";
    // A report dated after `now`, as when the clock was set back, counts as 0 seconds and reads
    // "just now".
    const auto seconds = std::max<std::int64_t>(
        0, std::chrono::duration_cast<std::chrono::seconds>(now - session.reported).count());
    if (seconds <= 59) return text + ", just now";
    // The division rounds down: 60 to 119 seconds give 1 min, 3599 give 59 min. There is no unit
    // above hours, so 90000 seconds read "25 h ago".
    if (seconds <= 3599) return text + ", " + std::to_string(seconds / 60) + " min ago";
    return text + ", " + std::to_string(seconds / 3600) + " h ago";
}

std::optional<std::string> AgentSessionBook::describeConversation(
    std::uint64_t pane, const std::optional<AgentActivityReport>& activity) const {
    const auto session = agentSessions.find(pane);
    // An offer takes precedence over the pane's session, and in these texts the activity is not
    // added.
    if (const auto it = resumeOffers.find(pane); it != resumeOffers.end()) {
        const AgentConversation& conversation = it->second.conversation;
        const std::string offered =
            describe(AgentSession{conversation.agent, conversation.sessionID, false, {}});
        switch (it->second.state.kind) {
        case ResumeState::Kind::Started: return offered + " (resuming\u2026)";
        case ResumeState::Kind::Offered: return offered + " (can resume)";
        case ResumeState::Kind::Unconfirmed: return offered + " (resume not confirmed)";
        case ResumeState::Kind::Resumed:
            // After a resume the offer gives way once the pane's session has another id or has
            // ended; otherwise the line would go on naming a conversation that is over.
            if (session != agentSessions.end() &&
                (session->second.sessionID != conversation.sessionID || session->second.ended))
                return describe(session->second);
            return offered + " (resumed)";
        }
    }
    if (session == agentSessions.end()) return std::nullopt;
    std::string text = describe(session->second);
    if (activity && activity->sessionID == session->second.sessionID) {
        switch (activity->state) {
        case AgentActivityReport::State::Working: text += " \u2014 working"; break;
        case AgentActivityReport::State::Waiting: text += " \u2014 waiting for you"; break;
        case AgentActivityReport::State::Error: text += " \u2014 turn failed"; break;
        }
    }
    return text;
}

std::optional<AgentConversation> AgentSessionBook::conversation(std::uint64_t pane) const {
    if (const auto session = agentSessions.find(pane); session != agentSessions.end()) {
        const double reported =
            std::chrono::duration<double>(session->second.reported.time_since_epoch()).count();
        AgentConversation conversation{session->second.agent, session->second.sessionID, reported};
        // A pane with a session is decided here: without a resume command the result is nothing,
        // and the offer below is not consulted. An ended session is returned like a live one.
        if (!conversation.resumeCommand() || !std::isfinite(reported)) return std::nullopt;
        return conversation;
    }
    if (const auto offer = resumeOffers.find(pane); offer != resumeOffers.end())
        return offer->second.conversation;
    return std::nullopt;
}

bool AgentSessionBook::canResume(std::uint64_t pane) const {
    const auto offer = resumeOffers.find(pane);
    if (offer == resumeOffers.end()) return false;
    const ResumeState::Kind kind = offer->second.state.kind;
    return kind == ResumeState::Kind::Offered || kind == ResumeState::Kind::Unconfirmed;
}

void AgentSessionBook::offer(std::uint64_t pane, const AgentConversation& conversation) {
    if (!conversation.resumeCommand() || !std::isfinite(conversation.reported)) return;
    // Replaces any earlier offer of the pane; the empty state means `Offered`, the default kind.
    resumeOffers[pane] = ResumeOffer{conversation, {}};
}

void AgentSessionBook::resumeStarted(std::uint64_t pane, double uptime) {
    const auto offer = resumeOffers.find(pane);
    if (offer == resumeOffers.end()) return;
    // The uptime also identifies this attempt, so that `resumeTimedOut` can tell it from a later
    // one.
    offer->second.state = ResumeState::started(uptime);
    record(pane, "agent_resume_started", AgentEventProvenance::Host,
           Value{{"agent", offer->second.conversation.agent}});
}

void AgentSessionBook::resumeTimedOut(std::uint64_t pane, double uptime) {
    const auto offer = resumeOffers.find(pane);
    // Uptimes are compared exactly, so the caller must pass the same value as to `resumeStarted`.
    // If the command was typed at 100 and again at 130, the timeout for 100 changes nothing; nor
    // does one that comes after the resume was confirmed.
    if (offer == resumeOffers.end() || offer->second.state != ResumeState::started(uptime)) return;
    offer->second.state = {ResumeState::Kind::Unconfirmed, 0};
}

// The tables must be emptied together. The counter starts again at 1, and an epoch left behind
// from before would rank above the new ones and block their reports. A new per-pane table needs
// its line here too.
void AgentSessionBook::forget(std::uint64_t pane) {
    agentSessions.erase(pane);
    reportOrders.erase(pane);
    agentSessionReporters.erase(pane);
    agentReportEpochs.erase(pane);
    reporterEpochCounter.erase(pane);
    issuedReporterEpochs.erase(pane);
    activitySequences.erase(pane);
    deferredActivity.erase(pane);
    resumeOffers.erase(pane);
}

void AgentSessionBook::record(std::uint64_t pane, std::string event,
                              AgentEventProvenance provenance, Value fields) const {
    if (hooks_.record) hooks_.record(pane, std::move(event), provenance, std::move(fields));
}

std::chrono::system_clock::time_point AgentSessionBook::now() const {
    // The hook's clock dates the reports and thereby decides which reporter `acceptOrdered`
    // evicts.
    return hooks_.now ? hooks_.now() : std::chrono::system_clock::now();
}

}  // namespace ombrix::app
