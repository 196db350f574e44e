#include "app/agent/AgentRequests.h"

#include "app/bridge/OmbrixError.h"

namespace ombrix::app {

void InactiveAgentRequests::setEnabled(bool on) {
    if (on) throw OmbrixError(unavailable);
}

void InactiveAgentRequests::resume(TerminalView&) {
    throw OmbrixError(noConversation);
}

Task<app_json::Value> InactiveAgentRequests::request(std::string, TerminalView&, Origin,
                                                     std::optional<std::string>, Source) {
    throw OmbrixError(unavailable);
    co_return app_json::Value();
}

TrustedAgents::Enrolled InactiveAgentRequests::enrollTrustedClient(std::string_view) {
    throw OmbrixError(unavailable);
}

}  // namespace ombrix::app
