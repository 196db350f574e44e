/*
 * Parses one hook document, picks a path by its event name and sends a request through the
 * caller's HookSend. Permission prompts go to decide(), which waits for a reply and turns it into
 * the hook's answer; session and turn events become reports whose replies are dropped. AGY
 * documents are recognised by their keys instead of an event name. No state is kept between calls,
 * and the two respond() functions catch whatever the helpers throw.
 */
#include "agent-ipc/hooks.h"

#include <utf8proc.h>

#include <cctype>
#include <exception>
#include <string>

#include <nlohmann/json.hpp>

#include "agent-ipc/local_socket.h"

namespace ombrix::agent_ipc {

namespace {

using nlohmann::json;

// Counted in bytes. A longer command ends the decision without a request, while a longer cwd is
// just left out.
constexpr std::size_t kTextLimit = 4096;
// Counted in grapheme clusters, so the cut text can take more than 300 bytes.
constexpr std::size_t kReasonCharacters = 300;

/// The string under `key`, or nothing when it is absent or of another JSON type.
const std::string* stringField(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return nullptr;
    // Points into the document itself, so the result must not outlive `object` or a change to it.
    return found->get_ptr<const std::string*>();
}

bool isPresentAndNotNull(const json& object, const char* key) {
    auto found = object.find(key);
    return found != object.end() && !found->is_null();
}

/// Parses a hook document; nothing for one that is too long, not JSON or not an object.
std::optional<json> parseDocument(std::string_view document, std::size_t limit) {
    if (document.size() > limit) return std::nullopt;
    // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
    // line tests.
    json parsed = json::parse(document.begin(), document.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

/// The first `count` grapheme clusters of valid UTF-8 `text`.
std::string leadingCharacters(const std::string& text, std::size_t count) {
    const auto* bytes = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    auto size = static_cast<utf8proc_ssize_t>(text.size());
    utf8proc_ssize_t offset = 0;
    utf8proc_int32_t previous = -1;
    utf8proc_int32_t state = 0;
    std::size_t clusters = 0;
    while (offset < size) {
        utf8proc_int32_t codepoint = 0;
        utf8proc_ssize_t length = utf8proc_iterate(bytes + offset, size - offset, &codepoint);
        // Invalid UTF-8 gives a negative length; stopping here keeps the valid text before it and
        // avoids an endless loop.
        if (length <= 0) break;
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, codepoint, &state)) {
            // The limit is tested only where a new cluster would start, so marks belonging to the
            // last one are kept. With count 1, "e", a combining acute accent and "x" stop at "x"
            // with offset 3: one byte for "e" and two for the accent.
            if (clusters == count) break;
            ++clusters;
        }
        previous = codepoint;
        offset += length;
    }
    return text.substr(0, static_cast<std::size_t>(offset));
}

void sendQuietly(const json& request, const std::string& path, double timeout,
                 const HookSend& send) {
    // dump() sits inside the try as well, so a serialization failure is dropped just like a failed
    // send.
    try {
        send(request.dump(), path, timeout);
    } catch (...) {
        // Reports are best effort: the app may be closed or have requests switched off.
    }
}

// Anything but "SessionStart" is reported as session_end, so callers must let through only the two
// session events.
void reportSession(const json& document, std::string_view agent, const std::string& event,
                   const std::string& path, const HookSend& send) {
    auto session = AgentActivityHook::sessionID(document);
    if (!session) return;
    json request = {{"version", 1},
                    {"op", "report"},
                    {"agent", agent},
                    {"event", event == "SessionStart" ? "session_start" : "session_end"},
                    {"session_id", *session}};
    sendQuietly(request, path, AgentHook::sessionTimeout, send);
}

std::string trimmedLowercase(const std::string& text) {
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos) return {};
    std::size_t end = text.find_last_not_of(" \t");
    std::string out = text.substr(begin, end - begin + 1);
    // The cast to unsigned char is needed because std::tolower is undefined for negative values,
    // which bytes of 0x80 and above have where char is signed.
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Expects an object and looks at key names only, not at the values. An empty object passes.
bool holdsOnlyCommandAndDescription(const json& toolInput) {
    for (const auto& [key, value] : toolInput.items()) {
        if (key != "command" && key != "description") return false;
    }
    return true;
}

// Returns nothing at every doubt, which leaves the prompt to the agent. The checks before the
// request make sure that the user can be shown the whole command.
std::optional<std::string> decide(const json& document, HookAgent agent, const std::string& path,
                                  const HookSend& send) {
    // A Grok document that came in through the Claude Code hook gets reports under Grok's name but
    // no decision.
    if (agent == HookAgent::ClaudeCode && AgentHook::isGrokPayload(document)) return std::nullopt;
    const std::string* tool = stringField(document, "tool_name");
    if (tool == nullptr || *tool != "Bash") return std::nullopt;
    auto input = document.find("tool_input");
    if (input == document.end() || !input->is_object()) return std::nullopt;
    const std::string* command = stringField(*input, "command");
    // An overlong command is refused, not shortened, since the user would otherwise decide on text
    // that differs from what runs.
    if (command == nullptr || command->size() > kTextLimit) return std::nullopt;
    if (!AgentHook::isDescribable(*input, agent)) return std::nullopt;

    json request = {{"version", 1},
                    {"op", "decide"},
                    {"agent", rawValue(agent)},
                    {"tool", "Bash"},
                    {"command", *command}};
    if (const std::string* cwd = stringField(document, "cwd"); cwd && cwd->size() <= kTextLimit) {
        request["cwd"] = *cwd;
    }
    if (const std::string* description = stringField(*input, "description")) {
        // The description is only explanatory, so it may be shortened, unlike the command.
        request["reason"] = leadingCharacters(*description, kReasonCharacters);
    }
    // Any further key, such as a time-out, withholds the flag, because the request does not carry
    // that key and the app could not know of it. For Codex the flag is always set here, as
    // isDescribable() has already required the same.
    if (holdsOnlyCommandAndDescription(*input)) request["can_remember"] = true;
    std::string payload = request.dump();
    if (payload.size() > LocalSocket::frameLimit) return std::nullopt;

    std::string replyBytes;
    try {
        replyBytes = send(payload, path, AgentHook::decisionTimeout);
    } catch (...) {
        return std::nullopt;
    }
    json reply = json::parse(replyBytes, nullptr, false);
    // Each level of the reply is checked for type before it is read, and only the exact words
    // "allow" and "deny" pass. Thus {"ok":true,"data":{"decision":"allow"}} gives an answer with
    // behavior "allow", while "ok":1 or "Allow" gives none.
    if (reply.is_discarded() || !reply.is_object()) return std::nullopt;
    auto ok = reply.find("ok");
    if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return std::nullopt;
    auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) return std::nullopt;
    const std::string* decision = stringField(*data, "decision");
    if (decision == nullptr || (*decision != "allow" && *decision != "deny")) return std::nullopt;

