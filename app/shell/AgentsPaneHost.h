// The Agents settings pane as the application builds it: the pane's view of the application
// object (held weakly, so a pane that outlives it reads as on its own), the companion beside the
// app's executable and the desktop's handler for install pages.
#pragma once

#include <memory>

#include "app/agent/AgentIntegrations.h"
#include "app/settings/SettingsServices.h"

namespace ombrix::app {

class OmbrixApplication;

/// The application as the pane reaches it; `app` must outlive the result. Main thread only.
[[nodiscard]] std::shared_ptr<AgentIntegrationsApplication> agentsPaneApplication(
    OmbrixApplication& app);

/// The factory the Settings window's Agents tab builds its pane with. Main thread only.
[[nodiscard]] AgentsPaneFactory agentsPaneFactory(OmbrixApplication& app);

}  // namespace ombrix::app
