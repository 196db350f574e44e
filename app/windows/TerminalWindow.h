// One terminal window: a row of tab chips over tabs of up to eight side-by-side panes, each a live
// terminal; with the tabs' titles and activity marks, the panes' focus veils, and closing with
// confirmation. The window reaches the application through `TerminalWindowHost`.
#pragma once

#include <QPointF>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/base/UUID.h"
#include "app/bridge/WorkspaceTarget.h"
#include "app/support/NotificationCenter.h"
#include "app/windows/CloseConfirmation.h"
#include "app/windows/CommandWindow.h"
#include "app/windows/TabActivity.h"
#include "app/windows/TabDrag.h"
#include "app/windows/TerminalPane.h"
#include "app/windows/WindowLayout.h"

class QMenu;
class QMenuBar;
class QSplitter;
class QStackedWidget;

namespace ombrix::app {

class TabChip;
class TabDragPreview;
class TerminalSession;
class TerminalView;
class TerminalWindowCommands;
class TerminalWindowHost;
class TitlebarStrip;

/// Main thread only. Top-level; deleted when it has closed.
class TerminalWindow final : public QWidget, public CommandWindow {
public:
    /// A tab of the window; known everywhere by its split view, never by its index.
    struct Tab {
        QString identifier;
        /// "Ombrix" until a title replaces it.
        std::string label;
        QSplitter* split = nullptr;
    };

    /// A tab holds at most this many panes.
    static constexpr std::size_t maxPanes = 8;
    /// What a new pane of an agent task whose checkout has gone shows before its shell's output.
    static constexpr const char* taskUnavailableNotice =
        "Ombrix: the original task worktree is unavailable. Opened a fresh shell.\n";

    /// Builds the window (not shown) and, when asked, its first tab with one pane; throws the
    /// pane's `OmbrixError` then, leaving no window behind in the host.
    TerminalWindow(TerminalWindowHost& app, bool headless, std::optional<std::string> directory,
                   std::optional<UUID> profile, std::optional<std::string> restoredText,
                   bool createInitialTab, std::shared_ptr<TerminalSession> workspaceSession,
                   TerminalPane::Clock clock = {});
    ~TerminalWindow() override;

    [[nodiscard]] const std::vector<Tab>& tabs() const { return tabs_; }
    [[nodiscard]] std::optional<std::size_t> selectedTab() const;
    /// Every pane: tabs in order, each left to right.
    [[nodiscard]] std::vector<TerminalPane*> panes() const;
    [[nodiscard]] std::vector<TerminalPane*> panes(const QSplitter* split) const;
    [[nodiscard]] const std::optional<WorkspaceTarget>& workspace() const { return workspace_; }
    [[nodiscard]] bool headless() const { return headless_; }
    [[nodiscard]] const std::optional<std::string>& directory() const { return directory_; }
    [[nodiscard]] const std::optional<UUID>& profile() const { return profile_; }
    [[nodiscard]] TitlebarStrip& bar() const { return *bar_; }
    [[nodiscard]] const std::vector<TabChip*>& tabChips() const { return tabChips_; }
    [[nodiscard]] const TabMarks& marks() const { return marks_; }
    [[nodiscard]] CloseConfirmation& closeConfirmation() { return closeConfirmation_; }

    /// Adds a tab with one pane after the selected one and selects it. `directory`: not given (copy
    /// it when `copyDirectory`), given as none, or given as a path.
    TerminalPane& newTab(std::optional<UUID> profile, bool copyDirectory,
                         std::optional<std::optional<std::string>> directory = std::nullopt,
                         std::optional<std::string> restoredText = std::nullopt,
                         std::shared_ptr<TerminalSession> workspaceSession = nullptr);
    /// The new-tab button: a tab with the inherited profile in the current directory; a failure is
    /// shown in an alert.
    void addTab();
    /// Adds a pane beside the given (or focused) terminal, all panes of its tab taking equal
    /// shares; returns the new terminal, which has the focus.
    TerminalView& splitPane(TerminalView* containing = nullptr);

    [[nodiscard]] std::optional<UUID> inheritedProfile() const;
    [[nodiscard]] std::optional<std::string> directoryForNewTab() const;
    [[nodiscard]] TerminalPane* rememberedPane(const QSplitter* split) const;
    /// The tab is the selected one of the key window.
    [[nodiscard]] bool inView(const QSplitter* split) const;
    /// The terminal with the keyboard focus in this window, when it is one of its panes'.
    [[nodiscard]] TerminalView* focusedTerminal() const;
    /// Gives the keyboard to the pane last focused in the selected tab, unless one of the
    /// window's terminals or the find field being edited has it.
    void restoreTerminalFocus();

