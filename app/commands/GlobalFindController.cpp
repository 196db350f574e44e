/*
 * Runs the panel that searches open terminals, lists the hits and brings the chosen one to the
 * front. Edits, scope changes and showing the panel start a search, which calls back for its
 * targets and later delivers a result to apply. Each result carries a token, compared with the
 * search's current generation so that late results are dropped and older rows cannot be opened.
 * Rows, table and status line are refreshed together by publish. Opening a hit looks its pane up
 * again by session id, since the pane may have closed since the search.
 */
#include "app/commands/GlobalFindController.h"

#include <QButtonGroup>
#include <QEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSplitter>
#include <QTableWidget>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <exception>

#include "app/bridge/TerminalSession.h"
#include "app/commands/GlobalFindApplication.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/TerminalPane.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {

namespace {

// The length is passed on because a string_view need not end in a zero byte.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QFont sized(QFont font, double points, QFont::Weight weight = QFont::Normal) {
    font.setPointSizeF(points);
    font.setWeight(weight);
    return font;
}

/// Secondary text: the placeholder colour of the palette the label has where it is shown.
void secondary(QLabel& label) {
    label.setForegroundRole(QPalette::PlaceholderText);
}

// The context object ties each timer to the panel: Qt drops the task if the panel is destroyed
// first. A zero delay runs the task once control is back in the event loop, and 0.15 seconds
// becomes 150 milliseconds.
GlobalFindSearch::Queue qtQueue(QObject* context) {
    return {
        .later =
            [context](GlobalFindSearch::Task task) {
                QTimer::singleShot(0, context, std::move(task));
            },
        .after =
            [context](double seconds, GlobalFindSearch::Task task) {
                QTimer::singleShot(static_cast<int>(seconds * 1000), context, std::move(task));
            },
    };
}

/// `items` with the first one that `front` picks moved to the front.
template <class T, class Pick>
void moveToFront(std::vector<T>& items, Pick front) {
    // The rotation keeps the order of the others: picking c in a, b, c gives c, a, b. Nothing
    // changes when no item is picked.
    const auto it = std::find_if(items.begin(), items.end(), front);
    if (it != items.end()) std::rotate(items.begin(), it, it + 1);
}

// An untitled window gets a fixed name so that its header row in the results is not blank.
std::string windowTitleOf(const TerminalWindow& window) {
    const QString title = window.windowTitle();
    return title.isEmpty() ? std::string("Ombrix") : title.toStdString();
}

}  // namespace

