/*
 * Turns what the workspace forms hold into display texts and into a `WorkspaceOpenRequest`, which
 * `openFrame` then writes as JSON. Two paths build that request: `checkNew` for a creation, which
 * refuses bad entries, and `pick` for attaching to a listed row. A missing host stands for this
 * computer throughout, and no state is kept between calls.
 */
#include "app/workspace/WorkspaceMenuRules.h"

#include <algorithm>
#include <utility>

#include "app/bridge/OmbrixError.h"
#include "app/workspace/WorkspaceTargetRules.h"

namespace ombrix::app {

std::optional<std::string> WorkspaceMenuRules::host(std::string_view text) {
    if (text.empty()) return std::nullopt;
    return std::string(text);
}

WorkspaceOpenRequest WorkspaceMenuRules::checkNew(const NewWorkspaceEntry& entry,
                                                  TerminalPreferences preferences) {
    WorkspaceOpenRequest request;
    // Set before the checks because the approvals check reads the converted host; an entry that
    // fails throws and the request is dropped.
    request.target = {host(entry.host), entry.name};
    if (!WorkspaceTargetRules::validName(entry.name)) throw OmbrixError(invalidName);
    // "/srv" passes and "srv" throws, while "" skips the check and leaves `directory` unset, so
    // `openFrame` sends no "cwd".
    if (!entry.directory.empty() && !entry.directory.starts_with('/')) {
        throw OmbrixError(relativeDirectory);
    }
    if (request.target.host && entry.approvals) throw OmbrixError(remoteApprovals);
    request.create = true;
    if (!entry.directory.empty()) request.directory = entry.directory;
    request.allowRequests = entry.approvals;
    request.preferences = std::move(preferences);
    return request;
}

bool WorkspaceMenuRules::needsApprovals(const WorkspaceOpenRequest& request) {
    // The instance alone is enough: attaching to a workspace that has one gives true even with the
    // checkbox off.
    return request.allowRequests || request.instance.has_value();
}

app_json::Value WorkspaceMenuRules::openFrame(const WorkspaceOpenRequest& request) {
    app_json::Value frame{{"op", request.create ? "create" : "attach"},
                          {"name", request.target.name}};
    // An attachment ends here with two keys, as in op "attach" and name "demo"; the settings below
    // apply to a creation only.
    if (!request.create) return frame;
    if (request.directory) frame["cwd"] = *request.directory;
    if (request.target.isLocal() && !request.preferences.shell.empty()) {
        frame["shell"] = request.preferences.shell;
    }
    frame["scrollback"] = request.preferences.scrollback;
    return frame;
}

std::string WorkspaceMenuRules::pickerTitle(const std::optional<std::string>& host) {
    return host ? "Workspaces on " + *host : "Workspaces on This Computer";
}

std::string WorkspaceMenuRules::pickerItem(const WorkspaceListing& listing,
                                           const std::optional<std::string>& host) {
    std::string title = listing.name;
    // Attached wins when both flags are set, so a row never carries both suffixes.
    if (listing.attached) {
        title += " (attached)";
    } else if (listing.exited) {
        title += " (exited)";
    }
    if (!host && listing.approval_instance) title += " · local approvals";
    return title;
}

bool WorkspaceMenuRules::pickerOffersApprovals(const std::vector<WorkspaceListing>& listings,
                                               const std::optional<std::string>& host) {
    return !host && std::ranges::any_of(listings, [](const WorkspaceListing& listing) {
        return listing.approval_instance.has_value();
    });
}

WorkspaceOpenRequest WorkspaceMenuRules::pick(const WorkspaceListing& listing,
                                              const std::optional<std::string>& host,
                                              bool approvals, TerminalPreferences preferences) {
    WorkspaceOpenRequest request;
    request.target = {host, listing.name};
    // With a host the instance stays unset, so the next check refuses approvals for a remote row
    // even if its listing has one.
    if (!host) request.instance = listing.approval_instance;
    if (approvals && !request.instance) throw OmbrixError(noApprovalInstance);
    request.allowRequests = approvals;
    request.preferences = std::move(preferences);
    return request;
}

std::string WorkspaceMenuRules::endTitle(const WorkspaceTarget& target) {
    if (target.isLocal()) return "End " + target.name + "?";
    return "End " + target.name + " @ " + *target.host + "?";
}

}  // namespace ombrix::app
