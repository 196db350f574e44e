// The hub's checks of what agents send: the command of a permission decision and caller-chosen
// request ids.
#include <algorithm>

#include "app/agent/AgentRequests.h"
#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "app/view/AgentCommandHost.h"

namespace ombrix::app {

void AgentRequests::validateDecisionCommand(std::string_view command) {
    // A decision's command is shown, never typed: tabs and line feeds may stay, a carriage
    // return (which could redraw the line over itself) may not.
    if (text::isBlank(command) || command.size() > AgentCommandHost::maxCommandBytes ||
        text::containsControl(command, text::lineFeedAndTab)) {
        throw OmbrixError(
            "Command must be at most 4096 bytes without control characters other than line "
            "breaks and tabs, or invisible formatting characters.");
    }
}

bool AgentRequests::isValidRequestID(std::string_view id) {
    if (id.empty() || id.size() > 64) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == ':' || c == '-';
    });
}

}  // namespace ombrix::app
