/*
 * Carries out the desktop actions on terminals: listing, describing, opening, splitting, focusing
 * and requesting a command. Identifiers are resolved by walking the open windows anew on each
 * call, so a closed pane is simply not found. The actions are coroutines that check for
 * cancellation before they touch anything; those that make a pane bring its window forward and
 * then return an entity built from the pane's current state. Failures are thrown as `OmbrixError`.
 * The code works on widgets directly and so belongs on the GUI thread.
 */
#include "app/commands/TerminalIntents.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <filesystem>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/TerminalPane.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {

namespace {

constexpr const char* noTerminal = "Open an Ombrix terminal first.";
constexpr const char* notAFolder = "Choose an existing folder to open in Ombrix.";

/// The local absolute path of an existing folder named by a file URI or a path; else none.
std::optional<std::string> existingFolder(const std::string& folder) {
    QString path;
    if (folder.starts_with('/')) {
        path = QString::fromStdString(folder);
    } else {
        // Strict mode rejects a malformed URI instead of repairing it. A relative path such as
        // "docs" has no file scheme and is refused here as well.
        const QUrl url(QString::fromStdString(folder), QUrl::StrictMode);
        if (!url.isValid() || !url.isLocalFile()) return std::nullopt;
        if (!url.host().isEmpty() && url.host() != QStringLiteral("localhost")) return std::nullopt;
        path = url.path(QUrl::FullyDecoded);
    }
    // Resolves "." and ".." by text alone, so "/a/../b" becomes "/b". A URI without a path comes
    // out empty and fails the next check.
    path = QDir::cleanPath(path);
    if (!path.startsWith(u'/')) return std::nullopt;
    std::error_code error;
    const std::string local = QFile::encodeName(path).toStdString();
    // The overload with `error` returns false for a missing or unreadable path where the other one
    // would throw.
    if (!std::filesystem::is_directory(local, error)) return std::nullopt;
    return local;
}

/// The pane's entity; a pane of an agent task is named by its task and role, as its tab is.
TerminalEntity entityOf(std::string_view intentInstance, TerminalView& view) {
    // Dereferences the session unchecked, so callers must have ruled out a view without one, as
    // `panes` and `entity` do.
    TerminalSession& session = *view.session();
    ShellState state = session.shellState();
    // `state` is a local copy, so the task's label replaces the title for this entity only.
    if (view.agentTask) state.title = view.agentTask->label();
    return TerminalEntity::make(intentInstance, session.id(), state);
}

}  // namespace

// The first pane of the selected tab's split, which need not be the focused one; null when no tab
// is selected or its split has no panes.
TerminalView* selectedTabPane(const TerminalWindow& window) {
    const auto selected = window.selectedTab();
    if (!selected) return nullptr;
    const auto panes = window.panes(window.tabs()[*selected].split);
    return panes.empty() ? nullptr : &panes.front()->terminal();
}

// Looks through the tabs for the one holding `terminal` and brings it up. When no tab holds it,
// returns false and leaves the window untouched.
bool revealPane(TerminalWindow& window, TerminalView& terminal) {
    const auto& tabs = window.tabs();
    for (std::size_t i = 0; i < tabs.size(); ++i)
        for (TerminalPane* pane : window.panes(tabs[i].split)) {
            if (&pane->terminal() != &terminal) continue;
            // Selecting the tab and activating the window come before `setFocus`, since a widget
            // gets keyboard input only when it is visible in the active window.
            window.selectTabAt(i);
            window.show();
            window.raise();
            window.activateWindow();
            terminal.setFocus();
            return true;
        }
    return false;
}

// An empty `windows` function stands for an absent application. Services that may be missing on
// their own, such as `showQuickTerminal`, are tested where they are used.
const IntentServices& TerminalIntents::app() const {
    if (!services_.windows) throw OmbrixError(std::string(appMissing));
    return services_;
}

