/*
 * Builds the pane's snapshot from three sources: the executables and settings files on disk, the
 * request hub behind the application object, and the user defaults. `show` subscribes to
 * notifications and loads everything; after that each notification re-reads only its own part.
 * Actions on the hub or the settings files don't patch the snapshot but re-read it when they
 * finish, so it shows what really happened even after an error. Errors caught here become text in
 * `message_` or `quickStartMessage_`, and `changed` tells the pane to redraw. Version probes
 * finish later, and reach the object only through a weak pointer.
 */
#include "app/agent/AgentIntegrations.h"

#include <exception>
#include <memory>
#include <utility>

#include "agent-ipc/agent_mcp_settings.h"
#include "agent-ipc/paths.h"
#include "app/agent/SavedAgentApprovals.h"
#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "app/support/UserDefaults.h"
#include "app/view/DefaultTerminal.h"

namespace ombrix::app {

namespace {

/// The settings file an agent's state is read from; none for an agent with neither kind.
std::optional<std::string> settingsPath(const AgentCLI& cli) {
    // Hooks win over MCP: an agent with both kinds is represented by its hook settings file alone.
    if (cli.hooks) return agent_ipc::defaultSettingsPath(*cli.hooks).string();
    if (cli.mcp) return agent_ipc::defaultPath(*cli.mcp).string();
    return std::nullopt;
}

// Both parameters are taken by value because the coroutine is started and left to run: its frame
// must own them after the caller's references have gone.
Task<void> deliverVersion(std::string path, std::function<void(std::optional<std::string>)> done) {
    std::optional<std::string> version;
    try {
        version = co_await AgentCLI::version(path, AgentIntegrations::probeTimeout);
    } catch (...) {
        // The probe reports no errors of its own; a cancelled one simply found nothing.
    }
    // Called outside the `try`, so an error thrown by `done` isn't swallowed as a failed probe. A
    // probe that failed still reports, with no version.
    done(std::move(version));
}

}  // namespace

// `clipboard_` is built from the moved-in `services_`, so `services_` has to stay declared before
// it in the class. `self_` holds a pointer to this object, not the object itself: its only job is
// to expire together with it.
AgentIntegrations::AgentIntegrations(UserDefaults& defaults, Services services)
    : defaults_(defaults),
      services_(std::move(services)),
      clipboard_(services_.clipboardSchedule),
      self_(std::make_shared<AgentIntegrations*>(this)) {
    if (!services_.probe) {
        services_.probe = [](const std::string& path,
                             std::function<void(std::optional<std::string>)> done) {
            deliverVersion(path, std::move(done)).start();
        };
    }
}

AgentIntegrationsApplication* AgentIntegrations::application() const {
    return services_.application ? services_.application() : nullptr;
}

// `onChange` runs synchronously, so state must be complete before this is called.
void AgentIntegrations::changed() {
    if (onChange) onChange();
}

AgentIntegrations::Row AgentIntegrations::row(const AgentCLI& cli) const {
    const auto found = rows_.find(cli.id);
    return found == rows_.end() ? Row{} : found->second;
}

void AgentIntegrations::show() {
    // Showing the pane again must not subscribe a second time, or each notification would be
    // handled twice.
    if (observations_.empty()) {
        NotificationCenter& center = NotificationCenter::defaultCenter();
        observations_.push_back(
            center.addObserver(AgentCLI::agentRequestsChanged, [this] { refresh(); }));
        observations_.push_back(
            center.addObserver(AgentCLI::agentConversationReported, [this] { refreshReports(); }));
        observations_.push_back(
            center.addObserver(SavedAgentApprovals::changed, [this] { refreshSavedApprovals(); }));
    }
    // A default that was never written counts as off.
    requestsAtLaunch_ = defaults_.boolean(launchKey).value_or(false);
    refresh();
    refreshTrustedClients();
    refreshSavedApprovals();
}

// Each row is built from empty, so whatever isn't found this time disappears, such as the path of
// an uninstalled executable. The version is the exception: only a probe can supply it, so it is
// carried over from the previous row.
void AgentIntegrations::refresh() {
    AgentIntegrationsApplication* app = application();
    // Without an application there is no hub, and requests count as off.
    requestsOn_ = app && app->agentRequests().enabled();
    const std::vector<std::string> search = AgentCLI::searchPath(
        DefaultTerminal::processEnvironment(), agent_ipc::paths::homeDirectory());
    // Taken once, so the last reports of all rows are measured against the same moment.
    const auto now = std::chrono::system_clock::now();
    for (const AgentCLI& cli : AgentCLI::all()) {
        const auto previous = rows_.find(cli.id);
        Row next;
        next.path = AgentCLI::locate(cli.executable, search);
        if (previous != rows_.end()) next.version = previous->second.version;
        if (cli.hooks || cli.mcp) {
            next.hooksPath = settingsPath(cli);
            if (services_.companion) {
                try {
                    next.hooks = cli.installer(*services_.companion).state();
                } catch (const std::exception&) {
                    // Shown as an unreadable settings file; Install stays available to repair it.
                }
            }
        } else if (previous != rows_.end()) {
            next.hooks = previous->second.hooks;
            next.hooksPath = previous->second.hooksPath;
        }
        if (app) next.lastReport = app->agentRequests().lastReport(cli.id, now);
        const bool known = next.version.has_value();
        // The row is stored before the probe starts. `startProbe`'s callback looks the row up by
        // id and drops the version when there is none, which would happen to a probe that answers
        // at once.
        rows_[cli.id] = next;
        // A probe needs an executable, no known version, and a path not probed before. Paths stay
        // in `probing_`, so repeated refreshes don't launch the same executable again.
        if (next.path && !known && !probing_.contains(*next.path)) startProbe(cli.id, *next.path);
    }
    changed();
}

void AgentIntegrations::startProbe(const std::string& id, const std::string& path) {
    probing_.insert(path);
    // The callback holds a weak pointer because the pane may be closed while the executable is
    // still running.
    std::weak_ptr<AgentIntegrations*> self = self_;
    services_.probe(path, [self, id](std::optional<std::string> version) {
        const std::shared_ptr<AgentIntegrations*> alive = self.lock();
        if (!alive) return;
        AgentIntegrations& pane = **alive;
        const auto found = pane.rows_.find(id);
        if (found == pane.rows_.end()) return;
        found->second.version = std::move(version);
        pane.changed();
    });
}

void AgentIntegrations::refreshTrustedClients() {
    AgentIntegrationsApplication* app = application();
    trustedClients_ =
        app ? app->agentRequests().trustedClients() : std::vector<AgentRequests::TrustedClient>{};
    changed();
}

void AgentIntegrations::refreshSavedApprovals() {
    savedApprovalCount_ = SavedAgentApprovals(defaults_).count();
    changed();
}

// Touches neither the disk nor the probes, so a report costs less than a full `refresh`. Agents
// without a row are skipped, since `refresh` is what creates rows.
void AgentIntegrations::refreshReports() {
    AgentIntegrationsApplication* app = application();
    const auto now = std::chrono::system_clock::now();
    for (const AgentCLI& cli : AgentCLI::all()) {
        const auto found = rows_.find(cli.id);
        if (found == rows_.end()) continue;
        found->second.lastReport =
            app ? app->agentRequests().lastReport(cli.id, now) : std::nullopt;
    }
    changed();
}

void AgentIntegrations::toggleRequests() {
    if (AgentIntegrationsApplication* app = application()) {
        try {
            // Flips the state the pane last showed, not one read anew from the hub, so the click
            // does what the button said.
            app->setAgentRequests(!requestsOn_);
        } catch (const std::exception& error) {
            message_ = error.what();
        }
    }
    // Runs after a failure too: `requestsOn_` then comes from the hub, and the switch stays where
    // the hub left it.
    refresh();
}

void AgentIntegrations::setRequestsAtLaunch(bool on) {
    if (requestsAtLaunch_ == on) return;
    requestsAtLaunch_ = on;
    try {
        defaults_.setBool(launchKey, on);
    } catch (const std::exception& error) {
        message_ = error.what();
    }
    changed();
}

void AgentIntegrations::setTrustedName(std::string name) {
    trustedName_ = std::move(name);
    changed();
}

bool AgentIntegrations::canTrust() const {
    // A name of blanks alone doesn't count: "  " is refused and " ci " is accepted. The trimming
    // is only for this test; `trustClient` passes on the name as typed.
    return hasApplication() && !text::trimmingWhiteSpaceAndLineBreaks(trustedName_).empty();
}

// Enrolling and copying succeed or fail together from the user's side. The token is held only in
// this function, so a client whose token never reached the clipboard would be of no use and is
// revoked. Success leaves only the notice, failure only the message.
void AgentIntegrations::trustClient() {
    AgentIntegrationsApplication* app = application();
    if (!app) return;
    AgentRequests& hub = app->agentRequests();
    try {
        auto [client, token] = hub.enrollTrustedClient(trustedName_);
        const bool copied = clipboard_.copySecret(token);
        // The token lives only as long as it takes to copy it.
        std::fill(token.begin(), token.end(), '\0');
        if (!copied) {
            hub.revokeTrustedClient(client.id);
            // Caught just below, which puts the text in `message_` and keeps the typed name for
            // another try.
            throw OmbrixError(copyFailed);
        }
        trustNotice_ = tokenCopied;
        trustedName_.clear();
        message_.clear();
    } catch (const std::exception& error) {
        trustNotice_.clear();
        message_ = error.what();
    }
    refreshTrustedClients();
}

void AgentIntegrations::revokeTrustedClient(const UUID& id) {
    if (AgentIntegrationsApplication* app = application())
        app->agentRequests().revokeTrustedClient(id);
    refreshTrustedClients();
}

void AgentIntegrations::clearSavedApprovals() {
    try {
        // There is no `changed` on success: clearing posts `SavedAgentApprovals::changed`, and the
        // observer set in `show` updates the count and redraws.
        SavedAgentApprovals(defaults_).clear();
    } catch (const std::exception& error) {
        message_ = error.what();
        changed();
    }
}

void AgentIntegrations::copyCompanionPath() {
    if (services_.companion) clipboard_.copyPlain(services_.companion->string());
}

void AgentIntegrations::selectCLI(std::string id) {
    selectedCLI_ = std::move(id);
    quickStartMessage_.clear();
    changed();
}

const AgentCLI& AgentIntegrations::chosenCLI() const {
    for (const AgentCLI& cli : AgentCLI::all())
        if (cli.id == selectedCLI_) return cli;
    // The fallback for an id the catalogue doesn't contain; it relies on the catalogue having at
    // least one entry.
    return AgentCLI::all().front();
}

bool AgentIntegrations::ready(const AgentCLI& cli) const {
    // Absent `hooks` never equals `Installed`, so unreadable settings or a missing companion count
    // as not ready.
    return row(cli).hooks == State::Installed && requestsOn_;
}

void AgentIntegrations::open(const AgentCLI& cli, const std::string& path) {
    AgentIntegrationsApplication* app = application();
    if (!app) return;
    try {
        AgentCLI::ConnectHost host;
        if (services_.companion) host.companion = services_.companion->string();
        host.requestsEnabled = [app] { return app->agentRequests().enabled(); };
        host.setAgentRequests = [app](bool on) { app->setAgentRequests(on); };
        // Connecting comes before the window: if it throws, no terminal opens and the error
        // becomes the Quick Start line.
        cli.connect(host);
        std::optional<std::string> directory;
        std::optional<UUID> profile;
        if (const std::optional<AgentIntegrationsApplication::PaneOrigin> origin =
                app->intentPane()) {
            // With an error code, a folder that can't be examined counts as absent instead of
            // throwing and stopping the launch.
            std::error_code ignored;
            const std::string& start = origin->startingDirectory;
            // A folder that has gone since the pane started is left out; the profile still holds.
            if (start.starts_with('/') && std::filesystem::is_directory(start, ignored))
                directory = start;
            profile = origin->profile;
        }
        app->openAgentWindow(path, std::move(directory), profile);
        quickStartMessage_ = openedAgent;
    } catch (const std::exception& error) {
        quickStartMessage_ = error.what();
    }
    // Connecting may have changed the settings or switched requests on, even when a later step
    // failed.
    refresh();
}

void AgentIntegrations::startAgentTask(const AgentCLI& cli) {
    if (AgentIntegrationsApplication* app = application()) app->startAgentTask(cli.id);
}

void AgentIntegrations::install(const AgentCLI& cli, bool remove) {
    // The installer is built from the companion's path, so without one there is nothing to install
    // or remove.
    if (!services_.companion) {
        message_ = AgentCLI::companionMissing;
        changed();
        return;
    }
    try {
        const AgentCLI::Installer installer = cli.installer(*services_.companion);
        remove ? installer.uninstall() : installer.install();
        message_.clear();
    } catch (const std::exception& error) {
        message_ = error.what();
    }
    // Reads the settings file again, so the row shows the state on disk and not the one asked for.
    refresh();
}

void AgentIntegrations::openInstallPage(const AgentCLI& cli) {
    if (services_.openURL) services_.openURL(cli.installURL);
}

}  // namespace ombrix::app