    void refreshTabs();
    /// Sets every tab's label from its title pane; returns whether one changed.
    bool syncTabTitles();
    void refreshTabLabels();
    void refreshWindowTitle();
    void refreshActivity(const QSplitter* split);
    [[nodiscard]] TabActivity activity(const Tab& tab) const;
    void acknowledgeSelectedTab();
    /// 8 selects the last tab; an index past the last does nothing.
    void selectTab(int index) override;
    /// Selects the tab at `index` itself (no "8 is the last" rule); past the last does nothing.
    void selectTabAt(std::size_t index);

    /// The window's menu bar, which the application fills.
    [[nodiscard]] QMenuBar& menuBar() const { return *menuBar_; }
    /// The window's commands and find bar.
    [[nodiscard]] TerminalWindowCommands& commands() const { return *commands_; }
    void perform(NativeCommand command, QWidget* target) override;
    void showPalette() override;
    void selectAdjacentTab(int offset);
    /// The veils: the focused pane of a tab with several is marked, the others dimmed.
    void refreshPaneFocus();
    /// Replaces the title bar's update reminder with one for `version`, or removes it.
    void refreshUpdateReminder(const std::optional<std::string>& version);

    /// Closes one pane, asking first while its program runs.
    void close(TerminalView& terminal);
    /// Takes a pane out at once; the last pane takes its tab, the last tab the window.
    void remove(TerminalView& terminal);
    /// Closes whole tabs, asking once when any of their programs runs.
    void closeTabs(const std::vector<const QSplitter*>& splits, const QString& title);

    /// Set by the quick terminal to its hide: a request to close the window runs it instead,
    /// unless the window's last pane has gone.
    std::function<void()> quickDismiss;

    // Moving whole tabs: dragged along the row, onto another window's row or into a window of
    // their own, and the chip's menu. Points are global; a tab is its split view.

    /// Tabs may leave or enter this window now.
    [[nodiscard]] bool allowsTabTransfer() const;
    /// The tab is this window's, has a pane, and may leave now.
    [[nodiscard]] bool canTransferTab(const QSplitter* tab) const;
    /// A chip drag moved: reorders live within the title-bar row, else shows the preview.
    void dragTab(QPointF to);
    /// A chip drag ended with a release: the tab stays, moves to the window under the point or to
    /// a new one, or goes back to where it was before the press.
    void dropTab(QPointF at);
    /// A chip drag ended without a release: the order and selection from before the press.
    void cancelTabDrag();
    [[nodiscard]] bool isInReorderBand(QPointF point) const;
    /// Where a tab dropped at the point enters this window; none away from its title-bar row.
    [[nodiscard]] std::optional<std::size_t> tabInsertionIndex(QPointF point) const;
    /// Moves the tab to `index` in this window, keeping the selection and focus.
    void moveTab(const QSplitter* tab, std::size_t index);
    /// Moves the tab with its running panes, marks, pane shares and focus to `index` of
    /// `target`; false, changing nothing, when either window refuses.
    bool transferTab(QSplitter* tab, TerminalWindow& target, std::size_t index);
    /// The application's window the user sees at the point; null over the desktop or another
    /// application.
    [[nodiscard]] QWidget* frontmostAppWindow(QPointF point) const;
    /// The chip's menu, not shown; the caller owns it.
    [[nodiscard]] QMenu* tabMenu(QSplitter* tab);
    /// The preview shown while a tab is dragged outside the row, or null.
    [[nodiscard]] TabDragPreview* dragPreview() const { return dragPreview_.get(); }

    /// Each pane's part of its tab's width.
    [[nodiscard]] static std::vector<double> fractions(const std::vector<TerminalPane*>& panes);
    /// Gives the split view's panes these shares of its width (nothing unless one share each).
    static void setShares(const std::vector<double>& shares, QSplitter& split);

    // Saved layouts: the window captured as a layout window, and a window rebuilt from one.

