// The hub's check of the command of a permission decision.
#include "app/agent/AgentRequestHub.h"
#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "app/view/AgentCommandHost.h"

namespace ombrix::app {

void AgentRequestHub::validateDecisionCommand(std::string_view command) {
    // A decision's command is shown, never typed: tabs and line feeds may stay, a carriage
    // return (which could redraw the line over itself) may not.
    if (text::isBlank(command) || command.size() > AgentCommandHost::maxCommandBytes ||
        text::containsControl(command, text::lineFeedAndTab)) {
        throw OmbrixError(
            "Command must be at most 4096 bytes without control characters other than line "
            "breaks and tabs, or invisible formatting characters.");
    }
}

}  // namespace ombrix::app
