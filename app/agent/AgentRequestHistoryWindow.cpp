/*
 * Lists the hub's command requests and permission decisions in a table and keeps that table
 * current. Rows come from the service, pass the status filter and the search in refresh(), and are
 * kept in rows_, whose index matches the table row. The timer, the filter, typed search text and a
 * finished receipt check all lead to refresh(), which ends in updateSelection() to set the buttons
 * and the texts below the table. A receipt check is a coroutine that can outlast the window, so
 * its progress is held in checking_ and unconfirmed_ and reaches the screen through the same path.
 */
#include "app/agent/AgentRequestHistoryWindow.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDateTime>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include "app/agent/AgentRequests.h"
#include "app/agent/AgentWindowParts.h"
#include "engine/common/utf8.h"

namespace ombrix::app {

namespace {

// Says what a cell shows, not where it stands: the position comes from the order of the columns
// array, so entries there can be moved without touching cellText().
enum class Column { Phase, Remaining, Target, Kind, Decision, Time, ID };

struct ColumnSpec {
    Column column;
    const char* title;
    int width;
};
constexpr ColumnSpec columns[] = {
    {Column::Phase, "Status", 165},           {Column::Remaining, "Time left", 78},
    {Column::Target, "Original target", 185}, {Column::Kind, "Request", 96},
    {Column::Decision, "Decision", 138},      {Column::Time, "Received", 100},
    {Column::ID, "Request ID", 180},
};
constexpr int columnCount = static_cast<int>(std::size(columns));

QString cellText(const AgentRequestHistoryRow& row, Column column) {
    switch (column) {
    case Column::Phase: return QString::fromUtf8(AgentRequestHistoryRow::label(row.phase));
    case Column::Remaining:
        // A request with 42 seconds left shows "42 s"; one without a remaining time shows a dash,
        // not zero.
        return row.remaining ? QString::number(*row.remaining) + QStringLiteral(" s")
                             : QStringLiteral("\u2014");
    case Column::Target: return QString::fromStdString(row.target);
    case Column::Kind: return QString::fromStdString(row.kind);
    case Column::Decision: return QString::fromStdString(row.decision);
    case Column::Time: {
        // The time point is turned into milliseconds since the epoch for Qt, which converts it to
        // local time. The cell then keeps just the time of day, in the short format of the user's
        // locale.
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(row.received.time_since_epoch());
        return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms.count()).time(),
                                  QLocale::ShortFormat);
    }
    case Column::ID: return QString::fromStdString(row.key.id);
    }
    return {};
}

// Leaves a label alone when its text is unchanged, because the labels are set again on every
// refresh, as often as once a second.
void setText(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
}

}  // namespace

