/*
 * Supplies the pane with a narrow adapter over the application instead of the application itself.
 * The factory keeps only a weak pointer, and each pane it builds gets its own adapter, reached
 * through a function that checks that pointer on every call. Actions that need a terminal, such as
 * reading the pane to start from or launching an agent in a new window, pick it with the same
 * focused-then-first rule.
 */
#include "app/shell/AgentsPaneHost.h"

#include <QDesktopServices>
#include <QPointer>
#include <QUrl>

#include "app/agent/AgentsPane.h"
#include "app/bridge/OmbrixError.h"
#include "app/shell/AgentShell.h"
#include "app/shell/AgentTasks.h"
#include "app/shell/OmbrixApplication.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {

namespace {

/// The terminal an agent action starts from in `window`: its focused one, else the first pane of
/// its selected tab.
TerminalView* agentTerminal(const TerminalWindow& window) {
    // A window can have a selected tab without a focused terminal, so focus is tried first. No
    // selected tab, or a tab without panes, gives null, which callers must handle.
    if (TerminalView* focused = window.focusedTerminal()) return focused;
    const std::optional<std::size_t> selected = window.selectedTab();
    if (!selected) return nullptr;
    const std::vector<TerminalPane*> panes = window.panes(window.tabs()[*selected].split);
    return panes.empty() ? nullptr : &panes.front()->terminal();
}

// Holds a plain reference, so it must not be called once the application is gone; the factory
// below guards this with its weak pointer.
class PaneApplication final : public AgentIntegrationsApplication {
public:
    explicit PaneApplication(OmbrixApplication& app) : app_(app) {}

    AgentRequests& agentRequests() override { return app_.agentRequests(); }
    void setAgentRequests(bool on) override { app_.agentShell().setAgentRequests(on); }

    std::optional<PaneOrigin> intentPane() override {
        const TerminalWindow* window = app_.intentWindow();
        const TerminalView* terminal = window ? agentTerminal(*window) : nullptr;
        if (!terminal) return std::nullopt;
        return PaneOrigin{terminal->startingDirectory(), terminal->profileID()};
    }

    // The new window is created first and its terminal then looked up by the same rule as for an
    // existing window. Without one, the launch is never attempted and the caller gets the
    // exception.
    void openAgentWindow(const std::string& path, std::optional<std::string> directory,
                         std::optional<UUID> profile) override {
        TerminalWindow& window =
            app_.createTerminalWindow(std::move(directory), false, std::move(profile));
        TerminalView* terminal = agentTerminal(window);
        if (!terminal) throw OmbrixError(AgentIntegrations::terminalUnavailable);
        app_.agentShell().launchAgentCLI(path, *terminal);
    }

    void startAgentTask(const std::string& id) override { app_.agentTasks().startAgentTask(id); }

private:
    OmbrixApplication& app_;
};

}  // namespace

std::shared_ptr<AgentIntegrationsApplication> agentsPaneApplication(OmbrixApplication& app) {
    return std::make_shared<PaneApplication>(app);
}

AgentsPaneFactory agentsPaneFactory(OmbrixApplication& app) {
    QPointer<OmbrixApplication> weak(&app);
    return [weak](UserDefaults& defaults, QWidget* parent) -> QWidget* {
        // The adapter stands for the application only while the application lives.
        std::shared_ptr<AgentIntegrationsApplication> adapter =
            weak ? agentsPaneApplication(*weak) : nullptr;
        AgentIntegrations::Services services;
        // The lambda shares ownership of the adapter, so the raw pointer it returns stays valid
        // while the pane holds this function. It tests `weak` again because the application may go
        // away after the pane was built.
        services.application = [weak, adapter]() -> AgentIntegrationsApplication* {
            return weak ? adapter.get() : nullptr;
        };
        // When no companion is found, the field keeps its default.
        if (const std::optional<std::string> companion = AgentCLI::bundledCompanion())
            services.companion = *companion;
        services.openURL = [](const std::string& url) {
            QDesktopServices::openUrl(QUrl(QString::fromStdString(url)));
        };
        return new AgentsPane(defaults, std::move(services), parent);
    };
}

}  // namespace ombrix::app
