// What the Shell menu's workspace forms decide without a display: the New Workspace checks and
// their messages, the picker's texts and choice, End's confirmation title, and the request that
// creates or attaches a workspace. Pure functions, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/app_json.h"
#include "app/bridge/WorkspaceTarget.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/workspace/WorkspaceListing.h"

namespace ombrix::app {

/// One opening of a workspace, built on the main thread and carried to the background.
struct WorkspaceOpenRequest {
    WorkspaceTarget target;
    /// Create the workspace, else attach to it.
    bool create = false;
    /// The starting directory of a new workspace: absolute, never empty.
    std::optional<std::string> directory;
    /// The approval instance of a listed workspace on this computer.
    std::optional<std::string> instance;
    /// Whether agent requests may be reviewed while attached.
    bool allowRequests = false;
    /// The terminal preferences as they were when the request was made.
    TerminalPreferences preferences;
};

/// What the New Workspace form holds when "Create" is chosen.
struct NewWorkspaceEntry {
    std::string host;
    std::string name;
    std::string directory;
    bool approvals = false;
};

struct WorkspaceMenuRules {
    static constexpr const char* invalidName =
        "Use 1–64 letters, digits, dots, hyphens, or underscores, starting with a letter or "
        "digit.";
    static constexpr const char* relativeDirectory =
        "The starting directory must be an absolute path on the workspace host.";
    static constexpr const char* remoteApprovals =
        "Workspace approvals are available only on this computer. Clear the approval checkbox "
        "for SSH.";
    static constexpr const char* noApprovalInstance =
        "Create a new workspace with local approvals enabled to receive requests.";
    static constexpr const char* helperWithoutApprovals =
        "The running helper predates local approvals. You can still attach to existing "
        "workspaces. Finish and end those workspaces before restarting your computer to load "
        "the new helper.";
    /// The picker's note when some workspace on this computer takes approvals.
    static constexpr const char* approvalsNote =
        "Only workspaces marked “local approvals” can receive requests. Select the checkbox for "
        "each new attachment. Showing an already attached window keeps its current setting.";

    /// A host field's text as a host: nothing when empty. Neither trimmed nor checked; a bad
    /// host fails later with the ssh host message.
    [[nodiscard]] static std::optional<std::string> host(std::string_view text);

    /// The request of a filled New Workspace form, checking the name, then the directory, then
    /// approvals with a host; throws `OmbrixError` with the first failure's message.
    [[nodiscard]] static WorkspaceOpenRequest checkNew(const NewWorkspaceEntry& entry,
                                                       TerminalPreferences preferences);

    /// Whether the opening goes through the approval channel client.
    [[nodiscard]] static bool needsApprovals(const WorkspaceOpenRequest& request);

    /// The first frame of a plain opening: "op" "create" or "attach" and "name"; a creation
    /// adds "cwd" with a directory, "shell" on this computer when that setting is not empty,
    /// and "scrollback" always.
    [[nodiscard]] static app_json::Value openFrame(const WorkspaceOpenRequest& request);

    /// "Workspaces on This Computer", or "Workspaces on " and the host.
    [[nodiscard]] static std::string pickerTitle(const std::optional<std::string>& host);
    /// The name, then " (attached)" or else " (exited)", then " · local approvals" on this
    /// computer for a workspace with an approval instance.
    [[nodiscard]] static std::string pickerItem(const WorkspaceListing& listing,
                                                const std::optional<std::string>& host);
    /// Whether the picker shows the approval checkbox and its note: on this computer, when some
    /// listing has an approval instance.
    [[nodiscard]] static bool pickerOffersApprovals(const std::vector<WorkspaceListing>& listings,
                                                    const std::optional<std::string>& host);
    /// The attach request for the chosen listing; throws `OmbrixError` with `noApprovalInstance`
    /// when the checkbox is on for a workspace without an approval instance. A remote listing
    /// never carries its instance.
    [[nodiscard]] static WorkspaceOpenRequest pick(const WorkspaceListing& listing,
                                                   const std::optional<std::string>& host,
                                                   bool approvals, TerminalPreferences preferences);

    /// "End name?" on this computer, "End name @ host?" on a remote one.
    [[nodiscard]] static std::string endTitle(const WorkspaceTarget& target);
};

}  // namespace ombrix::app