AgentRequestHistoryWindow::AgentRequestHistoryWindow(AgentRequests& service,
                                                     dispatch::TimerClock& clock)
    : service_(service), clock_(clock) {
    setWindowTitle(QStringLiteral("Agent Request History"));
    setObjectName(QStringLiteral("agent-request-history"));
    setWindowFlag(Qt::Window);
    resize(1010, 395);
    setMinimumSize(680, 295);

    filter_ = new QComboBox;
    filter_->setObjectName(QStringLiteral("Request status filter"));
    filter_->setAccessibleName(QStringLiteral("Request status filter"));
    for (const char* title : agentRequestHistoryFilterTitles)
        filter_->addItem(QString::fromUtf8(title));
    // Connected after the items are added: the first addItem moves the index from -1 to 0, and a
    // refresh() at that moment would use search_ and table_ while they are still null.
    connect(filter_, &QComboBox::currentIndexChanged, this, [this] { refresh(); });
    search_ = new QLineEdit;
    search_->setObjectName(QStringLiteral("history-search"));
    search_->setPlaceholderText(QStringLiteral("Find request ID or target"));
    search_->setAccessibleName(QStringLiteral("Find request ID or original target"));
    search_->setClearButtonEnabled(true);
    connect(search_, &QLineEdit::textChanged, this, [this] { refresh(); });
    summary_ = new QLabel;
    summary_->setObjectName(QStringLiteral("history-summary"));
    summary_->setForegroundRole(QPalette::PlaceholderText);
    auto* top = new QHBoxLayout;
    top->setSpacing(12);
    top->addWidget(filter_);
    top->addWidget(search_, 1);
    top->addWidget(summary_);

    table_ = new QTableWidget(0, columnCount);
    table_->setObjectName(QStringLiteral("history-table"));
    for (int i = 0; i < columnCount; ++i) {
        table_->setHorizontalHeaderItem(i,
                                        new QTableWidgetItem(QString::fromUtf8(columns[i].title)));
        table_->setColumnWidth(i, columns[i].width);
    }
    prepareAgentTable(*table_);
    table_->setAccessibleName(
        QStringLiteral("Command requests and permission decisions this launch"));
    table_->setAccessibleDescription(QStringLiteral(
        "Pending requests appear first. Select a request to see its ID and available actions."));
    // While refresh() rebuilds the table, clearing and reselecting rows emit this signal against
    // partly filled rows. The flag mutes those calls, and refresh() calls updateSelection() once
    // itself when the rows are complete.
    connect(table_, &QTableWidget::itemSelectionChanged, this, [this] {
        if (!restoringSelection_) updateSelection();
    });

    identifier_ = new QLabel;
    identifier_->setObjectName(QStringLiteral("history-identifier"));
    identifier_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSizeF(12);
    mono.setWeight(QFont::Medium);
    identifier_->setFont(mono);
    // Ignoring the width hint lets a long request ID be cut off instead of forcing the window
    // wider.
    identifier_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);

    detail_ = new QLabel;
    detail_->setObjectName(QStringLiteral("history-detail"));
    detail_->setWordWrap(true);
    detail_->setForegroundRole(QPalette::PlaceholderText);
    QFont small = detail_->font();
    small.setPointSizeF(12);
    detail_->setFont(small);
    detail_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    checkButton_ = new QPushButton(QStringLiteral("Check Receipt"));
    checkButton_->setObjectName(QStringLiteral("Check Receipt"));
    checkButton_->setAccessibleDescription(
        QStringLiteral("Ask the original workspace if input was queued. No command is sent."));
    connect(checkButton_, &QPushButton::clicked, this, [this] { checkSelected(); });
    showButton_ = new QPushButton(QStringLiteral("Show Approval"));
    showButton_->setObjectName(QStringLiteral("Show Approval"));
    showButton_->setAccessibleDescription(
        QStringLiteral("Go to this request's existing approval sheet without answering."));
    connect(showButton_, &QPushButton::clicked, this, [this] { showSelected(); });
    auto* bottom = new QHBoxLayout;
    bottom->setSpacing(10);
    bottom->addWidget(detail_, 1);
    bottom->addWidget(checkButton_);
    bottom->addWidget(showButton_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 12, 0, 10);
    layout->setSpacing(10);
    // The outer layout has no side margins, so the table reaches both window edges; the other rows
    // get their 14 pixel margins from this wrapper.
    const auto inset = [](QLayout* inner) {
        auto* box = new QHBoxLayout;
        box->setContentsMargins(14, 0, 14, 0);
        box->addLayout(inner);
        return box;
    };
    layout->addLayout(inset(top));
    layout->addWidget(table_, 1);
    auto* identifierRow = new QHBoxLayout;
    identifierRow->addWidget(identifier_);
    layout->addLayout(inset(identifierRow));
    auto* bottomBox = inset(bottom);
    layout->addLayout(bottomBox);

    // Neighbours are linked in pairs, so six widgets take five calls. This has to follow the
    // layouts, which give the widgets their common window; Qt links only widgets of the same
    // window.
    QWidget* order[] = {filter_, search_, table_, identifier_, checkButton_, showButton_};
    for (std::size_t i = 0; i + 1 < std::size(order); ++i)
        QWidget::setTabOrder(order[i], order[i + 1]);
    table_->setFocus();
    // Comes last because refresh() and updateSelection() use the table, both buttons and all three
    // labels.
    refresh();
}

AgentRequestHistoryWindow::~AgentRequestHistoryWindow() = default;

// Refreshes at once so that the rows are current before the first tick. The timer test keeps
// repeated calls on an open window from starting a second timer.
void AgentRequestHistoryWindow::showWindow() {
    show();
    refresh();
    if (timer_) return;
    timer_ = everySecond(this, clock_, &AgentRequestHistoryWindow::tick);
}