    json behaviour = {{"behavior", *decision}};
    if (*decision == "deny") behaviour["message"] = "Denied by the user in Ombrix.";
    json answer = {
        {"hookSpecificOutput", {{"decision", behaviour}, {"hookEventName", "PermissionRequest"}}}};
    // nlohmann::json keeps object keys sorted, and dump() without indent writes no spaces.
    return answer.dump();
}

}  // namespace

HookSend localSocketSend() {
    return [](const std::string& request, const std::string& path, double timeout) {
        return LocalSocket::request(request, path, timeout);
    };
}

std::optional<std::string> AgentActivityHook::activity(const json& document) {
    if (!document.is_object()) return std::nullopt;
    const std::string* event = stringField(document, "hook_event_name");
    if (event == nullptr) return std::nullopt;
    // One of these keys with a non-null value marks a sub-agent's document, whose turns must not
    // change the main agent's activity. A null value counts as absent.
    for (const char* key : {"subagentType", "subagent_type", "agent_id"}) {
        if (isPresentAndNotNull(document, key)) return std::nullopt;
    }
    if (*event == "UserPromptSubmit") return "working";
    if (*event == "Stop") return "done";
    if (*event == "StopFailure") return "error";
    if (*event == "StopCancelled" || *event == "Interrupt") return "idle";
    if (*event == "Notification") {
        const std::string* kind = stringField(document, "notification_type");
        // The camelCase key is read only when the other is absent or not a string. A different
        // string under "notification_type" therefore decides alone, even if "notificationType"
        // holds "permission_prompt".
        if (kind == nullptr) kind = stringField(document, "notificationType");
        if (kind != nullptr && (*kind == "permission_prompt" || *kind == "elicitation_dialog")) {
            return "waiting";
        }
    }
    return std::nullopt;
}

