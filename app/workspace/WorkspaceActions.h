// The Shell menu's New Workspace, Attach Workspace and End Workspace: their forms, the picker
// over a host's workspaces, the daemon exchanges in the background, and the opening of a
// workspace window, reusing a live one and replacing detached ones.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/workspace/WorkspaceListing.h"
#include "app/workspace/WorkspaceMenuRules.h"

namespace ombrix::app {

class TerminalSession;
class UserDefaults;
class WorkspaceApplication;

/// Owned by the application and used on the main thread only. Each action makes its own
/// connections; every exchange runs on the global queue and comes back by one hop to the main
/// queue, where a result is dropped once these actions are gone, and a New or Attach result
/// also once the application began to quit. Two actions may run at once.
class WorkspaceActions {
public:
    /// The user default of the host of the last workspace opened; absent for this computer.
    static constexpr const char* lastWorkspaceHost = "lastWorkspaceHost";
    /// Largest reply of "list", "create" and "attach".
    static constexpr std::size_t replyLimit = 8'388'608;

    /// `defaults` holds the terminal preferences and `lastWorkspaceHost`; `helper` is the
    /// workspace program started as the local relay and checked as the daemon (default: the one
    /// beside this program). Both outlive the actions.
    WorkspaceActions(WorkspaceApplication& application, UserDefaults& defaults,
                     std::optional<std::string> helper = std::nullopt);
    ~WorkspaceActions();
    WorkspaceActions(const WorkspaceActions&) = delete;
    WorkspaceActions& operator=(const WorkspaceActions&) = delete;

    /// The New Workspace form ("workspace-new-form"), its checks, then `openWorkspace`.
    void newPersistentWorkspace();
    /// The Attach Workspace form ("workspace-attach-form"), the host's list, then the picker.
    void attachPersistentWorkspace();
    /// End's confirmation ("workspace-end-confirmation") for the key window's workspace, then
    /// "end" and the window closed; nothing without a workspace window in front.
    void endPersistentWorkspace();

    /// The picker ("workspace-picker-form") over `listings` of `host`.
    void chooseWorkspace(const std::vector<WorkspaceListing>& listings,
                         const std::optional<std::string>& host);
    /// Brings a live window of an attach's workspace forward and sends nothing; otherwise opens
    /// the workspace in the background and shows its window, closing the detached windows of
    /// the same workspace. Returns at once.
    void openWorkspace(WorkspaceOpenRequest request);

private:
    /// Runs `work` on the global queue, then `done` with its value or its error's sentence on
    /// the main queue while these actions exist.
    template <class Work, class Done>
    void inBackground(Work work, Done done);
    /// The result of an opening, back on the main thread.
    void finishOpening(const WorkspaceTarget& target, std::shared_ptr<TerminalSession> session);
    [[nodiscard]] TerminalPreferences preferences() const;

    WorkspaceApplication& application_;
    UserDefaults& defaults_;
    std::optional<std::string> helper_;
    /// What the background work and the forms hold weakly to find these actions again.
    std::shared_ptr<WorkspaceActions*> self_;
};

}  // namespace ombrix::app