// Dropping the timer stops the polling while the window is closed; showWindow() makes a new one. A
// receipt check under way is not cancelled and still updates this object when it ends.
void AgentRequestHistoryWindow::closeEvent(QCloseEvent* event) {
    timer_.reset();
    QWidget::closeEvent(event);
}

// Hiding the window without a close event leaves the timer running, so visibility is tested on
// each tick.
void AgentRequestHistoryWindow::tick() {
    if (isVisible()) refresh();
}

// Maps the selected table row to its entry in rows_, or returns null when nothing is selected or
// the row lies outside rows_. The pointer refers into rows_, so it must not be used after a
// refresh(), which may overwrite or replace the entries.
const AgentRequestHistoryRow* AgentRequestHistoryWindow::selected() const {
    const QModelIndexList selection = table_->selectionModel()->selectedRows();
    if (selection.isEmpty()) return nullptr;
    const int row = selection.front().row();
    if (row < 0 || static_cast<std::size_t>(row) >= rows_.size()) return nullptr;
    return &rows_[static_cast<std::size_t>(row)];
}

void AgentRequestHistoryWindow::refresh() {
    // The key is copied now because the pointer does not survive the replacement of rows_ below.
    const AgentRequestHistoryRow* current = selected();
    const std::optional<AgentRequestHistoryRow::Key> selectedKey =
        current ? std::optional(current->key) : std::nullopt;

    const std::vector<AgentRequestHistoryRow> all = service_.historyRows();
    const AgentRequestHistoryRow::Filter filter =
        agentRequestHistoryFilter(filter_->currentText().toStdString());
    const std::string typed = search_->text().toStdString();
    // The view needs typed to stay alive and unchanged until the filtering is done. Text over the
    // limit is shortened in the search field too, so what the user sees is what is searched.
    const std::string_view cut = utf8::truncate_chars(typed, AgentRequestHistoryRow::searchLimit);
    if (cut.size() != typed.size()) {
        // Without the blocker, setText would emit textChanged and enter refresh() again from
        // inside itself.
        const QSignalBlocker quiet(search_);
        search_->setText(QString::fromUtf8(cut.data(), static_cast<qsizetype>(cut.size())));
    }
    std::vector<AgentRequestHistoryRow> kept;
    for (const AgentRequestHistoryRow& row : all)
        if (row.passes(filter, cut)) kept.push_back(row);
    setText(summary_, QString::fromStdString(AgentRequestHistoryRow::summary(kept.size(), all)));

    // True when the same requests stand in the same order. Going from A, B to A, B with new
    // countdowns qualifies and is updated in place, which keeps selection and cells; B, A or A, B,
    // C does not and takes the rebuild.
    const bool sameKeys = std::ranges::equal(
        kept, rows_, [](const auto& a, const auto& b) { return a.key == b.key; });
    if (sameKeys) {
        for (std::size_t i = 0; i < kept.size(); ++i) {
            if (kept[i] == rows_[i]) continue;
            rows_[i] = std::move(kept[i]);
            configure(static_cast<int>(i), true);
        }
    } else {
        restoringSelection_ = true;
        rows_ = std::move(kept);
        table_->clearSelection();
        // Going through zero rows deletes the old cells, so configure() creates new ones and no
        // text of an earlier request stays behind.
        table_->setRowCount(0);
        table_->setRowCount(static_cast<int>(rows_.size()));
        for (std::size_t i = 0; i < rows_.size(); ++i) configure(static_cast<int>(i), false);
        // The selection follows the request and not the row number: if two new requests push the
        // selected one from row 0 to row 2, row 2 is selected. A request that the filter now hides
        // leaves nothing selected.
        if (selectedKey) {
            const auto found = std::ranges::find_if(
                rows_, [&](const AgentRequestHistoryRow& row) { return row.key == *selectedKey; });
            if (found != rows_.end()) table_->selectRow(static_cast<int>(found - rows_.begin()));
        }
        restoringSelection_ = false;
    }
    // Needed on both paths, since a request's available actions and detail text can change without
    // any change of selection.
    updateSelection();
}