// The pairs hold raw pointers, good only while the window and view exist; look them up again
// rather than storing them.
std::vector<TerminalIntents::Pane> TerminalIntents::panes() const {
    std::vector<Pane> result;
    for (TerminalWindow* window : app().windows())
        for (TerminalPane* pane : window->panes()) {
            TerminalView& view = pane->terminal();
            // A stopped view is closing; a persistent workspace's pane answers no local query.
            if (view.stopped() || !view.session() || view.session()->workspace()) continue;
            result.push_back({window, &view});
        }
    return result;
}

// Compares whole rebuilt identifiers instead of parsing `id`, so one issued under a different
// `intentInstance` finds nothing even if the session number matches.
std::optional<TerminalIntents::Pane> TerminalIntents::pane(std::string_view id) const {
    const std::string& instance = app().intentInstance;
    for (const Pane& pane : panes())
        if (TerminalEntity::identifier(instance, pane.view->session()->id()) == id) return pane;
    return std::nullopt;
}

TerminalIntents::Pane TerminalIntents::requirePane(std::string_view id) const {
    if (auto found = pane(id)) return *found;
    throw OmbrixError(std::string(terminalGone));
}

std::vector<TerminalEntity> TerminalIntents::terminalEntities() const {
    std::vector<TerminalEntity> entities;
    for (const Pane& pane : panes())
        entities.push_back(entityOf(services_.intentInstance, *pane.view));
    return entities;
}

// Repeats the test for a stopped or sessionless view because this one comes straight from a window
// and has not passed the filter in `panes`.
TerminalEntity TerminalIntents::entity(TerminalView& view) const {
    if (view.stopped() || !view.session()) throw OmbrixError("The terminal is unavailable.");
    return entityOf(app().intentInstance, view);
}

void TerminalIntents::bringForward(TerminalWindow& window) {
    const IntentServices& services = app();
    if (services.revealQuickTerminalIfNeeded) services.revealQuickTerminalIfNeeded(window);
    // Clears only the minimised bit, so a maximised or full-screen window keeps its state; `show`
    // alone would leave a minimised window minimised.
    window.setWindowState(window.windowState() & ~Qt::WindowMinimized);
    window.show();
    window.raise();
    window.activateWindow();
}

// The pane is resolved first, so an unknown identifier throws before any window moves.
void TerminalIntents::focusIntentTerminal(std::string_view id) {
    const Pane pane = requirePane(id);
    bringForward(*pane.window);
    // A pane taken out of its tab meanwhile leaves the window in front, which is all there is.
    (void)revealPane(*pane.window, *pane.view);
}

// The parameters of these coroutines are taken by value: the frame then owns them across a
// suspension, where a reference could outlive the caller's string.
Task<std::vector<TerminalEntity>> TerminalIntents::entities(std::vector<std::string> identifiers) {
    co_await check_cancellation{};
    co_return TerminalEntityQuery::entitiesFor(terminalEntities(), identifiers);
}

Task<std::vector<TerminalEntity>> TerminalIntents::entitiesMatching(std::string search) {
    co_await check_cancellation{};
    co_return TerminalEntityQuery::entitiesMatching(terminalEntities(), search);
}

Task<std::vector<TerminalEntity>> TerminalIntents::suggestedEntities() {
    co_await check_cancellation{};
    co_return terminalEntities();
}

Task<TerminalEntity> TerminalIntents::newTerminal() {
    co_await check_cancellation{};
    TerminalWindow& window = app().createTerminalWindow(std::nullopt);
    bringForward(window);
    // The window may not report a focused terminal yet, so the first pane of its selected tab
    // serves instead.
    TerminalView* view = window.focusedTerminal();
    if (!view) view = selectedTabPane(window);
    if (!view) throw OmbrixError("The new terminal is unavailable.");
    co_return entity(*view);
}

Task<TerminalEntity> TerminalIntents::openFolderInTerminal(std::string folder) {
    co_await check_cancellation{};
    const IntentServices& services = app();
    const auto path = existingFolder(folder);
    // The folder is checked before a window is created, so a bad one leaves no empty window
    // behind.
    if (!path) throw OmbrixError(notAFolder);
    TerminalWindow& window = services.createTerminalWindow(*path);
    bringForward(window);
    TerminalView* view = selectedTabPane(window);
    if (!view) throw OmbrixError("The new terminal is unavailable.");
    co_return entity(*view);
}

