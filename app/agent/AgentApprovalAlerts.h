// What the permission-prompt and new-pane approval sheets say: their texts, buttons and the
// parts below the text, free of widgets so that they are checked without a display. The sheet
// widget lays them out; the hub decides when they are shown.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/AgentPermissionRequest.h"

namespace ombrix::app {

/// One button of an approval sheet.
struct AgentAlertButton {
    std::string title;
    /// The button's object name; empty for none.
    std::string identifier;
    std::string accessibilityHelp;

    bool operator==(const AgentAlertButton&) const = default;
};

/// An approval sheet's content. The last button refuses: it is the default button (Return) and
/// has the keyboard focus first; no other button has a key equivalent.
struct AgentAlertContent {
    std::string message;
    std::string informative;
    std::vector<AgentAlertButton> buttons;
    /// Shown in full in a read-only, selectable, scrolling monospaced view of 480 × 140 points,
    /// labelled "Complete exact command".
    std::optional<std::string> command;
    /// Wrapping labels below the command, in order.
    std::vector<std::string> notes;
};

/// The name shown for an agent id: its entry in the agent-name table, else the id itself.
[[nodiscard]] std::string agentDisplayName(const std::string& agent);

/// The permission prompt's sheet for pane `pane` (engine session id): Allow Once, Always Allow
/// (named by `AgentApprovalWait::alwaysAllowIdentifier`), Deny. Always Allow is offered
/// only when `offerAlwaysAllow` and no `workspaceName` is given. The directory and the reason
/// are cut (512 and 300 characters) and cleaned of control and format characters.
[[nodiscard]] AgentAlertContent decisionAlert(const AgentPermissionRequest& request,
                                              std::uint64_t pane, bool offerAlwaysAllow,
                                              const std::optional<std::string>& workspaceName);

/// The sheet asking whether local process `pid` may open a new terminal window.
[[nodiscard]] AgentAlertContent newPaneAlert(std::int32_t pid);

}  // namespace ombrix::app
