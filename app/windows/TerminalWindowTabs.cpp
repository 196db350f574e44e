// The tab strip kept in step with the tabs: chips, labels, the window title, activity marks and
// their acknowledgement, selection by number and by neighbour, and the panes' focus veils.
#include <QHBoxLayout>
#include <QMenu>
#include <QSplitter>
#include <QStackedWidget>

#include "app/view/widgets/TerminalView.h"
#include "app/windows/TabChip.h"
#include "app/windows/TabStripRules.h"
#include "app/windows/TabTitle.h"
#include "app/windows/TerminalWindow.h"

#include "app/windows/TerminalWindowCommands.h"
#include "app/windows/TerminalWindowHost.h"
#include "app/windows/TitlebarStrip.h"

namespace ombrix::app {

namespace {

// Qt's widgets take QString, while the labels and shortcuts here are UTF-8 std::string.
QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

// Every chip gets stretch 1 in the strip's layout, so the chips share its width evenly and these
// two limits bound each share.
constexpr int chipMinimumWidth = 64;
constexpr int chipWidth = 240;

}  // namespace

// The bell mark is put in front only for display and is not stored in tab.label; syncTabTitles
// compares the stored label with the title, and a stored mark would look like a changed title.
std::string TerminalWindow::displayLabel(const Tab& tab) const {
    if (marks_.isBelled(tab.split)) return std::string(TabTitle::bellMark) + tab.label;
    return tab.label;
}

// Each entry holds a bare pointer to its pane's snapshot, or null when the pane has none, so the
// result is meant for immediate use and not for keeping.
std::vector<TabActivityPane> TerminalWindow::activityPanes(const QSplitter* split) const {
    std::vector<TabActivityPane> result;
    for (TerminalPane* pane : panes(split)) {
        const auto& snapshot = pane->terminal().snapshot();
        result.push_back({snapshot ? &*snapshot : nullptr, std::nullopt});
    }
    return result;
}

// A tab without a split gives the default activity. refreshTabs compares the result with what the
// chip already shows.
TabActivity TerminalWindow::activity(const Tab& tab) const {
    if (!tab.split) return {};
    return tabActivity(activityPanes(tab.split), marks_.isBelled(tab.split),
                       marks_.isFinished(tab.split), app_.reduceMotion());
}

// Brings the whole strip in line with tabs_. Titles are synced first because the chip labels are
// read from tab.label, then chips are removed or added until the counts match, and then each chip
// gets its tab's state and handlers. The window title and the focus veils come last.
void TerminalWindow::refreshTabs() {
    syncTabTitles();
    // Chips match tabs by position, not by identity, so surplus ones go from the end. When the
    // first of three tabs closes, the third chip is deleted and the other two take over the tabs
    // now at 0 and 1.
    while (tabChips_.size() > tabs_.size()) {
        delete tabChips_.back();
        tabChips_.pop_back();
    }
    while (tabChips_.size() < tabs_.size()) {
        auto* chip = new TabChip(&bar_->tabStrip());
        chip->setMinimumWidth(chipMinimumWidth);
        chip->setMaximumWidth(chipWidth);
        chip->setFixedHeight(TitlebarStrip::height);
        chip->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        bar_->chips().addWidget(chip, 1);
        tabChips_.push_back(chip);
    }
    const auto selected = selectedTab();
    for (std::size_t i = 0; i < tabs_.size(); ++i) {
        TabChip& chip = *tabChips_[i];
        const Tab& tab = tabs_[i];
        chip.setLabel(qt(displayLabel(tab)));
        bool changed = false;
        // Collects the differences, so that a chip is refreshed at most once per pass, and not for
        // these fields when none of them changed.
        auto assign = [&changed](bool& field, bool value) {
            if (field == value) return;
            field = value;
            changed = true;
        };
        assign(chip.isSelected, selected == i);
        assign(chip.isSole, tabs_.size() == 1);
        const TabActivity now = activity(tab);
        if (now != chip.activityMark().activity()) {
            chip.activityMark().setActivity(now);
            changed = true;
        }
        if (changed) chip.refresh();
        // Shortcut numbers start at 1 while tab positions start at 0.
        chip.setShortcut(qt(chipShortcut(i + 1, tabs_.size())));
        // The handlers hold the split, not the index: tabs can change places, so the index is
        // looked up when the chip is used. QPointer turns null once the splitter is destroyed,
        // which makes a late click do nothing.
        QPointer<QSplitter> split(tab.split);
        chip.onSelect = [this, split] {
            const auto index = split ? indexOf(split) : std::nullopt;
            if (!index) return;
            recordTabPress(split);
            select(*index);
        };
        // A chip's drag belongs to the window: the pressed chip keeps reporting while the tabs
        // under the chips change places.
        chip.onDrag = [this](QPointF point) { dragTab(point); };
        chip.onDrop = [this](QPointF point) { dropTab(point); };
        chip.onCancelDrag = [this] { cancelTabDrag(); };
        // A tab that is gone yields an empty menu owned by the window, not null.
        chip.contextMenu = [this, split]() -> QMenu* {
            return split && indexOf(split) ? tabMenu(split) : new QMenu(this);
        };
        chip.onClose = [this, split] {
            if (split) closeTabs({split.data()}, QString::fromLatin1(CloseTexts::tab));
        };
        // The strip's handler is read at the click, so one assigned later is still found.
        chip.onSoleDoubleClick = [this] {
            if (bar_->onDoubleClick) bar_->onDoubleClick();
        };
    }
    refreshWindowTitle();
    refreshPaneFocus();
}

// Takes each tab's title from its focused pane, or else from its remembered one. A workspace name
// wins over an agent task, which wins over the pane's shown title, with the app's name last;
// workspace "api" on host "dev" gives "api @ dev". Only tab.label is written, and the result tells
// the caller whether the chips need new labels.
bool TerminalWindow::syncTabTitles() {
    bool changed = false;
    TerminalView* focused = focusedTerminal();
    for (Tab& tab : tabs_) {
        TerminalPane* titlePane = nullptr;
        for (TerminalPane* pane : panes(tab.split))
            if (&pane->terminal() == focused) titlePane = pane;
        if (!titlePane) titlePane = rememberedPane(tab.split);
        // With no pane to ask, the tab keeps the label it had.
        if (!titlePane) continue;
        std::string title;
        if (workspace_) {
            title = workspace_->name;
            if (workspace_->host && !workspace_->host->empty()) title += " @ " + *workspace_->host;
        } else if (const auto& task = titlePane->terminal().agentTask) {
            title = task->label();
        } else {
            title = titlePane->titles().shown.value_or(std::string(TabTitle::appName));
        }
        if (tab.label != title) {
            tab.label = std::move(title);
            changed = true;
        }
    }
    return changed;
}

// The light path for changed text only. Both sizes are checked because a tab can be added before
// refreshTabs has made its chip.
void TerminalWindow::refreshTabLabels() {
    for (std::size_t i = 0; i < tabs_.size() && i < tabChips_.size(); ++i)
        tabChips_[i]->setLabel(qt(displayLabel(tabs_[i])));
    refreshWindowTitle();
}

// Hands over the bare label with the bell flag beside it, not displayLabel's marked text. With no
// tab selected the old title stays.
void TerminalWindow::refreshWindowTitle() {
    const auto selected = selectedTab();
    if (!selected) return;
    const Tab& tab = tabs_[*selected];
    setWindowTitle(qt(TabTitle::window(tab.label, marks_.isBelled(tab.split))));
}

// The marks must be updated first, since refreshTabs reads them through activity().
void TerminalWindow::refreshActivity(const QSplitter* split) {
    marks_.updateWorking(split, activityPanes(split), inView(split));
    refreshTabs();
}

void TerminalWindow::acknowledgeSelectedTab() {
    const auto selected = selectedTab();
    if (!selected) return;
    if (marks_.acknowledge(tabs_[*selected].split)) refreshTabs();
}

// Takes a tab number and lets numberedTab turn it into a position; selectTabAt takes the
// zero-based position itself.
void TerminalWindow::selectTab(int index) {
    if (const auto tab = numberedTab(index, tabs_.size())) select(*tab);
}

void TerminalWindow::selectTabAt(std::size_t index) {
    if (index < tabs_.size()) select(index);
}

void TerminalWindow::selectAdjacentTab(int offset) {
    const auto selected = selectedTab();
    if (!selected) return;
    if (const auto tab = adjacentTab(*selected, offset, tabs_.size())) select(*tab);
}

// Covers every tab, not just the selected one. In a tab without the focus the remembered pane
// counts as focused, and with neither to mark, all panes of a split tab are dimmed. A lone pane is
// plain, having nothing to stand out from.
void TerminalWindow::refreshPaneFocus() {
    TerminalView* focused = focusedTerminal();
    const bool contrast = app_.increaseContrast();
    for (const Tab& tab : tabs_) {
        const auto inTab = panes(tab.split);
        TerminalPane* marked = nullptr;
        for (TerminalPane* pane : inTab)
            if (&pane->terminal() == focused) marked = pane;
        if (!marked) marked = rememberedPane(tab.split);
        for (TerminalPane* pane : inTab) {
            PaneFocusVeil& veil = pane->veil();
            veil.setIncreaseContrast(contrast);
            const SRGBColor background = pane->terminal().renderAppearance().backgroundColor();
            veil.setColor(QColor::fromRgbF(background.red, background.green, background.blue));
            if (inTab.size() < 2) {
                veil.setState(PaneFocusVeil::State::Plain);
            } else {
                veil.setState(pane == marked ? PaneFocusVeil::State::Focused
                                             : PaneFocusVeil::State::Dimmed);
            }
        }
    }
    // A focus move can change which pane names the tab. refreshTabs has already synced the titles
    // when it calls this, so the check mostly matters for other callers.
    if (syncTabTitles()) refreshTabLabels();
    // The window's chrome colour follows the focused terminal, so it is checked again here.
    if (commands_) commands_->commands().refreshChrome();
}

}  // namespace ombrix::app
