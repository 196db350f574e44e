/*
 * Builds the review window and fills its two tabs by different paths. refresh() takes a new
 * revision, reads the Tests pane's history on the spot, and starts a coroutine that reads the Git
 * changes on a background queue; reviewEnded() accepts the result only if its revision is still
 * the current one. The combo box and observations_ run in parallel, an item's index being its
 * record's index, so they must change together. Failures of these reads are shown as text in the
 * tab concerned, while those of copying feedback open an alert.
 */
#include "app/tasks/widgets/AgentTaskReviewWindow.h"

#include <QClipboard>
#include <QComboBox>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>
#include <QTabWidget>
#include <QTextCursor>
#include <QVBoxLayout>

#include <exception>

#include "app/bridge/TerminalSession.h"
#include "app/tasks/AgentTaskGit.h"
#include "app/tasks/AgentTaskReviewRules.h"
#include "app/view/widgets/TerminalView.h"
#include "platform/dispatch.h"
#include "platform/task.h"

namespace ombrix::app {

namespace {

using Rules = AgentTaskReviewRules;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

/// A label that shortens its text in the middle when narrow, and gives way first in its row.
class MiddleElidedLabel final : public QLabel {
public:
    explicit MiddleElidedLabel(QWidget* parent) : QLabel(parent) {
        // The ignored width hint keeps a long text from widening the window, and keeps the
        // setText() in elide() from changing the width it has just measured.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setTextFormat(Qt::PlainText);
    }
    void setFullText(const QString& text) {
        // The whole text is kept apart because text() holds the shortened one, from which a wider
        // label could not be restored.
        setProperty("fullText", text);
        elide();
    }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    void elide() {
        setText(
            fontMetrics().elidedText(property("fullText").toString(), Qt::ElideMiddle, width()));
    }
};

QPlainTextEdit* textView(const char* accessibleName, QWidget* parent) {
    auto* view = new QPlainTextEdit(parent);
    view->setReadOnly(true);
    // Set after setReadOnly(), which installs flags of its own and would drop selection by
    // keyboard.
    view->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSize(12);
    font.setWeight(QFont::Normal);
    view->setFont(font);
    view->document()->setDocumentMargin(7);
    view->setAccessibleName(QString::fromUtf8(accessibleName));
    return view;
}

// The returned layout has no parent yet. The caller must add it to a container's layout, which
// then takes ownership of it and reparents the widgets to that container.
QHBoxLayout* row(std::initializer_list<QWidget*> widgets) {
    auto* layout = new QHBoxLayout;
    layout->setSpacing(8);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* widget : widgets) layout->addWidget(widget);
    return layout;
}

/// `middle` stretches between the rows above and under it, 10 points in from the sides and 8
/// from the top and bottom.
QVBoxLayout* stack(QWidget* container) {
    auto* layout = new QVBoxLayout(container);
    layout->setContentsMargins(10, 8, 10, 8);
    layout->setSpacing(8);
    return layout;
}

}  // namespace

AgentTaskReviewWindow::AgentTaskReviewWindow(AgentTaskReviewFunctions functions)
    : QWidget(nullptr, Qt::Window), functions_(std::move(functions)), revision_(UUID::random()) {
    setObjectName(QStringLiteral("agent-task-review"));
    setWindowTitle(QStringLiteral("Agent Task Review"));
    resize(920, 620);
    setMinimumSize(610, 370);

    // root_ is declared as a plain QLabel, but show() casts it back to this class, so it must not
    // be given any other label.
    auto* root = new MiddleElidedLabel(this);
    root_ = root;
    refreshButton_ = new QPushButton(QStringLiteral("Refresh"), this);
    git_ = textView("Git changes", this);
    tests_ = textView("Observed shell output", this);
    commands_ = new QComboBox(this);
    commands_->setAccessibleName(QStringLiteral("Observed test commands"));
    // Sized for about 40 characters whatever the items are, so a long command label does not
    // stretch the row.
    commands_->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    commands_->setMinimumContentsLength(40);
    auto* observed = new QLabel(QStringLiteral("Shell observations \u00b7 unverified"), this);
    observed->setForegroundRole(QPalette::PlaceholderText);
    note_ = new QLineEdit(this);
    note_->setPlaceholderText(QStringLiteral("Review note or select diff text"));
    note_->setAccessibleName(QStringLiteral("Review note"));
    feedback_ = new QPushButton(QStringLiteral("Copy Feedback and Show Agent"), this);

    tabView_ = new QTabWidget(this);
    auto* changesTab = new QWidget;
    QVBoxLayout* changesLayout = stack(changesTab);
    changesLayout->addWidget(git_, 1);
    changesLayout->addLayout(row({note_, feedback_}));
    note_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* testsTab = new QWidget;
    QVBoxLayout* testsLayout = stack(testsTab);
    testsLayout->addLayout(row({commands_, observed}));
    testsLayout->addWidget(tests_, 1);
    tabView_->addTab(changesTab, QStringLiteral("Changes"));
    tabView_->addTab(testsTab, QStringLiteral("Tests"));

    QVBoxLayout* layout = stack(this);
    layout->addLayout(row({root_, refreshButton_}));
    layout->addWidget(tabView_, 1);

    connect(refreshButton_, &QPushButton::clicked, this, [this] { refresh(); });
    // Only a person's choice: refilling the list selects without asking for output twice.
    connect(commands_, &QComboBox::activated, this, [this] { showOutput(); });
    connect(feedback_, &QPushButton::clicked, this, [this] { copyFeedback(); });
    // Stays off until reviewEnded() has a review and finds the Agent pane open.
    feedback_->setEnabled(false);
}