// Writes one entry of rows_ into its table row; both must already exist. With updating set, just
// the cells already present are touched, while a rebuild creates the missing ones.
void AgentRequestHistoryWindow::configure(int row, bool updating) {
    const AgentRequestHistoryRow& value = rows_[static_cast<std::size_t>(row)];
    for (int column = 0; column < columnCount; ++column) {
        QTableWidgetItem* cell = table_->item(row, column);
        if (!cell) {
            if (updating) continue;
            cell = new QTableWidgetItem;
            cell->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
            table_->setItem(row, column, cell);
        }
        const QString text = cellText(value, columns[column].column);
        // When a countdown goes from 42 s to 41 s and nothing else changes, one cell of the seven
        // is written.
        if (cell->text() == text) continue;
        // Setting the data is what tells assistive technology that the cell changed.
        cell->setText(text);
        cell->setToolTip(text);
        // The column title is put in front so that a cell read on its own makes sense, as in "Time
        // left: 41 s".
        cell->setData(Qt::AccessibleTextRole,
                      QString::fromUtf8(columns[column].title) + QStringLiteral(": ") + text);
    }
}

// Derives the buttons and both labels from the selected row and the receipt state, so it can be
// called at any time and as often as needed.
void AgentRequestHistoryWindow::updateSelection() {
    const AgentRequestHistoryRow* row = selected();
    showButton_->setEnabled(row && row->canShow);
    // One receipt check runs at a time, so while checking_ is set the button is off for every row,
    // not just for the one being checked.
    checkButton_->setEnabled(!checking_ && row && row->canCheck);
    setText(identifier_, row ? QStringLiteral("Request ID  ") + QString::fromStdString(row->key.id)
                             : QStringLiteral("This launch \u00b7 Up to %1 finished requests")
                                   .arg(AgentRequestHistoryRow::finishedLimit));
    QString detail;
    // The first matching case wins: no selection, a check under way, a check without result, then
    // the row's own detail. An empty optional never equals a key, so neither needs a separate
    // test. The note about a missing receipt also gives way once the row can no longer be checked.
    if (!row)
        detail = rows_.empty() ? QStringLiteral(
                                     "No matching requests. Only admitted commands "
                                     "and permission requests appear here.")
                               : QStringLiteral(
                                     "Select a request to inspect it. Queued input "
                                     "does not confirm command completion.");
    else if (checking_ == row->key)
        detail = QStringLiteral("Checking the workspace receipt\u2026");
    else if (unconfirmed_ == row->key && row->canCheck)
        detail =
            QStringLiteral("No receipt confirmed. You can check again. Do not resend the command.");
    else
        detail = QString::fromStdString(row->detail);
    setText(detail_, detail);
}

void AgentRequestHistoryWindow::showSelected() {
    const AgentRequestHistoryRow* row = selected();
    if (!row || !row->canShow) return;
    // A false result means that the listed row is out of date, so the rows are fetched again.
    if (!service_.showApproval(row->key)) refresh();
}

void AgentRequestHistoryWindow::checkSelected() {
    const AgentRequestHistoryRow* row = selected();
    if (checking_ || !row || !row->canCheck) return;
    // Set before the task starts, so that a second call returns early and the label shows the
    // check in progress. updateSelection() leaves rows_ alone, which keeps row valid for the call
    // after it.
    checking_ = row->key;
    updateSelection();
    awaitReceipt(this, service_, row->key).start();
}

// Static, with its own copy of the key, because the window may be destroyed while the task is
// suspended. The service is held by reference and has to outlive the task.
Task<void> AgentRequestHistoryWindow::awaitReceipt(QPointer<AgentRequestHistoryWindow> self,
                                                   AgentRequests& service,
                                                   AgentRequestHistoryRow::Key key) {
    bool confirmed = false;
    try {
        confirmed = co_await service.checkWorkspaceReceipt(key);
    } catch (...) {
        // Any failure leaves the receipt unconfirmed; nothing is retried.
    }
    // Tested after the wait and before any member is touched; the QPointer turns null when the
    // window is destroyed.
    if (!self) co_return;
    self->checking_.reset();
    // Just the latest miss is remembered: a miss for A followed by a confirmed check of B clears
    // the note for A as well.
    if (confirmed)
        self->unconfirmed_.reset();
    else
        self->unconfirmed_ = key;
    self->refresh();
}

}  // namespace ombrix::app
