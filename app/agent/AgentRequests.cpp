/*
 * Puts into words and event fields who asked for a command and where the asker runs, and holds the
 * inactive hub's refusals. Origin turns on one test, whether a local process is recorded; Source
 * turns on its kind and reads `pane` for Kind::Pane alone. The inactive hub reports each refusal
 * as an OmbrixError carrying one of two shared sentences.
 */
#include "app/agent/AgentRequests.h"

#include "app/bridge/OmbrixError.h"

namespace ombrix::app {

std::string AgentRequests::Origin::actor() const {
    if (!localProcess) return "desktop actions";
    return "local process " + std::to_string(localProcess->pid);
}

app_json::Value AgentRequests::Origin::fields() const {
    if (!localProcess) return {{"request_source", "siri_shortcuts"}};
    return {{"peer_uid", localProcess->uid}, {"peer_pid", localProcess->pid}};
}

std::string AgentRequests::Origin::explanation() const {
    if (!localProcess)
        return "Requested through desktop actions. Review the exact command and target; speech "
               "recognition may differ from what you intended. The directory is reported by the "
               "shell and is not verified. This command uses your shell's permissions. Reclaim "
               "returns input without stopping it.";
    return "Connection opened by OS process " + std::to_string(localProcess->pid) + ", user " +
           std::to_string(localProcess->uid) +
           ". Agent/product identity and shell-reported directory are not verified. This command "
           "uses your shell's permissions. Reclaim returns input without stopping it.";
}

std::optional<std::string> AgentRequests::Source::describe(std::uint64_t target) const {
    switch (kind) {
    case Kind::Pane:
        // With target 7, a source pane of 7 says the command runs here, while a source pane of 3
        // names both Terminal 3 and Terminal 7.
        if (pane == target)
            return "Requested by a program started in this pane. The command runs here, in "
                   "Terminal " +
                   std::to_string(target) + ".";
        return "Requested by a program started in another pane, Terminal " + std::to_string(pane) +
               ". The command runs in Terminal " + std::to_string(target) +
               ", not in the requesting pane.";
    case Kind::OutsidePanes: return "Requested by a program outside every Ombrix pane.";
    case Kind::Unspecified: break;
    }
    // Sits after the switch instead of under a default label, so a compiler that checks switches
    // can still report a Kind added without a case.
    return std::nullopt;
}

app_json::Value AgentRequests::Source::fields() const {
    switch (kind) {
    case Kind::Pane: return {{"source_pane_session_id", pane}};
    case Kind::OutsidePanes: return {{"source", "outside_panes"}};
    case Kind::Unspecified: break;
    }
    return app_json::Value::object();
}

void InactiveAgentRequests::setEnabled(bool on) {
    // Switching off is accepted silently, as this hub is never on.
    if (on) throw OmbrixError(unavailable);
}

void InactiveAgentRequests::resume(TerminalView&) {
    throw OmbrixError(noConversation);
}

std::pair<AgentRequests::TrustedClient, std::string> InactiveAgentRequests::enrollTrustedClient(
    const std::string&) {
    throw OmbrixError(unavailable);
}

Task<app_json::Value> InactiveAgentRequests::request(std::string, TerminalView&, Origin,
                                                     std::optional<std::string>, Source) {
    throw OmbrixError(unavailable);
    // Never reached, yet needed: it makes the function a coroutine, so the throw above goes
    // through the Task's promise instead of straight out of the call.
    co_return app_json::Value();
}

Task<bool> InactiveAgentRequests::checkWorkspaceReceipt(AgentRequestHistoryRow::Key) {
    co_return false;
}

}  // namespace ombrix::app
