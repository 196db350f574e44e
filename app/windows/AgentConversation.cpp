/*
 * Checks an agent's session id, builds the command that resumes the conversation and converts the
 * record to and from JSON. The id is validated only in resumeCommand(), not in decode(), so a
 * record that reads well may still yield no command.
 */
#include "app/windows/AgentConversation.h"

#include <algorithm>

namespace ombrix::app {

namespace {

constexpr std::size_t sessionIDLimit = 128;

bool isASCIIAlphanumeric(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

}  // namespace

bool AgentConversation::isValidAgentSessionID(std::string_view id) noexcept {
    return !id.empty() && id.size() <= sessionIDLimit && std::ranges::all_of(id, [](char c) {
        return isASCIIAlphanumeric(c) || c == '-' || c == '_' || c == '.';
    });
}

std::optional<std::string> AgentConversation::resumeCommand() const {
    // The character check alone would accept "-last", hence the second test. front() needs a
    // non-empty id, which the first test ensures.
    if (!isValidAgentSessionID(sessionID) || !isASCIIAlphanumeric(sessionID.front())) {
        return std::nullopt;
    }
    // The match is exact and case-sensitive: "codex" with id "a1" gives "codex resume a1", while
    // "Codex" gives nothing.
    const auto row = std::ranges::find(resumeCommands, std::string_view(agent),
                                       &std::pair<std::string_view, std::string_view>::first);
    if (row == resumeCommands.end()) return std::nullopt;
    std::string command(row->second);
    command += ' ';
    command += sessionID;
    return command;
}

app_json::Value AgentConversation::json() const {
    app_json::Value value = app_json::Value::object();
    value["agent"] = agent;
    value["sessionID"] = sessionID;
    value["reported"] = reported;
    return value;
}

AgentConversation AgentConversation::decode(const app_json::Value& value) {
    AgentConversation conversation;
    conversation.agent = app_json::member<std::string>(value, "agent");
    conversation.sessionID = app_json::member<std::string>(value, "sessionID");
    conversation.reported = app_json::member<double>(value, "reported");
    return conversation;
}

}  // namespace ombrix::app
