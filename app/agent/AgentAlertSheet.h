// The approval sheets of the permission prompt and of the new-pane request as widgets: an
// agent alert laid out from an `AgentAlertContent`.
#pragma once

#include "app/agent/AgentApprovalAlerts.h"

class QWidget;

namespace ombrix::app {

class AgentAlert;

/// Main thread only. A new alert on `parent` (its owner), not yet opened: the buttons in the
/// content's order, the last one the default button with the focus first and none with another
/// key; under the texts the command in a read-only, selectable monospaced view of 480 × 140
/// points, then the notes as wrapping labels. Texts are plain text.
[[nodiscard]] AgentAlert* makeAgentAlert(const AgentAlertContent& content, QWidget* parent);

}  // namespace ombrix::app