// The search's callbacks capture this and read the scope, anchor and labels at the time they run,
// so they follow later changes. A caller may pass its own queue to control when tasks run;
// otherwise Qt timers are used.
GlobalFindController::GlobalFindController(GlobalFindApplication& app,
                                           std::optional<GlobalFindSearch::Queue> queue)
    : QWidget(nullptr, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint |
                           Qt::WindowMaximizeButtonHint),
      app_(app),
      scopeControl_(new QButtonGroup(this)),
      field_(new QLineEdit(this)),
      table_(new QTableWidget(this)),
      status_(new QLabel(this)),
      search_(
          {
              .windowClosed = [this] { return scope_ == GlobalFindScope::Window && !anchorOpen(); },
              .targets = [this] { return targets(); },
              .started = [this] { actionStatus_.clear(); },
              .searching =
                  [this] {
                      // Only the shown text changes here. The stored list status stays until apply
                      // replaces it.
                      statusText_ = globalFind::searching;
                      status_->setText(qs(statusText_));
                  },
              .apply = [this](GlobalFindSearch::Result result) { apply(std::move(result)); },
          },
          queue ? std::move(*queue) : qtQueue(this)) {
    setWindowTitle(QStringLiteral("Find in All Terminals"));
    setObjectName(QStringLiteral("global-find"));
    resize(680, 480);
    setMinimumSize(420, 280);

    auto* scopeRow = new QWidget(this);
    scopeRow->setObjectName(QStringLiteral("global-find-scope"));
    auto* scopeLayout = new QHBoxLayout(scopeRow);
    scopeLayout->setContentsMargins(0, 0, 0, 0);
    scopeLayout->setSpacing(0);
    for (const char* title : {"This Window", "All Terminals"}) {
        auto* segment = new QPushButton(QString::fromUtf8(title), scopeRow);
        segment->setCheckable(true);
        segment->setFocusPolicy(Qt::NoFocus);
        // The id is the number of buttons added so far: 0 for "This Window" and 1 for "All
        // Terminals". scopeChanged relies on these values.
        scopeControl_->addButton(segment, scopeControl_->buttons().size());
        scopeLayout->addWidget(segment);
    }
    scopeControl_->setExclusive(true);
    scopeControl_->button(1)->setChecked(true);
    // idClicked reports the user's clicks and not setChecked, so checking a segment from code
    // starts no search.
    connect(scopeControl_, &QButtonGroup::idClicked, this,
            [this](int segment) { scopeChanged(segment); });

    field_->setObjectName(QStringLiteral("global-find-query"));
    field_->setPlaceholderText(QStringLiteral("Find in open terminals"));
    field_->setAccessibleName(QStringLiteral("Find in open terminals"));
    field_->setClearButtonEnabled(true);
    field_->installEventFilter(this);
    // Edits go through schedule, while show and scopeChanged call run directly.
    connect(field_, &QLineEdit::textEdited, this,
            [this](const QString& text) { search_.schedule(text.toStdString()); });

    table_->setObjectName(QStringLiteral("global-find-results"));
    table_->setColumnCount(1);
    table_->setColumnWidth(0, 640);
    table_->horizontalHeader()->setVisible(false);
    table_->horizontalHeader()->setStretchLastSection(true);
    table_->verticalHeader()->setVisible(false);
    table_->setShowGrid(false);
    table_->setSelectionMode(QAbstractItemView::SingleSelection);
    table_->setSelectionBehavior(QAbstractItemView::SelectRows);
    table_->setEditTriggers(QAbstractItemView::NoEditTriggers);
    table_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Row texts are shortened to fit in fillTable, so sideways scrolling is not offered.
    table_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The focus stays in the query field, whose event filter moves the selection with the arrow
    // keys.
    table_->setFocusPolicy(Qt::NoFocus);
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this] { openSelected(); });

    status_->setObjectName(QStringLiteral("global-find-status"));
    status_->setFont(sized(status_->font(), 11));
    status_->setFixedHeight(16);
    // Plain text keeps Qt from reading a message as rich text.
    status_->setTextFormat(Qt::PlainText);
    secondary(*status_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 12, 16, 12);
    layout->setSpacing(8);
    layout->addWidget(scopeRow, 0, Qt::AlignLeft);
    layout->addWidget(field_);
    layout->addWidget(table_, 1);
    layout->addWidget(status_);
    field_->setFocus(Qt::OtherFocusReason);
}

GlobalFindController::~GlobalFindController() = default;

void GlobalFindController::show(TerminalWindow* anchor) {
    anchor_ = anchor;
    // The name is qualified because the overload taking an anchor hides the base class's show.
    QWidget::show();
    raise();
    activateWindow();
    field_->setFocus(Qt::OtherFocusReason);
    // The kept query is searched again on each show, since the terminals may have changed while
    // the panel was hidden. advance supplies the token for this run.
    search_.run(field_->text().toStdString(), search_.advance());
}

void GlobalFindController::scopeChanged(int segment) {
    // The scope must be set before the search runs, because its callbacks read it to choose the
    // targets.
    scope_ = segment != 0 ? GlobalFindScope::All : GlobalFindScope::Window;
    scopeControl_->button(scope_ == GlobalFindScope::All ? 1 : 0)->setChecked(true);
    search_.run(field_->text().toStdString(), search_.advance());
}

void GlobalFindController::apply(GlobalFindSearch::Result result) {
    // If generation 4 has begun when the result of token 3 arrives, the result is dropped and the
    // list stays as it was.
    if (result.token != search_.generation()) return;
    shownToken_ = result.token;
    hits_ = std::move(result.hits);
    listStatus_ =
        globalFind::message(hits_.size(), result.capped, result.query, result.closedWindow);
    // The rows must be rebuilt and published before a row is selected, since the selection refers
    // to rows of the filled table.
    rows_ = globalFind::displayRows(hits_);
    publish();
    // Moving down from no selection picks the first match. It is normally row 2, below a window
    // header and a tab header.
    if (const auto first = globalFind::movedSelection(rows_, std::nullopt, +1)) select(*first);
}

std::optional<std::size_t> GlobalFindController::selectedRow() const {
    const QModelIndexList selected = table_->selectionModel()->selectedRows();
    if (selected.isEmpty()) return std::nullopt;
    return static_cast<std::size_t>(selected.front().row());
}

void GlobalFindController::moveSelection(int delta) {
    const auto row = globalFind::movedSelection(rows_, selectedRow(), delta);
    if (!row) return;
    select(*row);
    // The view follows the selection because the table itself never has the keyboard focus.
    table_->scrollTo(table_->model()->index(static_cast<int>(*row), 0));
}

