// The road of one agent command request: validation, admission, its turn, the durable log
// entry, the approval and dispatch, and the conclusion of every failure.
#include "app/agent/AgentRequestHub.h"
#include "app/bridge/OmbrixError.h"

namespace ombrix::app {

Task<app_json::Value> AgentRequestHub::request(std::string, TerminalView&, Origin,
                                               std::optional<std::string>, Source) {
    throw OmbrixError("This Ombrix build cannot run agent commands yet.");
    co_return app_json::Value();
}

}  // namespace ombrix::app
