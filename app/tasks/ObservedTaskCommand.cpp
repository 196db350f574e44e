/*
 * Turns the engine's JSON replies about shell commands into records and display texts. The two
 * functions that take a session only send the request and hand the reply's data to a `FromReply`
 * twin, which does the work and needs no session. The label computed from a record's fields is
 * also the first line of its output text. Texts reported by the shell pass through the Git
 * runner's cleaner before they are shown.
 */
#include "app/tasks/ObservedTaskCommand.h"

#include <ranges>

#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/tasks/AgentTaskGit.h"
#include "engine/common/base64.h"
#include "engine/common/utf8.h"

namespace ombrix::app {

namespace {

constexpr std::size_t labelCharacters = 100;

}  // namespace

// `member` is used for required keys and `optionalMember` for those that may be absent, so a
// command still running decodes with no end time and no exit code.
ObservedTaskCommand ObservedTaskCommand::decode(const app_json::Value& value) {
    ObservedTaskCommand command;
    command.id = app_json::member<std::uint64_t>(value, "id");
    command.command = app_json::member<std::string>(value, "command");
    command.cwd = app_json::optionalMember<std::string>(value, "cwd");
    command.ended_ms = app_json::optionalMember<std::uint64_t>(value, "ended_ms");
    command.exit_code = app_json::optionalMember<std::int64_t>(value, "exit_code");
    command.interrupted = app_json::member<bool>(value, "interrupted");
    return command;
}

std::vector<ObservedTaskCommand> ObservedTaskCommand::history(TerminalSession& session) {
    // After 0: every command the engine still holds.
    return historyFromReply(session.commandHistory(0).view());
}

// Reversing the engine's order puts the newest command at index 0, the position that the review's
// selection rule falls back to.
std::vector<ObservedTaskCommand> ObservedTaskCommand::historyFromReply(std::string_view data) {
    const app_json::Value reply = app_json::parse(data);
    const auto entries = app_json::member<std::vector<app_json::Value>>(reply, "commands");
    std::vector<ObservedTaskCommand> commands;
    commands.reserve(entries.size());
    // The engine lists the oldest first.
    for (const app_json::Value& entry : entries | std::views::reverse) {
        commands.push_back(decode(entry));
    }
    return commands;
}

std::string ObservedTaskCommand::output(TerminalSession& session) const {
    return outputFromReply(session.commandOutput(id).view());
}

std::string ObservedTaskCommand::outputFromReply(std::string_view data) const {
    const app_json::Value reply = app_json::parse(data);
    const auto encoded = app_json::member<std::string>(reply, "output_base64");
    const bool truncated = app_json::member<bool>(reply, "truncated");
    // Padding is demanded, so Base64 text that lacks its final "=" signs counts as undecodable and
    // throws below.
    const std::optional<std::string> bytes =
        base64::decode_to_string(encoded, base64::Padding::Required);
    if (!bytes) throw OmbrixError("The retained output could not be decoded.");

    std::string text = label();
    if (cwd) text += "\nReported directory  " + AgentTaskGit::display(*cwd);
    text += "\n\n";
    // Command output can be any bytes, so invalid UTF-8 is replaced before the cleaner looks for
    // sequences and control characters.
    text += AgentTaskGit::display(utf8::replacing_invalid(*bytes));
    if (truncated) text += "\n\n[Output was truncated.]";
    return text;
}

std::string ObservedTaskCommand::label() const {
    std::string status;
    // The order decides: an interrupted command says so even if a code or an end time is present.
    // Without a code, an end time gives "Exit unknown" and no end time gives "Running"; a code of
    // 0 gives "Exit 0".
    if (interrupted) {
        status = "Interrupted";
    } else if (!exit_code) {
        status = ended_ms ? "Exit unknown" : "Running";
    } else {
        status = "Exit " + std::to_string(*exit_code);
    }
    // Cleaning precedes the cut, so escape sequences take none of the 100 characters and are not
    // split. The prefix is copied into a string before the cleaner's temporary result is
    // destroyed.
    const std::string shown =
        command.empty()
            ? "Command " + std::to_string(id)
            : std::string(text::prefixCharacters(AgentTaskGit::display(command), labelCharacters));
    return status + " \u00B7 " + shown;
}

}  // namespace ombrix::app
