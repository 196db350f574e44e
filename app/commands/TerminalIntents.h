// The ten desktop actions on terminal panes and the entity query behind them: open, show, list,
// inspect and focus panes, and ask the agent request hub for one approved command. The actions
// never type or run anything themselves. They reach the application and the hub through
// callbacks; the bus adaptor (`TerminalsAdaptor`) only exposes them.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands/TerminalEntity.h"
#include "platform/task.h"

namespace ombrix::app {

class TerminalView;
class TerminalWindow;

/// What the actions need of the application and the agent request hub. An unset application
/// callback means the application is gone; an unset quick terminal, overview or hub callback
/// means this instance has none.
struct IntentServices {
    /// The launch's UUID text, the prefix of every entity identifier.
    std::string intentInstance;
    /// Every window in the application's order, the quick terminal's while it exists.
    std::function<std::vector<TerminalWindow*>()> windows;
    /// The window actions without a terminal go to, or none.
    std::function<TerminalWindow*()> intentWindow;
    /// Creates and shows a window with one pane in `directory` (none: the preferences'); throws
    /// the window's error.
    std::function<TerminalWindow&(std::optional<std::string> directory)> createTerminalWindow;
    /// Shows the quick terminal when `window` is its; throws when showing fails.
    std::function<void(TerminalWindow& window)> revealQuickTerminalIfNeeded;
    /// Shows the quick terminal, never hiding it; throws when it cannot.
    std::function<void()> showQuickTerminal;
    /// Shows the Agent Overview window, key and in front.
    std::function<void()> showAgentOverview;
    /// Whether the launch sequence has finished.
    std::function<bool()> launched;
    /// Tells the launch sequence that a window of an action stands in for its first one.
    std::function<void()> setOpenedFolderAtLaunch;
    /// The hub's request of one exact `command` in `terminal` from the desktop actions (the
    /// hub's "siri" origin, with no requesting pane): validates, queues, asks the person and
    /// types it; ends once it was dispatched or fails with the hub's sentence. It watches its
    /// task for cancellation.
    std::function<Task<void>(std::string command, TerminalView& terminal)> requestCommand;
};

/// A list of entities and the text spoken with it.
struct TerminalList {
    std::vector<TerminalEntity> entities;
    std::string dialog;
};

/// One refreshed entity and the text shown with it (its summary).
struct TerminalStatus {
    TerminalEntity entity;
    std::string dialog;
};

/// Main thread only. Every failure is an `OmbrixError` (or the `CancellationError` of a
/// cancelled task) whose sentence reaches the caller unchanged.
class TerminalIntents {
public:
    static constexpr std::string_view appMissing =
        "Open the installed Ombrix app before using this action.";
    static constexpr std::string_view terminalGone =
        "That terminal is no longer open. Choose a current Ombrix terminal.";
    static constexpr std::string_view overviewMissing =
        "The Agent Overview is unavailable in this Ombrix instance.";
    static constexpr std::string_view commandDispatched =
        "Command dispatched after approval. Review the terminal for results, then reclaim "
        "terminal control. Completion has not been verified.";

    explicit TerminalIntents(IntentServices services) : services_(std::move(services)) {}

    /// The callbacks; the application fills them once, the hub's when it exists.
    [[nodiscard]] IntentServices& services() { return services_; }
    /// The application is going: every later action fails with `appMissing`.
    void detach() { services_ = IntentServices{}; }

    // ---- the pane walk ----

    /// A pane an action may address, with its window.
    struct Pane {
        TerminalWindow* window = nullptr;
        TerminalView* view = nullptr;
    };
    /// Every live, local pane: windows in order, tabs in order, panes left to right; stopped
    /// panes and persistent workspaces' are skipped. Makes no engine call.
    [[nodiscard]] std::vector<Pane> panes() const;
    /// The pane with identifier `id` (exact), or none; makes no engine call.
    [[nodiscard]] std::optional<Pane> pane(std::string_view id) const;
    /// The entity of every pane, in pane order: one shell state each; the first failure ends it.
    [[nodiscard]] std::vector<TerminalEntity> terminalEntities() const;
    /// Brings the pane forward (the quick terminal shown first), selects its tab and focuses it.
    void focusIntentTerminal(std::string_view id);

    // ---- the query ----

    Task<std::vector<TerminalEntity>> entities(std::vector<std::string> identifiers);
    Task<std::vector<TerminalEntity>> entitiesMatching(std::string search);
    Task<std::vector<TerminalEntity>> suggestedEntities();

    // ---- the actions ----

    /// A window with the preferences' shell and folder.
    Task<TerminalEntity> newTerminal();
    /// A window in `folder`, a file URI or an absolute path of an existing folder.
    Task<TerminalEntity> openFolderInTerminal(std::string folder);
    /// A tab in the window of `terminal`, else in the intent window, else in a new window.
    Task<TerminalEntity> newTerminalTab(std::optional<std::string> terminal);
    /// A pane beside `terminal`, else beside the intent window's focused pane.
    Task<TerminalEntity> splitTerminalPane(std::optional<std::string> terminal);
    Task<void> showQuickTerminal();
    Task<void> showAgentOverview();
    /// Runs in the background: nothing is brought forward.
    Task<TerminalList> listTerminals();
    /// Runs in the background; the pane's state read anew.
    Task<TerminalStatus> getTerminalStatus(std::string terminal);
    Task<void> focusTerminal(std::string terminal);
    /// Focuses the pane, then waits for the hub; the success dialog once it was dispatched.
    Task<std::string> requestCommand(std::string terminal, std::string command);

private:
    /// The services, or the `appMissing` failure.
    [[nodiscard]] const IntentServices& app() const;
    /// Shows `window` in front, the quick terminal revealed first.
    void bringForward(TerminalWindow& window);
    /// The entity of a pane an action made or looked up; "The terminal is unavailable." for a
    /// stopped one.
    [[nodiscard]] TerminalEntity entity(TerminalView& view) const;
    [[nodiscard]] Pane requirePane(std::string_view id) const;

    IntentServices services_;
};

/// The first pane of the selected tab of `window`, or none.
[[nodiscard]] TerminalView* selectedTabPane(const TerminalWindow& window);

/// Selects the tab holding `terminal`, shows the window in front and focuses the pane; returns
/// false, changing nothing, when no tab of the window holds it.
bool revealPane(TerminalWindow& window, TerminalView& terminal);

}  // namespace ombrix::app