Task<TerminalEntity> TerminalIntents::newTerminalTab(std::optional<std::string> terminal) {
    co_await check_cancellation{};
    const IntentServices& services = app();
    // A given identifier must resolve, or `requirePane` throws. Without one, `intentWindow` may
    // return null, and a new window then takes the place of the new tab.
    TerminalWindow* window = terminal ? requirePane(*terminal).window : services.intentWindow();
    // The new tab starts in the folder of the window's focused pane, not necessarily the
    // given one's.
    if (window)
        window->newTab(window->inheritedProfile(), true);
    else
        window = &services.createTerminalWindow(std::nullopt);
    bringForward(*window);
    // Read after `newTab`, so that the selected tab is the one the request produced.
    TerminalView* view = selectedTabPane(*window);
    if (!view) throw OmbrixError("The new tab is unavailable.");
    co_return entity(*view);
}

// Splits the named pane, or else the focused one, or else the first of the selected tab. Unlike
// `newTerminalTab`, having no window is an error, as there is nothing to split.
Task<TerminalEntity> TerminalIntents::splitTerminalPane(std::optional<std::string> terminal) {
    co_await check_cancellation{};
    Pane target;
    if (terminal) {
        target = requirePane(*terminal);
    } else {
        target.window = app().intentWindow();
        if (!target.window) throw OmbrixError(noTerminal);
        target.view = target.window->focusedTerminal();
        if (!target.view) target.view = selectedTabPane(*target.window);
        if (!target.view) throw OmbrixError(noTerminal);
    }
    TerminalView& made = target.window->splitPane(target.view);
    bringForward(*target.window);
    // The entity describes the pane just made, not the one that was split.
    co_return entity(made);
}

Task<void> TerminalIntents::showQuickTerminal() {
    co_await check_cancellation{};
    const IntentServices& services = app();
    if (!services.showQuickTerminal) throw OmbrixError("Quick terminal window unavailable.");
    // Shown before the launch flag is set, so an exception from here leaves the launch state as it
    // was.
    services.showQuickTerminal();
    // The quick terminal stands in for the launch's first window.
    if (!services.launched()) services.setOpenedFolderAtLaunch();
}

Task<void> TerminalIntents::showAgentOverview() {
    co_await check_cancellation{};
    const IntentServices& services = app();
    if (!services.showAgentOverview) throw OmbrixError(std::string(overviewMissing));
    services.showAgentOverview();
}

Task<TerminalList> TerminalIntents::listTerminals() {
    co_await check_cancellation{};
    TerminalList list{.entities = terminalEntities(), .dialog = {}};
    // Worded from the list being returned, so the spoken count and the entities agree even if
    // panes open or close afterwards.
    list.dialog = TerminalSpeech::list(list.entities);
    co_return list;
}

Task<TerminalStatus> TerminalIntents::getTerminalStatus(std::string terminal) {
    co_await check_cancellation{};
    // The pane's state now, not what the entity passed in carried.
    TerminalStatus status{.entity = entityOf(services_.intentInstance, *requirePane(terminal).view),
                          .dialog = {}};
    status.dialog = status.entity.summary();
    co_return status;
}

Task<void> TerminalIntents::focusTerminal(std::string terminal) {
    co_await check_cancellation{};
    focusIntentTerminal(terminal);
}

// Asks for `command` to be run in the pane and returns once the request has completed; an
// exception thrown by it passes to the caller in place of the success text.
Task<std::string> TerminalIntents::requestCommand(std::string terminal, std::string command) {
    co_await check_cancellation{};
    const Pane pane = requirePane(terminal);
    // The person sees the target before the hub's approval sheet appears on it.
    focusIntentTerminal(terminal);
    // A copy: the hub's callback must outlive its task even when the application goes.
    const auto request = services_.requestCommand;
    if (!request)
        throw OmbrixError("Agent command requests are unavailable in this Ombrix instance.");
    // `request` is a local of the coroutine frame and so stays alive while this is suspended.
    // `command` is moved because it is not needed again.
    co_await request(std::move(command), *pane.view);
    co_return std::string(commandDispatched);
}

}  // namespace ombrix::app