void GlobalFindController::openSelected() {
    // Until the newest search's result is shown, the selection belongs to an older one.
    if (search_.generation() != shownToken_) return;
    const auto row = selectedRow();
    // The row comes from the table while the hit comes from rows_, so the index is checked before
    // it is used.
    if (!row || *row >= rows_.size()) return;
    if (const auto* hit = std::get_if<GlobalFindHit>(&rows_[*row])) (void)activate(*hit);
}

std::string GlobalFindController::activate(const GlobalFindHit& hit) {
    // Hits keep a session id and no pointer to the view, so a pane closed since the search is
    // simply not found.
    TerminalView* view = locate(hit.sessionID);
    std::string sentence;
    if (!view) {
        sentence = globalFind::paneClosed;
    } else {
        std::expected<std::string, std::string> reply;
        try {
            reply = std::string(
                view->session()->call("find_reveal", globalFind::revealRequest(hit)).view());
        } catch (const std::exception& error) {
            // A thrown error is turned into a failed reply so that readReveal judges all outcomes
            // in one place.
            reply = std::unexpected(std::string(error.what()));
        }
        switch (globalFind::readReveal(reply)) {
        case globalFind::RevealOutcome::PaneClosed: sentence = globalFind::paneClosed; break;
        case globalFind::RevealOutcome::Expired: sentence = globalFind::matchExpired; break;
        case globalFind::RevealOutcome::Found:
            // The other panes are cleared before this one is brought forward, so that the revealed
            // match is the one left highlighted.
            clearOtherHighlights(*view);
            view->poll();
            app_.revealTerminal(*view);
            break;
        }
    }
    // After a successful reveal the sentence is empty, which lets publish show the list's own
    // status again.
    actionStatus_ = sentence;
    publish();
    return sentence;
}

