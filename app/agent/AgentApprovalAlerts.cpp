/*
 * Composes the wording of the approval sheets as plain data, with no widget or shared state
 * involved. The permission prompt is built from the agent's request, whose directory and reason
 * are shortened and cleaned before they are placed in the text. The new-pane question is fixed
 * apart from the process number. Button order carries meaning: the refusing button must come last,
 * because the sheet makes that one the default.
 */
#include "app/agent/AgentApprovalAlerts.h"

#include <string_view>

#include "app/agent/AgentApprovalWait.h"
#include "app/base/text.h"
#include "app/view/AgentNames.h"

namespace ombrix::app {

namespace {

/// The most characters of the reported directory and of the reason that are shown.
constexpr std::size_t shownDirectoryCharacters = 512;
constexpr std::size_t shownReasonCharacters = 300;

/// An untrusted text made fit to show: its first `characters` characters, cleaned.
std::string shown(std::string_view untrusted, std::size_t characters) {
    // Cuts first and cleans second, so the cleaning handles a bounded text. Characters removed by
    // it have already counted towards the limit, and the result can be shorter than the limit.
    return text::displayText(text::prefixCharacters(untrusted, characters));
}

}  // namespace

std::string agentDisplayName(const std::string& agent) {
    const auto& names = agentNames();
    const auto found = names.find(agent);
    return found == names.end() ? agent : found->second;
}

AgentAlertContent decisionAlert(const AgentPermissionRequest& request, std::uint64_t pane,
                                bool offerAlwaysAllow,
                                const std::optional<std::string>& workspaceName) {
    const std::string name = agentDisplayName(request.agent);
    // A workspace name overrides the caller's offer, and this one flag controls both the button
    // and its explanatory note, so they appear together.
    const bool alwaysAllow = offerAlwaysAllow && !workspaceName;

    AgentAlertContent alert;
    alert.message = "Allow " + name + " to run this " + request.tool + " command?";
    alert.informative = workspaceName ? "Local workspace " + *workspaceName + " on this computer"
                                      : "Terminal " + std::to_string(pane);
    // A missing directory is stated as "unknown", whereas a missing reason leaves its line out.
    alert.informative += "\nDirectory reported by " + name + ": " +
                         (request.cwd ? shown(*request.cwd, shownDirectoryCharacters) : "unknown");
    if (request.reason)
        alert.informative +=
            "\nReason given by " + name + ": " + shown(*request.reason, shownReasonCharacters);

    alert.buttons.push_back({"Allow Once", "",
                             "Answer " + name + "'s permission prompt with allow, once. " + name +
                                 " runs the command itself."});
    // The only button here with an identifier, which distinguishes it from the plain "Allow Once".
    if (alwaysAllow)
        alert.buttons.push_back({"Always Allow", AgentApprovalWait::alwaysAllowIdentifier,
                                 "Allow this exact command from " + name +
                                     " in the displayed directory on future requests."});
    alert.buttons.push_back({"Deny", "", "Answer " + name + "'s permission prompt with deny."});

    // Passed on whole, unlike the directory and the reason, because the answer applies to this
    // exact command.
    alert.command = request.command;
    alert.notes.push_back(name + " asked from a process running in this terminal. " + name +
                          " runs the command itself, under its own sandbox and permission "
                          "settings; Ombrix only returns your answer and sends no input. The "
                          "agent's identity, directory and reason are not verified.");
    if (alwaysAllow)
        alert.notes.push_back("Always Allow saves this exact command for " + name +
                              " in the displayed directory. Clear saved approvals in Settings → "
                              "Agents.");
    return alert;
}

// Sets neither command nor notes, so makeAgentAlert adds no accessory view.
AgentAlertContent newPaneAlert(std::int32_t pid) {
    AgentAlertContent alert;
    alert.message = "Open a terminal for a local request?";
    alert.informative = "Local process " + std::to_string(pid) +
                        " asked to open a new Ombrix window with your default shell and starting "
                        "folder. The shell runs its usual startup. Any command request needs its "
                        "own approval.";
    alert.buttons = {{"Open Terminal", "", ""}, {"Deny", "", ""}};
    return alert;
}

}  // namespace ombrix::app