    /// The agent conversation a pane keeps in the workspace, if any.
    using ConversationOf = std::function<std::optional<AgentConversation>(TerminalView&)>;
    /// The window for the workspace: each pane's folder (the shell's when it reports an existing
    /// one, else its starting folder), profile, the conversation `conversation` gives (none when
    /// unset) and, when `includeTasks`, its task; no text. Never fails.
    [[nodiscard]] WindowLayout::Window captureLayout(bool includeTasks,
                                                     const ConversationOf& conversation) const;
    /// The window for a named layout: no task or conversation, and with `includeScrollback`
    /// each pane's recent text bounded to 16384 bytes. Throws the engine's error or
    /// "Invalid recent text response".
    [[nodiscard]] WindowLayout::Window captureLayout(bool includeScrollback) const;
    /// A new window, not shown and not yet in the host's list, rebuilt from `layout`: its tabs
    /// and panes in their folders with their profiles and text, the selected tab, the frame, the
    /// shares (applied once the loop turns) and the task roles that still check out. Throws the
    /// first window, tab or pane creation error, leaving nothing behind.
    [[nodiscard]] static TerminalWindow* restored(TerminalWindowHost& app, bool headless,
                                                  const WindowLayout::Window& layout);
    /// `path` when it is absolute and an existing folder.
    [[nodiscard]] static std::optional<std::string> restoringDirectory(const std::string& path);

    // Restarting a pane: a new session in the same place, profile and folder.

    /// Restarts the pane the window's commands act on, if any.
    void restartFocusedPane();
    /// Asks first while the terminal's program runs, then replaces its pane; nothing in a
    /// workspace window or for a terminal not of this window.
    void restart(TerminalView& terminal);
    /// Puts a new pane in the terminal's place and removes the old one, without asking; an error
    /// making the new pane is shown in an alert and leaves the old one as it was.
    void replace(TerminalView& terminal);

protected:
    void closeEvent(QCloseEvent* event) override;
    void changeEvent(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    TerminalPane* addPane(QSplitter& split, std::optional<std::string> directory,
                          std::optional<std::size_t> at, std::optional<std::optional<UUID>> profile,
                          bool useWindowDirectory, std::optional<std::string> restoredText,
                          std::shared_ptr<TerminalSession> workspaceSession);
    void bindPane(TerminalPane& pane, QSplitter& split);
    /// Drops the callbacks into the window: a pane that leaves it reports nothing more here.
    void unbindPane(TerminalPane& pane);
    void select(std::size_t index);
    [[nodiscard]] TerminalView* sourceTerminal() const;
    [[nodiscard]] std::vector<TabActivityPane> activityPanes(const QSplitter* split) const;
    [[nodiscard]] std::optional<std::size_t> indexOf(const QSplitter* split) const;
    [[nodiscard]] std::string displayLabel(const Tab& tab) const;
    void equalShares(QSplitter& split);
    /// The saved shares of each tab (equal shares where they no longer fit).
    void applyFractions(const std::vector<WindowLayout::Tab>& tabs);
    /// The folder the terminal's shell reports when it is an existing absolute one; none for a
    /// workspace pane or when the engine cannot tell.
    [[nodiscard]] static std::optional<std::string> reportedDirectory(TerminalView& terminal);
    /// The shut-down of a closing window: sheet ended, every terminal shut down, host told.
    void windowWillClose();
    [[nodiscard]] TabMoveFacts tabMoveFacts() const;
    [[nodiscard]] bool allowsTabReorder() const;
    /// A chip press: the candidate of a drag, with what to put back when it is cancelled.
    void recordTabPress(QSplitter* tab);
    void restoreTabDrag(const QSplitter* tab, std::size_t index, const QSplitter* selection);
    void closeDragPreview();
    /// Gives the tab a window of its own; shows an error in an alert and returns false.
    bool moveTabToNewWindow(QSplitter* tab, std::optional<QPointF> at);
    void closeTabsFromMenu(const std::vector<QPointer<QSplitter>>& tabs, const std::string& title);

    TerminalWindowHost& app_;
    TerminalPane::Clock clock_;
    TitlebarStrip* bar_;
    QMenuBar* menuBar_;
    QStackedWidget* stack_;
    std::unique_ptr<TerminalWindowCommands> commands_;
    std::vector<Tab> tabs_;
    std::vector<TabChip*> tabChips_;
    /// The terminal last focused in each tab.
    std::map<const QSplitter*, QPointer<TerminalView>> tabFocus_;
    TabMarks marks_;
    CloseConfirmation closeConfirmation_;
    bool headless_;
    std::optional<std::string> directory_;
    std::optional<UUID> profile_;
    std::optional<WorkspaceTarget> workspace_;
    /// Set once the window is about to close; a close that follows asks nothing.
    bool closing_ = false;
    bool closeConfirmed_ = false;
    /// The tab whose chip was pressed last, its index then, and the tab selected before it.
    QPointer<QSplitter> draggedTab_;
    std::size_t dragOriginalIndex_ = 0;
    QPointer<QSplitter> dragOriginalSelection_;
    std::unique_ptr<TabDragPreview> dragPreview_;
    /// Recolours the veils and the chrome when the preferences change.
    NotificationCenter::Observation preferencesObservation_;
};

}  // namespace ombrix::app
