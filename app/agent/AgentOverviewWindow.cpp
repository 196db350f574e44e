/*
 * Shows the terminal panes of the app's windows in a table, keeps it current from a timer while
 * the window is visible, and runs the buttons' actions on the selected pane through the hooks in
 * functions_. allEntries collects the facts and builds the rows, refresh filters them into
 * entries_, and configure writes them to the cells. Index i of entries_ is table row i, which is
 * how selectedEntry finds the pane behind a selection. Each refresh replaces entries_, so a
 * pointer or reference into it must not be used afterwards.
 */
#include "app/agent/AgentOverviewWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include <exception>

#include "app/agent/AgentWindowParts.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/TerminalPane.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {

namespace {

// Follows agentOverviewColumns, 9 entries now, so an entry added there adds a column here.
constexpr int columnCount = static_cast<int>(std::size(agentOverviewColumns));

// The title doubles as the object name, so retitling a button also changes the name it is found
// by. The button has no parent until a layout adopts it.
QPushButton* button(const char* title, const char* help = nullptr) {
    auto* result = new QPushButton(QString::fromUtf8(title));
    result->setObjectName(QString::fromUtf8(title));
    if (help) result->setAccessibleDescription(QString::fromUtf8(help));
    return result;
}

}  // namespace

void AgentOverviewTable::keyPressEvent(QKeyEvent* event) {
    // Leaves out the keypad modifier, so Enter on the numeric keypad works like Return. With
    // Shift, Control, Alt or Meta held, or with no row selected, the key goes to the base class.
    const Qt::KeyboardModifiers held =
        event->modifiers() &
        (Qt::ShiftModifier | Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier);
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) && held == 0 &&
        !selectionModel()->selectedRows().isEmpty()) {
        emit returnPressed();
        return;
    }
    QTableWidget::keyPressEvent(event);
}