bool GlobalFindController::eventFilter(QObject* watched, QEvent* event) {
    if (watched != field_ || event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    // Keypad Enter arrives with the keypad modifier, so that one has to be let through. Keys with
    // Ctrl, Alt or Meta are left to the field.
    if (key->modifiers() & ~(Qt::KeypadModifier | Qt::ShiftModifier)) return false;
    switch (key->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter: openSelected(); return true;
    // Hiding keeps the panel with its query and results; show then searches the same text again.
    case Qt::Key_Escape: hide(); return true;
    case Qt::Key_Down: moveSelection(+1); return true;
    case Qt::Key_Up: moveSelection(-1); return true;
    default: return false;
    }
}

bool GlobalFindController::anchorOpen() const {
    const auto& windows = app_.windows();
    // The anchor has to be in the application's list as well as non-null: a window that still
    // exists but is no longer listed counts as closed.
    return anchor_ && std::find(windows.begin(), windows.end(), anchor_.data()) != windows.end();
}

// Lists the panes to search, nearest to the user first: the anchor window, then each window's
// selected tab, then the focused pane of that tab. The rest keep their order. In window scope a
// closed anchor gives an empty list.
std::vector<GlobalFindTarget> GlobalFindController::targets() const {
    std::vector<TerminalWindow*> windows;
    if (scope_ == GlobalFindScope::All) {
        windows = app_.windows();
        moveToFront(windows, [this](TerminalWindow* w) { return anchor_ && w == anchor_.data(); });
    } else if (anchorOpen()) {
        windows = {anchor_.data()};
    }
    std::vector<GlobalFindTarget> found;
    for (TerminalWindow* window : windows) {
        // A persistent workspace's panes refuse requests made on the main thread.
        if (window->workspace()) continue;
        const std::string windowTitle = windowTitleOf(*window);
        // Pointers are collected so that the tabs can be reordered here without touching the
        // window, and so that the selected one can still be recognised by its address afterwards.
        std::vector<const TerminalWindow::Tab*> tabs;
        for (const auto& tab : window->tabs()) tabs.push_back(&tab);
        const auto selected = window->selectedTab();
        // Only the part up to the selected tab is rotated: with tabs A, B, C, D and C selected,
        // the order becomes C, A, B, D.
        if (selected && *selected < tabs.size())
            std::rotate(tabs.begin(), tabs.begin() + static_cast<long>(*selected),
                        tabs.begin() + static_cast<long>(*selected) + 1);
        for (const TerminalWindow::Tab* tab : tabs) {
            std::vector<TerminalPane*> panes = window->panes(tab->split);
            if (selected && tab == &window->tabs()[*selected]) {
                const TerminalView* focused = window->focusedTerminal();
                moveToFront(panes,
                            [focused](TerminalPane* p) { return &p->terminal() == focused; });
            }
            for (TerminalPane* pane : panes) {
                if (pane->terminal().stopped()) continue;
                // The target shares ownership of the session, so a pane closed during the search
                // does not leave it dangling.
                found.push_back(
                    {window, tab->split, windowTitle, tab->label, pane->terminal().session()});
            }
        }
    }
    return found;
}

TerminalView* GlobalFindController::locate(std::uint64_t sessionID) const {
    // All windows are searched whatever the scope, so a pane that has moved to another window is
    // still found. A stopped pane counts as gone.
    for (TerminalWindow* window : app_.windows()) {
        for (TerminalPane* pane : window->panes()) {
            TerminalView& view = pane->terminal();
            if (view.session()->id() == sessionID && !view.stopped()) return &view;
        }
    }
    return nullptr;
}

void GlobalFindController::clearOtherHighlights(const TerminalView& kept) {
    for (TerminalWindow* window : app_.windows()) {
        for (TerminalPane* pane : window->panes()) {
            TerminalView& view = pane->terminal();
            const auto& session = view.session();
            // Views that share the kept view's session are skipped too, since clearing there would
            // remove the match just revealed.
            if (&view == &kept || session->id() == kept.session()->id() || session->workspace())
                continue;
            try {
                (void)session->call("find", {{"clear", true}});
            } catch (const std::exception&) {
                // A pane that cannot be reached keeps nothing worth clearing.
            }
            view.poll();
        }
    }
}

// Callers pass match rows only; header rows are not selectable.
void GlobalFindController::select(std::size_t row) {
    table_->clearSelection();
    table_->setCurrentCell(static_cast<int>(row), 0,
                           QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
}

void GlobalFindController::publish() {
    // The sentence of the last action hides the list status until a starting search or a
    // successful reveal empties it.
    statusText_ = actionStatus_.empty() ? listStatus_ : actionStatus_;
    status_->setText(qs(statusText_));
    fillTable();
}

void GlobalFindController::fillTable() {
    // The selection is read first because clearing and resizing the table can lose it. It matters
    // when activate republishes the same rows.
    const auto selected = selectedRow();
    table_->clearContents();
    table_->setRowCount(static_cast<int>(rows_.size()));
    // The 12 pixels are the label's left and right margins of 6 each: a viewport 900 wide leaves
    // 888 for text. A width below 640 is counted as 640.
    const int width = std::max(table_->viewport()->width(), 640) - 12;
    for (std::size_t i = 0; i < rows_.size(); ++i) {
        const int row = static_cast<int>(i);
        auto* item = new QTableWidgetItem;
        auto* label = new QLabel;
        // Snippets and titles come from terminals and may hold something like "<b>", which must
        // appear as typed and not as formatting.
        label->setTextFormat(Qt::PlainText);
        label->setContentsMargins(6, 0, 6, 0);
        if (const auto* header = std::get_if<std::string>(&rows_[i])) {
            // Headers group the matches; only match rows can be chosen.
            item->setFlags(Qt::ItemIsEnabled);
            label->setObjectName(QStringLiteral("global-find-header"));
            label->setFont(sized(label->font(), 11, QFont::DemiBold));
            secondary(*label);
            label->setText(label->fontMetrics().elidedText(qs(*header), Qt::ElideRight, width));
            table_->setRowHeight(row, headerRowHeight);
        } else {
            const auto& hit = std::get<GlobalFindHit>(rows_[i]);
            item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            label->setObjectName(QStringLiteral("global-find-hit"));
            label->setFont(sized(label->font(), 12));
            // The metrics are taken after the font is set, since shortening has to measure with
            // the font that is drawn. Each of the two lines is shortened separately.
            const QFontMetrics metrics = label->fontMetrics();
            label->setText(
                metrics.elidedText(qs(globalFind::hitHeadline(hit)), Qt::ElideRight, width) +
                QLatin1Char('\n') + metrics.elidedText(qs(hit.snippet), Qt::ElideRight, width));
            // The accessible name carries the full texts, including what was cut from the visible
            // lines.
            label->setAccessibleName(qs(globalFind::hitAccessibleLabel(hit)));
            table_->setRowHeight(row, hitRowHeight);
        }
        // The table takes ownership of both the item and the label. The item carries the selection
        // flags, and the label draws the text.
        table_->setItem(row, 0, item);
        table_->setCellWidget(row, 0, label);
    }
    // The old row number is selected again only if it still exists and holds a match; after new
    // results it may be a header or lie past the end.
    if (selected && *selected < rows_.size() &&
        std::holds_alternative<GlobalFindHit>(rows_[*selected]))
        select(*selected);
}

}  // namespace ombrix::app