AgentTaskReviewWindow::~AgentTaskReviewWindow() = default;

void AgentTaskReviewWindow::showWindow() {
    // Centres only the first time, so the window later reappears where the person left it.
    if (!shownBefore_) {
        shownBefore_ = true;
        // On a free area of 1920 by 1080 at the origin, the initial 920 by 620 window goes to
        // (959, 539) - (459, 309) = (500, 230).
        if (const QScreen* screen = QGuiApplication::primaryScreen())
            move(screen->availableGeometry().center() - rect().center());
    }
    // Qualified because show(const AgentTask&) hides the inherited show() without arguments.
    QWidget::show();
    raise();
    activateWindow();
}

void AgentTaskReviewWindow::show(const AgentTask& task) {
    // The note belongs to the task it was written for.
    if (!task_ || task_->id != task.id) note_->clear();
    // Stored after the comparison above, which needs the previous task, and before refresh(),
    // which does nothing without one.
    task_ = task;
    static_cast<MiddleElidedLabel*>(root_)->setFullText(qs(Rules::header(task)));
    root_->setToolTip(qs(task.worktree));
    showWindow();
    refresh();
}

void AgentTaskReviewWindow::refresh() {
    if (!task_) return;
    // From here on, a review still being read for an earlier refresh no longer matches and will be
    // dropped.
    revision_ = UUID::random();
    // Only the button is blocked: show() can still begin another refresh before this one ends.
    refreshButton_->setEnabled(false);
    feedback_->setEnabled(false);
    git_->setPlainText(QString::fromUtf8(Rules::reading));
    refreshOutput(*task_);
    readReview(QPointer<AgentTaskReviewWindow>(this), *task_, revision_).start();
}

// Static, with its parameters taken by value, so the suspended coroutine relies neither on the
// window staying alive nor on task_ staying the same.
Task<void> AgentTaskReviewWindow::readReview(QPointer<AgentTaskReviewWindow> window, AgentTask task,
                                             UUID revision) {
    std::string text;
    bool succeeded = true;
    // A named work item: g++ 12 destroys a lambda temporary inside a co_await twice.
    auto work = [task] { return AgentTaskGit::review(task); };
    // A failed read still reaches the Changes tab, as the error's text, but `succeeded` then keeps
    // the feedback button off.
    try {
        const AgentTaskGit::Review review =
            co_await on_queue(dispatch::global_queue(), std::move(work));
        text = Rules::changesText(task, review);
    } catch (const std::exception& error) {
        text = error.what();
        succeeded = false;
    }
    // The pointer is null if the window was destroyed during the read.
    if (window) window->reviewEnded(revision, text, succeeded);
}

// If refresh B starts while A is still reading, A's result is dropped here and the Refresh button
// stays disabled until B's arrives.
void AgentTaskReviewWindow::reviewEnded(const UUID& revision, const std::string& text,
                                        bool succeeded) {
    // A newer refresh began meanwhile: its own review will answer.
    if (revision != revision_) return;
    refreshButton_->setEnabled(true);
    git_->setPlainText(qs(text));
    if (succeeded && task_)
        feedback_->setEnabled(functions_.terminal(*task_, AgentTaskPane::Role::Agent) != nullptr);
}