AgentOverviewWindow::AgentOverviewWindow(AgentOverviewFunctions functions,
                                         dispatch::TimerClock& clock)
    : functions_(std::move(functions)), clock_(clock) {
    setWindowTitle(QStringLiteral("Agent Overview"));
    setObjectName(QStringLiteral("agent-overview"));
    setWindowFlag(Qt::Window);
    resize(1360, 340);

    table_ = new AgentOverviewTable(0, columnCount, this);
    table_->setObjectName(QStringLiteral("agent-overview-table"));
    for (int i = 0; i < columnCount; ++i) {
        auto* header = new QTableWidgetItem(QString::fromUtf8(agentOverviewColumns[i].title));
        header->setData(Qt::UserRole, QString::fromUtf8(agentOverviewColumns[i].identifier));
        table_->setHorizontalHeaderItem(i, header);
        table_->setColumnWidth(i, agentOverviewColumns[i].width);
    }
    prepareAgentTable(*table_);
    table_->setAccessibleName(QStringLiteral("Terminal panes and their controllers"));
    table_->setAccessibleDescription(QStringLiteral(
        "Select a terminal with the arrow keys. Show Terminal focuses it and its approval "
        "request, if one is waiting. Reclaim Control returns input to you without stopping its "
        "running process."));
    connect(table_, &QTableWidget::cellDoubleClicked, this, [this] { showSelected(); });
    connect(table_, &AgentOverviewTable::returnPressed, this, [this] { showSelected(); });
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] { updateButtons(); });

    filter_ = new QComboBox;
    filter_->setObjectName(QStringLiteral("Attention filter"));
    filter_->setAccessibleName(QStringLiteral("Attention filter"));
    // The titles go in before the signal is connected: the first one moves the index from -1 to 0,
    // which would otherwise run refresh before unreadOnly_ and nextButton_ are created.
    for (const char* title : agentOverviewFilterTitles) filter_->addItem(QString::fromUtf8(title));
    connect(filter_, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
    unreadOnly_ = new QCheckBox(QStringLiteral("Unread Only"));
    unreadOnly_->setObjectName(QStringLiteral("Unread Only"));
    connect(unreadOnly_, &QCheckBox::toggled, this, [this] { refresh(); });
    nextButton_ = button("Next Needing Attention");
    connect(nextButton_, &QPushButton::clicked, this, [this] { (void)showNextNeedingAttention(); });
    historyButton_ = button("Request History\u2026",
                            "Inspect pending requests, decisions and input receipts for this "
                            "launch.");
    connect(historyButton_, &QPushButton::clicked, this, [this] {
        if (functions_.history) functions_.history();
    });
    auto* top = new QHBoxLayout;
    top->setSpacing(8);
    top->addWidget(filter_);
    top->addWidget(unreadOnly_);
    top->addWidget(nextButton_);
    top->addWidget(historyButton_);
    top->addStretch();

    auto* note = new QLabel(QStringLiteral(
        "Local workspaces require individual approval. Trusted clients apply only to ordinary "
        "panes. Program reports and shell directories are unverified."));
    note->setWordWrap(true);
    QFont small = note->font();
    small.setPointSizeF(11);
    note->setFont(small);
    note->setForegroundRole(QPalette::PlaceholderText);
    note->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    // A box layout gives a wrapping label one line; the sentence takes two at the usual width.
    note->setMinimumHeight(note->fontMetrics().lineSpacing() * 2);
    showButton_ = button("Show Terminal");
    connect(showButton_, &QPushButton::clicked, this, [this] { showSelected(); });
    reclaimButton_ = button("Reclaim Control",
                            "Revokes the selected agent's input control and unused command "
                            "approval. Does not stop the running process.");
    connect(reclaimButton_, &QPushButton::clicked, this, [this] { reclaimSelected(); });
    resumeButton_ = button("Resume Conversation",
                           "Starts the selected pane's restored agent conversation by its ID at "
                           "the pane's idle shell prompt.");
    connect(resumeButton_, &QPushButton::clicked, this, [this] { resumeSelected(); });
    reviewButton_ = button("Review Task");
    connect(reviewButton_, &QPushButton::clicked, this, [this] { reviewSelected(); });
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(8);
    bottom->addWidget(note, 1);
    for (QPushButton* b : {showButton_, reclaimButton_, resumeButton_, reviewButton_})
        bottom->addWidget(b);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(12, 10, 12, 10);
    layout->setSpacing(8);
    layout->addLayout(top);
    layout->addWidget(table_, 1);
    layout->addLayout(bottom);
    // The 24 are the left and right margins of 12 each, so the top row is not cut off. A size hint
    // of 640 gives a minimum width of 664; a hint of 400 gives 424, and 520 wins.
    setMinimumSize(std::max(520, top->sizeHint().width() + 24), 200);

    // Each widget is chained to the next, starting at the table. This comes after the layouts have
    // made them children of the window, because setTabOrder needs both widgets in the same window.
    QWidget* order[] = {table_,  showButton_, reclaimButton_, resumeButton_, reviewButton_,
                        filter_, unreadOnly_, nextButton_,    historyButton_};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        QWidget::setTabOrder(order[i], order[i + 1]);
    table_->setFocus();
    refresh();
}

AgentOverviewWindow::~AgentOverviewWindow() = default;

void AgentOverviewWindow::showWindow() {
    show();
    refresh();
    table_->setFocus();
    // A second call while the window is open keeps the running timer. closeEvent empties timer_,
    // so showing the window again after a close starts a new one.
    if (timer_) return;
    timer_ = everySecond(this, clock_, &AgentOverviewWindow::tick);
}

void AgentOverviewWindow::closeEvent(QCloseEvent* event) {
    stopTimer();
    QWidget::closeEvent(event);
}

void AgentOverviewWindow::stopTimer() {
    timer_.reset();
}

