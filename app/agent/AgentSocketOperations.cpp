// The agent socket's operations: the envelope and key-set checks of every request, the "list"
// and "status" operations, the field checks of "request", and the reply envelopes.
#include <array>
#include <string_view>

#include "agent-ipc/error.h"
#include "app/agent/AgentRequestHub.h"
#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

namespace {

using app_json::Value;

/// One operation's keys besides "version" and "op"; all required keys hold strings.
struct Shape {
    std::string_view op;
    std::vector<std::string_view> keys;
    std::vector<std::string_view> required;
    /// The object's keys must be exactly these ("subset" otherwise).
    bool exact;
};

/// In the order the operations are tried.
const std::array<Shape, 7> shapes{{
    {"list", {"offset"}, {}, false},
    {"new_pane", {}, {}, true},
    {"status", {"request_id"}, {"request_id"}, true},
    {"request", {"pane", "command", "request_id", "trust_token"}, {"pane", "command"}, false},
    {"decide",
     {"agent", "tool", "command", "cwd", "reason", "request_id", "can_remember"},
     {"agent", "tool", "command"},
     false},
    {"reporter_begin", {"reporter_id"}, {"reporter_id"}, true},
    {"report",
     {"agent", "event", "session_id", "reporter_id", "reporter_sequence", "reporter_started"},
     {"agent", "event", "session_id"},
     false},
}};

bool contains(const std::vector<std::string_view>& keys, std::string_view key) {
    for (std::string_view k : keys)
        if (k == key) return true;
    return false;
}

/// Whether `request` is `shape`'s operation with an allowed key set and its required strings.
bool takes(const Shape& shape, const Value& request, std::string_view op) {
    if (op != shape.op) return false;
    // One key outside the shape refuses the frame: a "status" request that also carries "pane"
    // fails here. The two envelope keys are let through because perform() has checked them.
    for (const auto& [key, value] : request.items())
        if (key != "version" && key != "op" && !contains(shape.keys, key)) return false;
    // The loop above ruled out extra keys, so requiring each listed key as well makes the two sets
    // equal. Without this flag a key may be left out, as "offset" may be in "list".
    if (shape.exact)
        for (std::string_view key : shape.keys)
            if (!request.contains(key)) return false;
    // Only required keys have their type checked here. Optional ones such as "offset",
    // "trust_token" or "can_remember" may still hold any JSON type, and the operation that reads
    // them must check.
    for (std::string_view key : shape.required) {
        const auto found = request.find(key);
        if (found == request.end() || !found->is_string()) return false;
    }
    return true;
}

// The key must be present, because the result of find() is dereferenced unchecked; takes()
// guarantees that for required keys. The reference points into `request` and lives no longer than
// it does.
const std::string& string(const Value& request, std::string_view key) {
    return request.find(key)->get_ref<const std::string&>();
}

/// A pane value as a client may have sent it: surrounding white space trimmed and "\/" read
/// as "/".
std::string normalisedPane(std::string_view value) {
    const std::string_view trimmed = text::trimmingWhiteSpaceAndLineBreaks(value);
    std::string out;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
        // Only the backslash is skipped and the next round appends the slash, so "a\/b" becomes
        // "a/b". A backslash at the end or before another character is kept.
        if (trimmed[i] == '\\' && i + 1 < trimmed.size() && trimmed[i + 1] == '/') continue;
        out += trimmed[i];
    }
    return out;
}

// Rows in one "list" reply. Callers go on from the "next_offset" they are given: 0, 16, 32 and so
// on.
constexpr std::size_t pageSize = 16;
// The highest offset list() accepts, which selects the rows with indexes 96 to 111.
constexpr std::int64_t maxOffset = 96;

/// An optional string field of a "decide" frame; anything but a string is refused.
std::optional<std::string> optionalString(const Value& frame, std::string_view key) {
    // An absent key gives nullopt, while an explicit JSON null is refused like any other value
    // that is not a string.
    const auto found = frame.find(key);
    if (found == frame.end()) return std::nullopt;
    if (!found->is_string()) throw OmbrixError("Invalid decide fields.");
    return found->get<std::string>();
}

}  // namespace

