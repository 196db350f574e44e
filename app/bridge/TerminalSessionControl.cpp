// The pane session's agent control operations: the lease, the one-use command authorization and
// the typing of an approved command, all answered by the engine.
#include "app/bridge/TerminalSession.h"

#include <string>

#include "app/bridge/OmbrixError.h"

namespace ombrix::app {
namespace {

/// The unsigned number under `key` of a reply's data.
std::uint64_t replyNumber(const Data& data, std::string_view key) {
    return app_json::member<std::uint64_t>(app_json::parse(data.view()), key);
}

}  // namespace

std::uint64_t TerminalSession::acquireControl(std::string_view actor) {
    return replyNumber(call("control_acquire", {{"actor", actor}}), "lease");
}

void TerminalSession::releaseControl(std::uint64_t lease) {
    (void)call("control_release", {{"lease", lease}});
}

void TerminalSession::reclaimControl() {
    (void)call("control_reclaim");
}

void TerminalSession::denyCommand(std::uint64_t lease) {
    (void)call("command_deny", {{"lease", lease}});
}

std::uint64_t TerminalSession::authorizeCommand(
    std::uint64_t lease, std::string_view command,
    const std::optional<std::string>& expectedDirectory) {
    app_json::Value members = {{"lease", lease}, {"command", command}};
    if (expectedDirectory) members["expected_cwd"] = *expectedDirectory;
    return replyNumber(call("command_authorize", std::move(members)), "authorization");
}

AgentDispatch TerminalSession::executeCommand(std::uint64_t lease, std::uint64_t authorization,
                                              std::string_view command) {
    const Data data =
        call("command_execute",
             {{"lease", lease}, {"authorization", authorization}, {"command", command}});
    const AgentDispatch receipt = AgentDispatch::decode(app_json::parse(data.view()));
    // Anything else would let the app believe a completion the engine never vouched for.
    if (!receipt.accepted || !receipt.completion_untrusted)
        throw OmbrixError("Invalid command dispatch receipt.");
    return receipt;
}

Data TerminalSession::controlAudit(std::uint64_t after) {
    return call("control_audit", {{"after", after}});
}

}  // namespace ombrix::app
