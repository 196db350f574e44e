// The commands a pane's shell integration reported, as the engine retains them, with their
// output composed into a text for display. Read-only: nothing here changes the pane or the engine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/app_json.h"

namespace ombrix::app {

class TerminalSession;

struct ObservedTaskCommand {
    /// The engine's id of the command within the pane's session; ids grow by one per command.
    std::uint64_t id = 0;
    /// The command line as the shell reported it; may be empty.
    std::string command;
    /// The working directory the shell reported for it.
    std::optional<std::string> cwd;
    /// When it ended, in wall-clock milliseconds since the Unix epoch; absent while it runs.
    std::optional<std::uint64_t> ended_ms;
    /// The exit status reported at its end.
    std::optional<std::int64_t> exit_code;
    /// The command never reported its own end.
    bool interrupted = false;

    /// One record of the engine's "command_history" reply; "id", "command" and "interrupted"
    /// are required, other keys ignored. Throws `DecodingError`.
    [[nodiscard]] static ObservedTaskCommand decode(const app_json::Value& value);

    /// The pane's retained commands, newest first: one "command_history" request after 0.
    /// Throws the session's errors and `DecodingError` for a reply of another form.
    [[nodiscard]] static std::vector<ObservedTaskCommand> history(TerminalSession& session);
    /// The commands of a "command_history" reply's data, newest first; one bad entry fails all.
    [[nodiscard]] static std::vector<ObservedTaskCommand> historyFromReply(std::string_view data);

    /// The command's retained output for display: one "command_output" request. Throws the
    /// session's errors ("unknown or evicted command" among them), `DecodingError`, and
    /// `OmbrixError` "The retained output could not be decoded." for output that is not
    /// standard Base64.
    [[nodiscard]] std::string output(TerminalSession& session) const;
    /// The display text of a "command_output" reply's data: the label, the reported directory,
    /// a blank line, the output cleaned, and a note when it was truncated.
    [[nodiscard]] std::string outputFromReply(std::string_view data) const;

    /// "<status> · <command>": the status "Interrupted", "Running", "Exit unknown" or "Exit N";
    /// the command cleaned and cut to 100 characters, or "Command <id>" when it is empty.
    [[nodiscard]] std::string label() const;

    friend bool operator==(const ObservedTaskCommand&, const ObservedTaskCommand&) = default;
};

}  // namespace ombrix::app