std::optional<std::string> AgentActivityHook::sessionID(const json& document) {
    if (!document.is_object()) return std::nullopt;
    const std::string* snake = stringField(document, "session_id");
    const std::string* camel = stringField(document, "sessionId");
    // Two ids that disagree give no session instead of a guess. A value that is not a string
    // counts as absent, so "session_id": 7 beside "sessionId": "x" gives "x".
    if (snake != nullptr && camel != nullptr) {
        if (*snake != *camel) return std::nullopt;
        return *snake;
    }
    if (snake != nullptr) return *snake;
    if (camel != nullptr) return *camel;
    return std::nullopt;
}

void AgentActivityHook::report(const json& document, std::string_view agent,
                               const std::string& path, const HookSend& send) {
    auto activity = AgentActivityHook::activity(document);
    if (!activity) return;
    auto session = sessionID(document);
    if (!session) return;
    json request = {{"version", 1},
                    {"op", "report"},
                    {"agent", agent},
                    {"event", *activity},
                    {"session_id", *session}};
    sendQuietly(request, path, reportTimeout, send);
}

bool AgentHook::isDescribable(const json& toolInput, HookAgent agent) {
    if (agent == HookAgent::ClaudeCode) return true;
    if (!toolInput.is_object() || !holdsOnlyCommandAndDescription(toolInput)) return false;
    const std::string* description = stringField(toolInput, "description");
    // A missing description becomes an empty string and passes. " Network-Access: host" is trimmed
    // and lowered to "network-access: host", so the function returns false.
    std::string lowered = description ? trimmedLowercase(*description) : std::string();
    return !lowered.starts_with("network-access") && !lowered.starts_with("network access");
}

bool AgentHook::isGrokPayload(const json& document) {
    // Only the presence of the three keys counts; their values may be of any type, even null.
    return document.is_object() && document.contains("hookEventName") &&
           document.contains("sessionId") && document.contains("workspaceRoot");
}

std::optional<std::string> AgentHook::respond(std::string_view document, HookAgent agent,
                                              const std::string& path,
                                              const HookSend& send) noexcept {
    // The function is noexcept, so an exception that got past this block would end the process.
    try {
        auto parsed = parseDocument(document, inputLimit);
        if (!parsed) return std::nullopt;
        const std::string* event = stringField(*parsed, "hook_event_name");
        if (event == nullptr) return std::nullopt;
        std::string_view name = rawValue(agent);
        // Changes the name for reports only; decide() receives the enum value and makes its own
        // Grok check.
        if (agent == HookAgent::ClaudeCode && isGrokPayload(*parsed)) name = "grok";
        if (*event == "PermissionRequest") return decide(*parsed, agent, path, send);
        if (*event == "SessionStart" || *event == "SessionEnd") {
            reportSession(*parsed, name, *event, path, send);
            return std::nullopt;
        }
        // Other event names need no filter here, since activity() returns nothing for those it
        // does not know and then no report is sent.
        AgentActivityHook::report(*parsed, name, path, send);
    } catch (...) {
        // A hook never fails outwards; the agent carries on with its own behaviour.
    }
    return std::nullopt;
}

void SessionHook::respond(std::string_view document, SessionHookAgent agent,
                          const std::string& path, const HookSend& send) noexcept {
    try {
        auto parsed = parseDocument(document, inputLimit);
        if (!parsed) return;
        std::string_view name = rawValue(agent);
        if (agent == SessionHookAgent::Agy) {
            const std::string* conversation = stringField(*parsed, "conversationId");
            if (conversation == nullptr) return;
            for (const char* key :
                 {"toolCall", "terminationReason", "invocationNum", "stepIdx", "executionNum"}) {
                // A document with one of these keys set is skipped. What remains is reported as
                // session_start, and this branch sends no other event.
                if (isPresentAndNotNull(*parsed, key)) return;
            }
            json request = {{"version", 1},
                            {"op", "report"},
                            {"agent", name},
                            {"event", "session_start"},
                            {"session_id", *conversation}};
            sendQuietly(request, path, sessionTimeout, send);
            // AGY documents end here and do not reach the event-name handling below.
            return;
        }
        const std::string* event = stringField(*parsed, "hook_event_name");
        if (event == nullptr) return;
        if (*event == "SessionStart" || *event == "SessionEnd") {
            reportSession(*parsed, name, *event, path, send);
            return;
        }
        AgentActivityHook::report(*parsed, name, path, send);
    } catch (...) {
        // A hook never fails outwards.
    }
}

}  // namespace ombrix::agent_ipc