// Rebuilds the command list from the task's current Tests pane, keeping the selection where it
// can. The old session and record ids must be noted first, because the pane, the list and the
// records are all replaced below.
void AgentTaskReviewWindow::refreshOutput(const AgentTask& task) {
    std::optional<std::uint64_t> previousSession;
    std::optional<std::uint64_t> previousRecord;
    if (testPane_ && testPane_->session()) {
        previousSession = testPane_->session()->id();
        const int selected = commands_->currentIndex();
        if (selected >= 0 && static_cast<std::size_t>(selected) < observations_.size())
            previousRecord = observations_[static_cast<std::size_t>(selected)].id;
    }
    testPane_ = functions_.terminal(task, AgentTaskPane::Role::Tests);
    // Both are emptied before the early returns, so no item or record of the previous task stays
    // behind when the pane is closed or its history cannot be read.
    commands_->clear();
    observations_.clear();
    if (!testPane_ || !testPane_->session()) {
        tests_->setPlainText(QString::fromUtf8(Rules::testsPaneClosed));
        return;
    }
    TerminalSession& session = *testPane_->session();
    std::vector<ObservedTaskCommand> records;
    // Reading the history throws, for instance, when the session is closed; the list then stays
    // empty and the message takes the output's place.
    try {
        records = Rules::inWorktree(task, ObservedTaskCommand::history(session));
    } catch (const std::exception& error) {
        tests_->setPlainText(QString::fromUtf8(error.what()));
        return;
    }
    if (records.empty()) {
        tests_->setPlainText(QString::fromUtf8(Rules::noObservedTests));
        return;
    }
    observations_ = std::move(records);
    // One item per record, so that the item index is the record index even for equal labels.
    for (const ObservedTaskCommand& record : observations_) commands_->addItem(qs(record.label()));
    // The old session's id goes along with the record's id, since the pane may now run another
    // session.
    commands_->setCurrentIndex(static_cast<int>(
        Rules::selection(previousSession, previousRecord, session.id(), observations_)));
    // Selecting in code does not emit activated(), so the output is asked for here.
    showOutput();
}

void AgentTaskReviewWindow::showOutput() {
    const int selected = commands_->currentIndex();
    // The pane may have gone or stopped since the list was filled. The text already in the tab is
    // then left as it is.
    if (!testPane_ || !testPane_->session() || testPane_->stopped() || selected < 0 ||
        static_cast<std::size_t>(selected) >= observations_.size())
        return;
    // A listed command may have been evicted by the session in the meantime; its error then
    // replaces the text.
    try {
        tests_->setPlainText(
            qs(observations_[static_cast<std::size_t>(selected)].output(*testPane_->session())));
    } catch (const std::exception& error) {
        tests_->setPlainText(QString::fromUtf8(error.what()));
    }
}

void AgentTaskReviewWindow::copyFeedback() {
    // Looked up again, as the pane may have closed since the button was enabled.
    TerminalView* agent = task_ ? functions_.terminal(*task_, AgentTaskPane::Role::Agent) : nullptr;
    if (!agent) {
        feedback_->setEnabled(false);
        showAlert(Rules::agentPaneClosed);
        return;
    }
    // A text view reports the breaks between its lines as paragraph separators.
    QString selected = git_->textCursor().selectedText();
    selected.replace(QChar::ParagraphSeparator, QLatin1Char('\n'));
    const std::optional<std::string> text =
        Rules::feedback(task_->name, note_->text().toStdString(), selected.toStdString());
    if (!text) {
        showAlert(Rules::nothingToCopy);
        return;
    }
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard) {
        // Cleared first because the clipboard may already hold this very text, and the check below
        // would then pass even if setText() had no effect.
        clipboard->clear(QClipboard::Clipboard);
        clipboard->setText(qs(*text), QClipboard::Clipboard);
    }
    // setText() reports no result, so reading the text back is how a failed copy is noticed. The
    // Agent pane is revealed only after this check.
    if (!clipboard || clipboard->text(QClipboard::Clipboard) != qs(*text)) {
        showAlert(Rules::copyFailed);
        return;
    }
    functions_.reveal(*agent);
}

void AgentTaskReviewWindow::showAlert(const char* message) {
    // One alert at a time: an open one takes the new message instead of a second being stacked on
    // it.
    if (alert_) {
        alert_->setText(QString::fromUtf8(message));
        alert_->raise();
        return;
    }
    alert_ = new QMessageBox(QMessageBox::Warning, windowTitle(), QString::fromUtf8(message),
                             QMessageBox::Ok, this);
    alert_->setTextFormat(Qt::PlainText);
    alert_->setWindowModality(Qt::WindowModal);
    // Closing deletes the box, which sets the QPointer alert_ to null, so the next message makes a
    // new one.
    alert_->setAttribute(Qt::WA_DeleteOnClose);
    // open() returns at once, without waiting for the person's answer.
    alert_->open();
}

}  // namespace ombrix::app