bool AgentRequestHub::isValidRequestID(std::string_view id) {
    // Accepts 1 to 64 bytes. The ranges below are spelled out in ASCII, so the result does not
    // depend on the locale and any byte of a multi-byte character is refused.
    if (id.empty() || id.size() > 64) return false;
    for (const char c : id) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                        (c >= '0' && c <= '9') || c == '.' || c == '_' || c == ':' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Turns every outcome of perform() into reply text. `remembered` lives in this coroutine's frame
// and is passed down by reference, so an id noted before an operation threw is still there for the
// error reply. A failure while writing the success reply takes the same path.
Task<std::string> AgentRequestHub::handle(std::string data, agent_ipc::LocalPeer peer) {
    std::optional<std::string> remembered;
    std::exception_ptr failure;
    try {
        Value answer = co_await perform(std::move(data), peer, remembered);
        Value reply = Value::object();
        reply["version"] = 1;
        reply["ok"] = true;
        reply["data"] = std::move(answer);
        co_return app_json::write(reply, {app_json::KeyOrder::Sorted, false});
    } catch (...) {
        failure = std::current_exception();
    }
    co_return errorReply(failure, remembered);
}

AgentRequestHub::Operation AgentRequestHub::perform(std::string data, agent_ipc::LocalPeer peer,
                                                    std::optional<std::string>& remembered) {
    // Checked before the data is parsed, so a disabled hub does no work for a caller and tells it
    // nothing about its frame.
    if (!enabled_ || !peer.connected())
        throw OmbrixError("Local requests are disabled or the caller disconnected.");
    const Value frame = app_json::parse(data);
    // Both iterators fall back to end() for a frame that is not an object, and the condition below
    // tests for end() before it dereferences either.
    const auto version = frame.is_object() ? frame.find("version") : frame.end();
    const auto op = frame.is_object() ? frame.find("op") : frame.end();
    // asInteger() gives an optional, and an empty one compares unequal to 1, so a version that
    // does not convert to an int is refused along with every version but 1.
    if (!frame.is_object() || version == frame.end() || !version->is_number() ||
        app_json::asInteger<int>(*version) != 1 || op == frame.end() || !op->is_string())
        throw OmbrixError("Invalid local request schema.");
    const std::string& name = op->get_ref<const std::string&>();
    // Taken once, so "list" and "request" work on the same set of panes for the whole of this
    // call.
    const std::vector<TerminalView*> listed = panes();

    // Each operation's task is made before it is awaited: no temporary may live across the
    // suspension (g++ 12 destroys such temporaries twice).
    if (takes(shapes[0], frame, name)) co_return list(frame, peer, listed);
    // The numbers index `shapes`, so its order and this chain must change together: moving an
    // entry there would send one operation's frame to another's handler.
    std::optional<Operation> operation;
    if (takes(shapes[1], frame, name))
        operation.emplace(newPanes_.request(peer));
    else if (takes(shapes[2], frame, name))
        operation.emplace(statusOperation(frame));
    else if (takes(shapes[3], frame, name))
        operation.emplace(requestOperation(frame, peer, listed, remembered));
    else if (takes(shapes[4], frame, name))
        operation.emplace(decideOperation(frame, peer, remembered));
    else if (takes(shapes[5], frame, name))
        operation.emplace(reporterBeginOperation(frame, peer));
    else if (takes(shapes[6], frame, name))
        operation.emplace(reportOperation(frame, peer));
    if (operation) co_return co_await *operation;
    // Reached when no shape took the frame. A known name means its fields were wrong, and only
    // then is the name repeated in the message; an unknown name gets the general refusal without
    // being echoed.
    for (const Shape& shape : shapes)
        if (shape.op == name)
            throw OmbrixError("Unknown or missing fields for " + name +
                              ". See ombrix-agent usage.");
    throw OmbrixError("Unsupported request operation.");
}

// ---- list ----

Value AgentRequestHub::list(const Value& frame, const agent_ipc::LocalPeer& peer,
                            const std::vector<TerminalView*>& listed) {
    std::int64_t offset = 0;
    if (const auto found = frame.find("offset"); found != frame.end()) {
        // A value that is not a number and a number that does not fit both end up as nullopt, so
        // the single test below covers them together with the range.
        const std::optional<std::int64_t> value =
            found->is_number() ? app_json::asInteger<std::int64_t>(*found) : std::nullopt;
        if (!value || *value < 0 || *value > maxOffset)
            throw OmbrixError("Invalid pane-list offset.");
        offset = *value;
    }
    // Null when the caller runs outside the panes; the list is still given, with "source_pane"
    // null.
    TerminalView* own = pane(peer);
    Value rows = Value::array();
    const auto total = static_cast<std::int64_t>(listed.size());
    // With 20 panes, offset 0 gives rows 0 to 15 and "next_offset" 16; offset 16 gives rows 16 to
    // 19 and null, since 32 is not below 20. An offset past the end gives no rows and null, not an
    // error.
    for (std::int64_t i = offset; i < total && i < offset + std::int64_t{pageSize}; ++i)
        rows.push_back(listRow(*listed[static_cast<std::size_t>(i)]));
    Value data = {{"panes", std::move(rows)},
                  {"source_pane", own ? Value(paneID(*own)) : Value()},
                  {"next_offset", offset + std::int64_t{pageSize} < total
                                      ? Value(offset + std::int64_t{pageSize})
                                      : Value()},
                  {"total_panes", total}};
    return data;
}

Value AgentRequestHub::listRow(TerminalView& view) {
    const std::shared_ptr<TerminalSession>& session = view.session();
    const bool workspace = session->workspace().has_value();
    const std::optional<ShellState> state = AgentPaneRecording::observation(view);
    const std::optional<Snapshot>& snapshot = view.snapshot();

    // Stays null, and is sent as null, unless the shell itself has reported a working directory.
    Value directory;
    if (state && state->shell && state->shell->cwd)
        directory = text::cleanedField(*state->shell->cwd, workspace ? 384 : 512);
    // Ready needs a positive report from the shell. A missing "prompt edited" or "exited" value
    // counts as false, so it does not hold readiness back, but a missing shell state does.
    const bool ready = state && state->shell && state->shell->ready &&
                       !(state->control && state->control->prompt_edited.value_or(false)) &&
                       !state->exited.value_or(false);
    // The current observation decides when it has control data; the view's snapshot is only the
    // fallback, and with neither the answer is false.
    bool agent = false;
    if (state && state->control)
        agent = state->control->agent;
    else if (snapshot && snapshot->control)
        agent = snapshot->control->agent;
    // A pane of an agent task goes by its task and role, as its tab does.
    const std::string title = view.agentTask ? view.agentTask->label()
                              : snapshot     ? snapshot->title
                                             : std::string("Terminal");
    // Depends on whether any client is enrolled, not on who is asking: a caller without a token
    // sees the host-approval value too. Workspace panes report human approval regardless of
    // enrolment.
    const char* execution = !workspace && trusted_.any() ? "request_requires_host_approval"
                                                         : "request_requires_human_approval";

    Value row = {
        {"pane", paneID(view)},
        {"event_session", recording_.eventSession(session->id())},
        {"title_untrusted", text::cleanedField(title, 128)},
        {"directory_untrusted", std::move(directory)},
        {"shell_ready", ready},
        {"input_agent_controlled", agent},
        {"execution", execution},
        {"ordinary_agent_operations", "observation_only"},
    };
    if (workspace) row["local_workspace"] = session->workspace()->name;
    return row;
}

// ---- status ----

std::optional<Value> AgentRequestHub::status(const std::string& id) const {
    const auto found = records_.find(id);
    if (found == records_.end()) return std::nullopt;
    const RequestRecord& record = found->second;
    Value data = {{"request_id", record.id}, {"state", record.state}, {"pane", record.pane}};
    // The position counts from 0 and appears only while the id is still in its pane's queue.
    if (const auto queue = queues_.find(record.paneSession); queue != queues_.end())
        for (std::size_t i = 0; i < queue->second.size(); ++i)
            if (queue->second[i] == id) data["queue_position"] = i;
    // update() replaces keys of the same name, so the error fields are written after it and win
    // over anything the approval fields bring.
    data.update(record.approvalFields());
    if (record.errorCode) data["error_code"] = *record.errorCode;
    if (record.errorMessage) data["error"] = *record.errorMessage;
    return data;
}

AgentRequestHub::Operation AgentRequestHub::statusOperation(Value frame) {
    const std::string id = string(frame, "request_id");
    if (!isValidRequestID(id)) throw OmbrixError("Invalid request_id.");
    std::optional<Value> data = status(id);
    if (!data)
        throw OmbrixError(
            "Unknown request_id for this Ombrix launch. Finished requests are kept for the most "
            "recent " +
            std::to_string(finishedLimit) + ".");
    // Only an unknown outcome is worth asking the workspace about. The generation is passed along
    // because the record may be replaced during the wait, and `found` is not used after it. The
    // reply keeps the "state" read before the wait, with the receipt added beside it.
    if (const RequestRecord* found = record(id); found && found->state == "outcome_unknown") {
        Task<bool> receipt = workspace_.checkReceipt(id, found->generation);
        if (co_await receipt) {
            (*data)["workspace_receipt"] = "dispatched";
            (*data)["completion_untrusted"] = true;
        }
    }
    co_return std::move(*data);
}

// ---- request ----

AgentRequestHub::Operation AgentRequestHub::requestOperation(
    Value frame, agent_ipc::LocalPeer peer, std::vector<TerminalView*> listed,
    std::optional<std::string>& remembered) {
    // The id is kept in two forms: `remembered` takes only a well-formed one, so an error reply
    // repeats no malformed text from here, while requestID passes on whatever string was sent.
    std::optional<std::string> requestID;
    if (const auto found = frame.find("request_id"); found != frame.end()) {
        if (!found->is_string()) throw OmbrixError("Invalid request_id.");
        requestID = found->get<std::string>();
        if (isValidRequestID(*requestID)) remembered = requestID;
    }
    std::optional<TrustedAgents::Client> client;
    if (const auto token = frame.find("trust_token"); token != frame.end()) {
        // A token that is present but not a string, or not recognised, ends the request instead of
        // quietly falling back to the flow for callers without one. Only an absent token leaves
        // `client` empty and goes on.
        if (token->is_string())
            client = trusted_.enrolled().authenticate(token->get_ref<const std::string&>());
        if (!client)
            throw RequestFailure(
                "Trusted agent token is invalid, revoked, or from a different Ombrix launch. No "
                "approval was granted.",
                remembered, "invalid_trust_token");
    }
    const std::string wanted = normalisedPane(string(frame, "pane"));
    TerminalView* target = nullptr;
    for (TerminalView* view : listed)
        if (paneID(*view) == wanted) target = view;
    if (!target) {
        // A value that begins with this launch's instance and a slash was well addressed but its
        // pane has gone; any other value cannot belong to this launch. The caller gets a different
        // message for each.
        if (wanted.starts_with(instance_ + "/"))
            throw OmbrixError("Pane " + wanted +
                              " is no longer open. Run list again and use a current pane value.");
        throw OmbrixError(
            "Pane identifier is from another Ombrix launch or was copied incorrectly. Run list "
            "again and use a current pane value.");
    }
    // The frame is a by-value parameter held in this coroutine, so the command text taken from it
    // stays valid while the flow is awaited.
    Task<Value> flow = commandRequest(string(frame, "command"), target, Origin{peer}, requestID,
                                      source(peer), client);
    co_return co_await flow;
}

// ---- replies ----

std::string AgentRequestHub::errorReply(std::exception_ptr failure,
                                        const std::optional<std::string>& remembered) {
    // Done for failed requests too, before the reply is built.
    recording_.recordLivePanes();
    std::string message;
    std::string code = "rejected";
    std::optional<std::string> requestID = remembered;
    Value approvalFields = Value::object();
    try {
        // Rethrown so that the handlers can sort it by type. They are tried in order, and those
        // that bring their own code stand before the plain Error handler, which leaves the code at
        // "rejected".
        std::rethrow_exception(failure);
    } catch (const CancellationError&) {
        message = "Request was cancelled before completion.";
        code = "cancelled";
    } catch (const RequestFailure& error) {
        message = error.message();
        code = error.code;
        // An id carried by the failure replaces the remembered one; without it the remembered id
        // stays.
        if (error.requestID) requestID = error.requestID;
        approvalFields = error.approvalFields;
    } catch (const QueueEnd& error) {
        message = error.message();
        // An end without an error code of its own reports its state as the code.
        code = error.errorCode.value_or(error.state);
    } catch (const Error& error) {
        message = error.message();
    } catch (const agent_ipc::AgentIPCError& error) {
        message = error.what();
    } catch (...) {
        // A library's own text never reaches the caller.
        message = "Ombrix could not handle the request.";
    }
    Value reply = {{"version", 1}, {"ok", false}, {"error", message}, {"error_code", code}};
    if (requestID) reply["request_id"] = *requestID;
    // Merged last, so an approval field with the same name as a key above replaces it.
    reply.update(approvalFields);
    try {
        // Writing can fail too, for instance on text that cannot be encoded. The caller of
        // handle() then gets an empty string, not an exception.
        return app_json::write(reply);
    } catch (const std::exception&) {
        return {};
    }
}

AgentRequestHub::Operation AgentRequestHub::decideOperation(
    Value frame, agent_ipc::LocalPeer peer, std::optional<std::string>& remembered) {
    AgentPermissionRequest request;
    // The operation's key check made these three strings.
    request.agent = frame.at("agent").get<std::string>();
    request.tool = frame.at("tool").get<std::string>();
    request.command = frame.at("command").get<std::string>();
    // Two agent names and one tool are supported. Anything else is an error reply, which leaves
    // the decision with the agent's own prompt.
    if ((request.agent != "claude-code" && request.agent != "codex") || request.tool != "Bash")
        throw OmbrixError("Unsupported agent or tool; the agent keeps its own prompt.");
    request.cwd = optionalString(frame, "cwd");
    request.reason = optionalString(frame, "reason");
    const std::optional<std::string> requestID = optionalString(frame, "request_id");
    // When the key is absent, canRemember keeps the default of AgentPermissionRequest; a value
    // that is not a boolean is refused, not read as false.
    if (const auto found = frame.find("can_remember"); found != frame.end()) {
        const std::optional<bool> value = app_json::asBool(*found);
        if (!value) throw OmbrixError("Invalid decide fields.");
        request.canRemember = *value;
    }
    // Unlike in "status", a malformed id is dropped and not refused: decide() is given
    // `remembered`, which then stays empty, and the decision goes on without an id.
    if (requestID && isValidRequestID(*requestID)) remembered = requestID;
    TerminalView* terminal = pane(peer);
    if (!terminal)
        throw OmbrixError(
            "The caller is not running inside an Ombrix pane; the agent keeps its own prompt.");
    // Tasks are made before they are awaited: g++ 12 destroys temporaries of an awaiting
    // full-expression twice.
    Task<Value> decision =
        decisions_.decide(std::move(request), terminal, Origin{peer}, remembered);
    co_return co_await decision;
}

}  // namespace ombrix::app
