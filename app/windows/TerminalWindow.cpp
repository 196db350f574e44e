/*
 * Keeps one window's tabs, each a splitter of panes that is also a page of a stacked widget.
 * `tabs_` alone gives the order in the row; the splitter's pointer identifies a tab everywhere
 * else, also for its marks and remembered focus. A new tab is entered and selected before its
 * first pane is built, and the pane's callbacks then drive titles, marks, activity, focus and
 * closing. When the window becomes active, the selected tab counts as seen and the keyboard goes
 * back to a terminal.
 */
#include "app/windows/TerminalWindow.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMenuBar>
#include <QScreen>
#include <QSplitter>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QUuid>
#include <QVBoxLayout>

#include <filesystem>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/ShellState.h"
#include "app/bridge/TerminalSession.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/PaneShares.h"
#include "app/windows/TabChip.h"
#include "app/windows/TabDragPreview.h"
#include "app/windows/TabTitle.h"
#include "app/windows/TerminalWindowCommands.h"
#include "app/windows/TerminalWindowHost.h"
#include "app/windows/TitlebarStrip.h"
#include "platform/dispatch.h"

namespace ombrix::app {

namespace {

const char* const separateWindow = "Open a separate window for a new terminal.";

}  // namespace

TerminalWindow::TerminalWindow(TerminalWindowHost& app, bool headless,
                               std::optional<std::string> directory, std::optional<UUID> profile,
                               std::optional<std::string> restoredText, bool createInitialTab,
                               std::shared_ptr<TerminalSession> workspaceSession,
                               TerminalPane::Clock clock)
    : app_(app),
      clock_(std::move(clock)),
      bar_(new TitlebarStrip(this)),
      menuBar_(new QMenuBar(this)),
      stack_(new QStackedWidget(this)),
      headless_(headless),
      directory_(std::move(directory)),
      profile_(profile) {
    // From here on the window is a workspace's: `newTab` and `addPane` refuse calls that bring no
    // session.
    if (workspaceSession) workspace_ = workspaceSession->workspace();
    // Closing deletes the window, so work put off to a later turn must not rely on it still being
    // there.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle(QString::fromLatin1(TabTitle::appName.data(), TabTitle::appName.size()));
    setMinimumSize(400, 250);
    resize(1000, 650);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
    auto* content = new QVBoxLayout(this);
    content->setContentsMargins(0, 0, 0, 0);
    content->setSpacing(0);
    content->setMenuBar(menuBar_);
    menuBar_->installEventFilter(this);
    // The layout runs from top to bottom in the order of these calls; only the stack has a
    // stretch, so it takes the spare height.
    content->addWidget(bar_);
    commands_ = std::make_unique<TerminalWindowCommands>(*this, app_);
    content->addWidget(&commands_->findBarPlace());
    content->addWidget(stack_, 1);
    connect(&bar_->newTabButton(), &QToolButton::clicked, this, [this] { addTab(); });
    bar_->onDoubleClick = [this] {
        switch (app_.titlebarDoubleClick()) {
        case TitlebarDoubleClick::Zoom: isMaximized() ? showNormal() : showMaximized(); return;
        case TitlebarDoubleClick::Miniaturize: showMinimized(); return;
        case TitlebarDoubleClick::None: return;
        }
    };
    // The callback holds the window through a QPointer because its work runs in a later turn of
    // the queue, when the window may have been deleted.
    preferencesObservation_ = NotificationCenter::defaultCenter().addObserver(
        std::string(TerminalPreferences::terminalPreferencesChanged), [window = QPointer(this)] {
            // The terminals reload their preferences as the notification is posted (or one turn
            // of the main queue later when it is posted elsewhere); the veils and the chrome take
            // the colours of the new appearance a turn after them.
            auto recolour = [window] {
                if (window) window->refreshPaneFocus();
            };
            if (dispatch::main_queue().is_current()) {
                dispatch::main_queue().async(std::move(recolour));
                return;
            }
            dispatch::main_queue().async(
                [recolour = std::move(recolour)] { dispatch::main_queue().async(recolour); });
        });
    // A window opened while an update is reminded of shows the reminder at once.
    refreshUpdateReminder(app_.availableUpdateVersion());
    // With no tab yet there is no terminal to copy a directory from, so `directoryForNewTab`
    // yields the window's own `directory_`.
    if (createInitialTab)
        newTab(profile_, true, std::nullopt, std::move(restoredText), workspaceSession);
}

TerminalWindow::~TerminalWindow() {
    // The panes and chips go with the widget base, after this object's own members: nothing they
    // report may reach the window then.
    closing_ = true;
    for (TerminalPane* pane : panes()) unbindPane(*pane);
    for (TabChip* chip : tabChips_) {
        chip->onSelect = nullptr;
        chip->onClose = nullptr;
        chip->onSoleDoubleClick = nullptr;
        chip->onDrag = nullptr;
        chip->onDrop = nullptr;
        chip->onCancelDrag = nullptr;
        chip->contextMenu = nullptr;
    }
    // Hiding can bring an activation change; `changeEvent` ignores it because `closing_` is
    // already set.
    hide();
}

void TerminalWindow::refreshUpdateReminder(const std::optional<std::string>& version) {
    bar_->setAccessory(version ? app_.makeUpdateReminder(*version, bar_) : nullptr);
}

void TerminalWindow::perform(NativeCommand command, QWidget* target) {
    commands_->commands().perform(command, target);
}

void TerminalWindow::showPalette() {
    commands_->commands().showPalette();
}

std::optional<std::size_t> TerminalWindow::selectedTab() const {
    // The stack's own order does not matter: tabs move in `tabs_` alone, so that the pages keep
    // their place (and their focus) while a tab is dragged along the row.
    return indexOf(qobject_cast<const QSplitter*>(stack_->currentWidget()));
}

// The panes come in the splitter's order, and a null splitter gives an empty list. Other widgets
// in the splitter are passed over.
std::vector<TerminalPane*> TerminalWindow::panes(const QSplitter* split) const {
    std::vector<TerminalPane*> result;
    if (!split) return result;
    for (int i = 0; i < split->count(); ++i)
        if (auto* pane = dynamic_cast<TerminalPane*>(split->widget(i))) result.push_back(pane);
    return result;
}

std::vector<TerminalPane*> TerminalWindow::panes() const {
    std::vector<TerminalPane*> result;
    for (const Tab& tab : tabs_)
        for (TerminalPane* pane : panes(tab.split)) result.push_back(pane);
    return result;
}

// A null splitter, which `selectedTab` passes while the stack is empty, matches no tab made by
// `newTab`.
std::optional<std::size_t> TerminalWindow::indexOf(const QSplitter* split) const {
    for (std::size_t i = 0; i < tabs_.size(); ++i)
        if (tabs_[i].split == split) return i;
    return std::nullopt;
}

TerminalView* TerminalWindow::focusedTerminal() const {
    // This is the window's own focus child, which it keeps while another window is active, so the
    // result does not depend on activation.
    QWidget* focus = focusWidget();
    for (TerminalPane* pane : panes())
        if (&pane->terminal() == focus) return &pane->terminal();
    return nullptr;
}

// The focus may be outside the terminals, for example in the find bar; the first pane of the
// selected tab then stands in. Null when that tab has no pane or no tab is selected.
TerminalView* TerminalWindow::sourceTerminal() const {
    if (TerminalView* focused = focusedTerminal()) return focused;
    if (const auto selected = selectedTab()) {
        const auto first = panes(tabs_[*selected].split);
        if (!first.empty()) return &first.front()->terminal();
    }
    return nullptr;
}

std::optional<UUID> TerminalWindow::inheritedProfile() const {
    // A source pane made without a profile passes on "none"; the window's `profile_` counts only
    // when there is no source at all.
    if (TerminalView* source = sourceTerminal())
        for (TerminalPane* pane : panes())
            if (&pane->terminal() == source) return pane->profile();
    return profile_;
}

std::optional<std::string> TerminalWindow::directoryForNewTab() const {
    TerminalView* source = sourceTerminal();
    // The window's directory serves only when there is no source. With one, the folder its shell
    // reports comes first, then the one it started in, and the result is none when neither is an
    // existing directory.
    if (!source) return directory_;
    if (auto reported = reportedDirectory(*source)) return reported;
    return restoringDirectory(source->startingDirectory());
}

std::optional<std::string> TerminalWindow::restoringDirectory(const std::string& path) {
    std::error_code error;
    // The overload with an error code reports failure instead of throwing, so a path that cannot
    // be examined counts as no directory.
    if (path.starts_with('/') && std::filesystem::is_directory(path, error)) return path;
    return std::nullopt;
}

std::optional<std::string> TerminalWindow::reportedDirectory(TerminalView& terminal) {
    // A workspace session refuses the request; callers fall back to the starting folder then.
    if (terminal.session()->workspace()) return std::nullopt;
    // A failed request counts as no report, so opening a tab does not fail over a folder that was
    // only a preference.
    try {
        const ShellState state = terminal.session()->shellState();
        if (state.shell && state.shell->cwd) return restoringDirectory(*state.shell->cwd);
    } catch (const std::exception&) {
    }
    return std::nullopt;
}

// The remembered terminal counts only while it is still among this tab's panes; otherwise the
// first pane is taken. Null for a tab without panes, as when `newTab` selects the page before
// filling it.
TerminalPane* TerminalWindow::rememberedPane(const QSplitter* split) const {
    const auto inTab = panes(split);
    const auto remembered = tabFocus_.find(split);
    if (remembered != tabFocus_.end() && remembered->second)
        for (TerminalPane* pane : inTab)
            if (&pane->terminal() == remembered->second.data()) return pane;
    return inTab.empty() ? nullptr : inTab.front();
}

bool TerminalWindow::inView(const QSplitter* split) const {
    const auto selected = selectedTab();
    // Being the selected tab is not enough: in an inactive window it is not in view, and a bell
    // there leaves a mark.
    return selected && tabs_[*selected].split == split && isActiveWindow();
}

TerminalPane& TerminalWindow::newTab(std::optional<UUID> profile, bool copyDirectory,
                                     std::optional<std::optional<std::string>> directory,
                                     std::optional<std::string> restoredText,
                                     std::shared_ptr<TerminalSession> workspaceSession) {
    if (workspace_ && !workspaceSession) throw OmbrixError(separateWindow);
    std::optional<std::string> tabDirectory;
    // The outer optional tells whether the caller chose. A chosen "none" skips the copying and
    // lets `addPane` fall back on the window's directory.
    if (directory) {
        tabDirectory = *directory;
    } else if (copyDirectory) {
        // Read before the new tab is selected: after that the selected tab is an empty one, with
        // no pane to copy from.
        tabDirectory = directoryForNewTab();
    }
    auto* split = new QSplitter(Qt::Horizontal);
    split->setHandleWidth(1);
    split->setChildrenCollapsible(false);
    const auto selected = selectedTab();
    // With tab 1 of 4 selected the new tab takes index 2; with none selected it goes to the end.
    const std::size_t position = selected ? *selected + 1 : tabs_.size();
    tabs_.insert(tabs_.begin() + static_cast<long>(position),
                 Tab{QUuid::createUuid().toString(QUuid::WithoutBraces),
                     std::string(TabTitle::appName), split});
    stack_->addWidget(split);
    // Selected before the pane exists, so that the page is already the current one when `addPane`
    // gives the pane the focus.
    select(position);
    TerminalPane* pane = nullptr;
    try {
        pane =
            addPane(*split, tabDirectory, std::nullopt, std::optional<std::optional<UUID>>(profile),
                    directory.has_value(), std::move(restoredText), std::move(workspaceSession));
    } catch (...) {
        // Takes back the entry and the page, so a failed pane leaves no empty tab. The entry goes
        // first, so that no tab points to the deleted splitter; a pane already inserted is deleted
        // with it.
        tabs_.erase(tabs_.begin() + static_cast<long>(position));
        stack_->removeWidget(split);
        delete split;
        refreshTabs();
        throw;
    }
    refreshTabs();
    // `addPane` returns null only for a full tab, and this splitter was new and empty.
    return *pane;
}

void TerminalWindow::addTab() {
    // The new-tab button's signal calls this, and an exception must not travel through Qt's event
    // handling, so a failure becomes an alert.
    try {
        newTab(inheritedProfile(), true);
    } catch (const std::exception& error) {
        commands_->showAlert(error.what());
    }
}

TerminalView& TerminalWindow::splitPane(TerminalView* containing) {
    TerminalView* target = containing ? containing : sourceTerminal();
    if (!target) throw OmbrixError("Open an Ombrix terminal first.");
    QSplitter* split = nullptr;
    std::optional<UUID> profile;
    for (const Tab& tab : tabs_)
        for (TerminalPane* pane : panes(tab.split))
            if (!split && &pane->terminal() == target) {
                // The target is found by comparing addresses among this window's panes, so a
                // terminal of another window ends in the exception below. The profile comes from
                // the pane being split, not from the focused one.
                split = tab.split;
                profile = pane->profile();
            }
    if (!split)
        throw OmbrixError("That terminal is no longer open. Choose a current Ombrix terminal.");
    // Checked before the selection changes, so a full tab is refused without bringing it to the
    // front.
    if (static_cast<std::size_t>(split->count()) >= maxPanes)
        throw OmbrixError("This tab already has 8 panes.");
    select(*indexOf(split));
    // No directory is passed but the window's is allowed: the new pane starts there, not in the
    // folder of the pane it was split from.
    TerminalPane* pane =
        addPane(*split, std::nullopt, std::nullopt, std::optional<std::optional<UUID>>(profile),
                true, std::nullopt, nullptr);
    if (!pane) throw OmbrixError("This tab already has 8 panes.");
    return pane->terminal();
}

TerminalPane* TerminalWindow::addPane(QSplitter& split, std::optional<std::string> directory,
                                      std::optional<std::size_t> at,
                                      std::optional<std::optional<UUID>> profile,
                                      bool useWindowDirectory,
                                      std::optional<std::string> restoredText,
                                      std::shared_ptr<TerminalSession> workspaceSession) {
    if (workspace_ && !workspaceSession) throw OmbrixError(separateWindow);
    // The limit is tested only when no position is given; a caller that names one must keep to it
    // itself.
    if (!at && static_cast<std::size_t>(split.count()) >= maxPanes) return nullptr;
    // When the window's directory no longer exists, none is passed on and the pane keeps the
    // starting directory from its settings.
    if (!directory && useWindowDirectory && directory_ && restoringDirectory(*directory_))
        directory = directory_;
    TerminalPane::Creation creation;
    creation.headless = headless_;
    creation.directory = std::move(directory);
    // An absent outer optional means inherit; a present one holding nothing means explicitly no
    // profile.
    creation.profile = profile ? *profile : inheritedProfile();
    creation.restoredText = std::move(restoredText);
    creation.workspaceSession = std::move(workspaceSession);
    // The constructor can throw; nothing has been inserted by then, so the splitter stays as it
    // was.
    auto* pane = new TerminalPane(creation, app_.paneOptions(), clock_);
    // A position past the end is cut back: 5 in a splitter of 3 panes becomes 3, the end.
    const int position = at ? std::min(static_cast<int>(*at), split.count()) : split.count();
    // The splitter becomes the pane's parent and owner here, and that change of parent lets the
    // pane start its timers.
    split.insertWidget(position, pane);
    app_.registerAgentTerminal(pane->terminal());
    bindPane(*pane, split);
    // A page that has not been laid out may have no width to divide yet; the queued call below
    // then does the work.
    if (split.width() > 0) equalShares(split);
    // Once the new pane has its size, the shares are given again.
    QTimer::singleShot(0, this, [this, split = QPointer<QSplitter>(&split)] {
        if (split) equalShares(*split);
    });
    pane->terminal().setFocus();
    return pane;
}

void TerminalWindow::equalShares(QSplitter& split) {
    setShares(std::vector<double>(static_cast<std::size_t>(split.count()), 1.0), split);
}

void TerminalWindow::bindPane(TerminalPane& pane, QSplitter& split) {
    TerminalView& terminal = pane.terminal();
    // The pane and the splitter are held weakly because a report may come after they are gone. The
    // window is captured as a plain pointer, which is why its destructor unbinds the panes. The
    // splitter is fixed at this moment, so a pane that changes tabs must be bound again.
    QPointer<TerminalPane> weakPane(&pane);
    QPointer<QSplitter> weakSplit(&split);
    terminal.onExit = [this, weakPane] {
        // A workspace's shell goes on in its host; an ordinary pane closes with its program.
        if (!weakPane || workspace_) return;
        close(weakPane->terminal());
    };
    terminal.onTitle = [weakPane](const std::string& title) {
        if (weakPane) weakPane->receiveTitle(title);
    };
    pane.onShownTitle = [this] {
        if (syncTabTitles()) refreshTabLabels();
    };
    terminal.onBell = [this, weakSplit] {
        // No mark for a tab in view; elsewhere the mark stays until the tab is acknowledged, by
        // selection in the active window or by activation.
        if (!weakSplit || inView(weakSplit)) return;
        marks_.ring(weakSplit.data());
        refreshTabs();
    };
    terminal.onChrome = [this, weakSplit](const std::optional<ChromeDocument>&) {
        if (weakSplit) refreshActivity(weakSplit);
    };
    terminal.onAgentActivity = [this, weakSplit] {
        if (weakSplit) refreshActivity(weakSplit);
    };
    terminal.onFocusChange = [this, weakPane, weakSplit] {
        if (!weakPane || !weakSplit) return;
        // Only gaining the focus is recorded. On a loss the entry stays, so a return to the tab
        // finds the terminal last used there.
        if (weakPane->terminal().hasFocus()) tabFocus_[weakSplit.data()] = &weakPane->terminal();
        refreshPaneFocus();
    };
}

// Must clear every callback that `bindPane` sets, as most of them capture the window itself; a
// callback added there needs its line here.
void TerminalWindow::unbindPane(TerminalPane& pane) {
    TerminalView& terminal = pane.terminal();
    terminal.onExit = nullptr;
    terminal.onTitle = nullptr;
    terminal.onBell = nullptr;
    terminal.onChrome = nullptr;
    terminal.onAgentActivity = nullptr;
    terminal.onFocusChange = nullptr;
    pane.onShownTitle = nullptr;
}

std::vector<double> TerminalWindow::fractions(const std::vector<TerminalPane*>& panes) {
    std::vector<double> widths;
    for (const TerminalPane* pane : panes) widths.push_back(pane->width());
    // Qualified because the plain name would find this member instead of the free function.
    return ombrix::app::fractions(widths);
}

void TerminalWindow::setShares(const std::vector<double>& shares, QSplitter& split) {
    // The handles take width of their own: three panes in a splitter 902 wide with handles of 1
    // share 900.
    const int handles = split.handleWidth() * std::max(0, split.count() - 1);
    const double width = std::max(0, split.width() - handles);
    const auto positions = dividerPositions(shares, static_cast<std::size_t>(split.count()), width);
    if (!positions) return;
    QList<int> sizes;
    double previous = 0;
    // Positions count from the left edge while the splitter wants widths: dividers at 300 and 600
    // of 900 give 300, 300 and, after the loop, the remaining 300.
    for (double position : *positions) {
        sizes.append(static_cast<int>(position - previous + 0.5));
        previous = position;
    }
    sizes.append(static_cast<int>(width - previous + 0.5));
    split.setSizes(sizes);
}

void TerminalWindow::select(std::size_t index) {
    if (index >= tabs_.size()) return;
    // Has to come before `refreshTabs`, because `selectedTab` is derived from the stack's current
    // page.
    stack_->setCurrentWidget(tabs_[index].split);
    const Tab& tab = tabs_[index];
    // Selected in the key window, the tab has been seen.
    if (isActiveWindow()) marks_.acknowledge(tab.split);
    refreshTabs();
    if (TerminalPane* pane = rememberedPane(tab.split)) pane->terminal().setFocus();
    refreshPaneFocus();
}

void TerminalWindow::restoreTerminalFocus() {
    // A terminal that already has the focus keeps it, and so does the find field during a search,
    // so activating the window does not interrupt typing there.
    if (focusedTerminal() || commands_->find().editingFind()) return;
    const auto selected = selectedTab();
    if (!selected) return;
    if (TerminalPane* pane = rememberedPane(tabs_[*selected].split))
        pane->terminal().setFocus(Qt::OtherFocusReason);
}

void TerminalWindow::changeEvent(QEvent* event) {
    QWidget::changeEvent(event);
    // A minimised window is named by its icon text, to the desktop and to assistive programs
    // alike; without one it would go unnamed, like an untitled sheet.
    if (event->type() == QEvent::WindowTitleChange) setWindowIconText(windowTitle());
    if (event->type() != QEvent::ActivationChange || closing_) return;
    // The window became key (or stopped being it): the selected tab has been seen, and what
    // the person types goes to the pane they see focused, wherever the focus was left.
    if (isActiveWindow()) {
        acknowledgeSelectedTab();
        restoreTerminalFocus();
    }
    // Runs on losing activation as well as on gaining it, so the panes' focus display follows both
    // ways.
    refreshPaneFocus();
}

bool TerminalWindow::eventFilter(QObject* watched, QEvent* event) {
    // A menu closed with Escape leaves Qt's menu bar holding the keyboard in a mode of its own,
    // where a space or Return opens a menu and runs its first item. Once the menu has gone the
    // bar gives the keyboard back: Escape ends that mode, which returns the focus to where it
    // was, and the terminal takes it when it was nowhere of the person's.
    if (watched == menuBar_ && event->type() == QEvent::FocusIn) {
        // Queued so that the test runs after the focus change has been dealt with. With the window
        // as context the call is dropped if the window is deleted first.
        QMetaObject::invokeMethod(
            this,
            [this] {
                // An open popup means a menu is in use, and a bar that has lost the focus needs no
                // help; both are left alone.
                if (closing_ || !menuBar_->hasFocus() || QApplication::activePopupWidget()) return;
                QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
                QCoreApplication::sendEvent(menuBar_, &escape);
                if (menuBar_->hasFocus()) restoreTerminalFocus();
            },
            Qt::QueuedConnection);
    }
    // The filter only watches: the event still goes on to the menu bar unless the base class stops
    // it.
    return QWidget::eventFilter(watched, event);
}

}  // namespace ombrix::app