void AgentOverviewWindow::tick() {
    // A window hidden without a close event still has its timer, so the tick itself checks for
    // visibility and spares the panes the polling.
    if (!isVisible()) return;
    // Polling only asks for a snapshot; it arrives through the view and the next tick shows it.
    if (functions_.source)
        for (TerminalWindow* window : functions_.source())
            for (TerminalPane* pane : window->panes()) pane->terminal().poll();
    refresh();
}

// Returns the panes in the order of the windows and their panes, with no filter applied. A hook
// that is not set leaves its input at the default, and without a source the list is empty.
std::vector<AgentOverviewWindow::Entry> AgentOverviewWindow::allEntries() const {
    std::vector<Entry> entries;
    if (!functions_.source) return entries;
    const bool requestsEnabled = functions_.requestsEnabled && functions_.requestsEnabled();
    for (TerminalWindow* window : functions_.source()) {
        for (TerminalPane* pane : window->panes()) {
            TerminalView& view = pane->terminal();
            const std::shared_ptr<TerminalSession>& session = view.session();
            if (!session) continue;
            const std::uint64_t id = session->id();
            AgentOverviewRow::Inputs inputs;
            inputs.sessionID = id;
            // Points into the view's own snapshot. That is enough, because the row constructor
            // below copies what it needs and inputs ends with this iteration.
            inputs.snapshot = view.snapshot() ? &*view.snapshot() : nullptr;
            inputs.requestsEnabled = requestsEnabled && session->acceptsLocalAgentRequests();
            if (functions_.pending) inputs.pending = functions_.pending(id);
            if (functions_.agentSession) inputs.agentSession = functions_.agentSession(id);
            if (functions_.trustedExecution)
                inputs.trustedExecution = functions_.trustedExecution(id);
            inputs.attention = view.agentAttention();
            if (view.agentTask) inputs.taskLabel = view.agentTask->label();
            inputs.workspace = session->workspace();
            inputs.disconnected = session->workspaceDisconnected();
            entries.push_back({window, &view, AgentOverviewRow(inputs)});
        }
    }
    return entries;
}

// Cells are created on first use and then kept, so flags and colour are set once while text and
// weight are compared on each refresh.
void AgentOverviewWindow::configure(int row, const Entry& entry) {
    for (int column = 0; column < columnCount; ++column) {
        const AgentOverviewColumn& spec = agentOverviewColumns[column];
        QTableWidgetItem* cell = table_->item(row, column);
        if (!cell) {
            cell = new QTableWidgetItem;
            cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            if (spec.column == AgentOverviewRow::Column::Program ||
                spec.column == AgentOverviewRow::Column::Directory)
                cell->setForeground(palette().brush(QPalette::PlaceholderText));
            table_->setItem(row, column, cell);
        }
        const QString text = QString::fromStdString(entry.row.text(spec.column));
        // The model tells assistive technology about the cells whose text changed, and only
        // those: unchanged texts are not set again.
        if (cell->text() != text) {
            cell->setText(text);
            cell->setData(Qt::AccessibleTextRole, QString::fromUtf8(spec.title) + ": " + text);
        }
        // Bold marks a pane under agent control. Comparing first avoids a change signal from the
        // model on each tick for a font that stays the same.
        if (spec.column == AgentOverviewRow::Column::Control &&
            cell->font().bold() != entry.row.agentControlled) {
            QFont font = cell->font();
            font.setBold(entry.row.agentControlled);
            cell->setFont(font);
        }
    }
}

void AgentOverviewWindow::refresh() {
    const Entry* selected = selectedEntry();
    // The id is copied out now because selected points into entries_, which is replaced below.
    const std::optional<std::uint64_t> selectedID =
        selected ? std::optional(selected->row.sessionID) : std::nullopt;

    std::vector<Entry> all = allEntries();
    const AgentOverviewRow::Filter filter =
        agentOverviewFilter(filter_->currentText().toStdString());
    std::vector<Entry> kept;
    bool anyNeedsAttention = false;
    for (Entry& entry : all) {
        // Counted before the filter, since showNextNeedingAttention also reaches panes the filter
        // hides. It must also come before the next line, which may move the entry away.
        anyNeedsAttention = anyNeedsAttention || entry.row.needsAttention();
        if (entry.row.passes(filter, unreadOnly_->isChecked())) kept.push_back(std::move(entry));
    }
    nextButton_->setEnabled(anyNeedsAttention);

    // The same ids in the same order allow an update in place, which keeps selection and scroll
    // position. Panes 3, 5 becoming 5, 3 or 3, 5, 8 lead to a rebuild.
    const bool samePanes = std::ranges::equal(kept, entries_, [](const Entry& a, const Entry& b) {
        return a.row.sessionID == b.row.sessionID;
    });
    entries_ = std::move(kept);
    if (samePanes) {
        for (std::size_t i = 0; i < entries_.size(); ++i)
            configure(static_cast<int>(i), entries_[i]);
        updateButtons();
        return;
    }
    // Keeps the table from emitting itemSelectionChanged while rows are cleared and filled, when
    // row and entry may not match yet. For the same reason updateButtons is called by hand at the
    // end.
    const QSignalBlocker quiet(table_);
    table_->clearSelection();
    // Going through 0 deletes the old cells, so configure starts with fresh ones and no text or
    // bold font carries over to another pane.
    table_->setRowCount(0);
    table_->setRowCount(static_cast<int>(entries_.size()));
    for (std::size_t i = 0; i < entries_.size(); ++i) configure(static_cast<int>(i), entries_[i]);
    if (selectedID) {
        const auto found = std::ranges::find_if(
            entries_, [&](const Entry& entry) { return entry.row.sessionID == *selectedID; });
        if (found != entries_.end()) {
            table_->selectRow(static_cast<int>(found - entries_.begin()));
        } else if (isActiveWindow()) {
            // The selected pane has left the list. Focus goes to the table, as updateButtons is
            // about to disable the buttons that act on a selection.
            table_->setFocus();
        }
    }
    updateButtons();
}

// The result points into entries_ and is good only until the next refresh. It is null when nothing
// is selected or the row has no entry.
const AgentOverviewWindow::Entry* AgentOverviewWindow::selectedEntry() const {
    const QModelIndexList rows = table_->selectionModel()->selectedRows();
    if (rows.isEmpty()) return nullptr;
    const int row = rows.front().row();
    if (row < 0 || static_cast<std::size_t>(row) >= entries_.size()) return nullptr;
    return &entries_[static_cast<std::size_t>(row)];
}

bool AgentOverviewWindow::usable(const Entry& entry) {
    return entry.terminal && !entry.terminal->stopped();
}

void AgentOverviewWindow::updateButtons() {
    const Entry* entry = selectedEntry();
    // False for a null entry as well, so the tests below that start with live never dereference
    // one.
    const bool live = entry && usable(*entry);
    showButton_->setEnabled(live && entry->window);
    reclaimButton_->setEnabled(live && entry->row.agentControlled);
    resumeButton_->setEnabled(live && functions_.canResume &&
                              functions_.canResume(*entry->terminal));
    reviewButton_->setEnabled(live && entry->terminal->agentTask.has_value());
}

void AgentOverviewWindow::select(std::uint64_t sessionID) {
    const auto found = std::ranges::find_if(
        entries_, [&](const Entry& entry) { return entry.row.sessionID == sessionID; });
    if (found != entries_.end()) table_->selectRow(static_cast<int>(found - entries_.begin()));
    updateButtons();
}

// Callers must have checked the window and usable() first, since both pointers are dereferenced
// here. Clearing unread does not mark a pane with pending approvals as read, because the row
// constructor sets unread for those itself.
void AgentOverviewWindow::reveal(const Entry& entry) {
    entry.terminal->agentAttention().unread = false;
    if (functions_.onShow) functions_.onShow(*entry.window, *entry.terminal);
}

// Returns false only when no pane needs attention. A pane that was chosen but cannot be shown
// still gives true.
bool AgentOverviewWindow::showNextNeedingAttention() {
    const std::vector<Entry> all = allEntries();
    std::vector<AgentOverviewRow> rows;
    rows.reserve(all.size());
    for (const Entry& entry : all) rows.push_back(entry.row);
    const auto presented = [this](std::uint64_t id) {
        return functions_.hasPresentedApproval && functions_.hasPresentedApproval(id);
    };
    const std::optional<std::uint64_t> next =
        AgentOverviewRow::nextNeedingAttention(rows, presented, lastAttentionPane_);
    if (!next) return false;
    // Stored before the pane is shown, so the next call moves past it even if showing it is not
    // possible.
    lastAttentionPane_ = next;

    const auto shown = [&] {
        return std::ranges::any_of(
            entries_, [&](const Entry& entry) { return entry.row.sessionID == *next; });
    };
    if (!shown()) {
        // Without the blockers each of the two changes would run its own refresh. If the filter is
        // "Failed" and the next pane is waiting, the filter goes back to index 0, "All Panes", and
        // one refresh lists the pane for select.
        const QSignalBlocker quietFilter(filter_);
        const QSignalBlocker quietUnread(unreadOnly_);
        filter_->setCurrentIndex(0);
        unreadOnly_->setChecked(false);
        refresh();
    }
    select(*next);
    // Searched in the local list, which refresh does not touch. The search cannot fail, because
    // next was picked from rows made of this same list.
    const auto chosen =
        std::ranges::find_if(all, [&](const Entry& entry) { return entry.row.sessionID == *next; });
    if (chosen->window && usable(*chosen)) {
        reveal(*chosen);
        refresh();
    }
    return true;
}

void AgentOverviewWindow::showSelected() {
    const Entry* entry = selectedEntry();
    if (!entry || !entry->window || !usable(*entry)) return;
    // onShow runs code outside this class, and a refresh during that call would replace entries_
    // and leave a reference into it dangling.
    const Entry copy = *entry;
    reveal(copy);
    refresh();
}

void AgentOverviewWindow::reclaimSelected() {
    const Entry* entry = selectedEntry();
    if (!entry || !entry->row.agentControlled || !entry->terminal) return;
    // entry is not used after this call. The refresh reads whatever snapshot the view holds by
    // then, and a later tick picks up a change that arrives afterwards.
    entry->terminal->reclaimAgentControl(false);
    refresh();
}

void AgentOverviewWindow::resumeSelected() {
    const Entry* entry = selectedEntry();
    // canResume is asked again at the click, because the button's state dates from the last
    // updateButtons and the shell may have become busy since.
    if (!entry || !entry->window || !entry->terminal || !functions_.canResume ||
        !functions_.canResume(*entry->terminal) || !functions_.resume)
        return;
    const Entry copy = *entry;
    try {
        functions_.resume(*copy.terminal);
        if (copy.window && copy.terminal && functions_.onShow)
            functions_.onShow(*copy.window, *copy.terminal);
    } catch (const std::exception& error) {
        // The alert is opened without blocking, belongs to this window and deletes itself on
        // closing. Plain text keeps Qt from rendering markup that the error message may contain.
        auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Agent Overview"),
                                      QString::fromUtf8(error.what()), QMessageBox::Ok, this);
        alert->setObjectName(QStringLiteral("resume-error"));
        alert->setTextFormat(Qt::PlainText);
        alert->setWindowModality(Qt::WindowModal);
        alert->setAttribute(Qt::WA_DeleteOnClose);
        alert->open();
    }
    refresh();
}

// Only the task is handed to the hook, so the window is not checked, and the list is not refreshed
// afterwards.
void AgentOverviewWindow::reviewSelected() {
    const Entry* entry = selectedEntry();
    if (!entry || !entry->terminal || !entry->terminal->agentTask || !functions_.review) return;
    functions_.review(entry->terminal->agentTask->task);
}

}  // namespace ombrix::app
