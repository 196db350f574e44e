// The Agent Task Review window: one window for every task, showing the worktree's changes against
// the task's base commit and the commands observed in its Tests pane, and copying the person's
// feedback for the agent. It never types into a pane and never changes the worktree.
#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/agent/AgentWindows.h"
#include "app/base/UUID.h"
#include "app/tasks/ObservedTaskCommand.h"
#include "app/view/AgentTaskPane.h"
#include "app/view/widgets/TerminalView.h"
#include "platform/task.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QTabWidget;

namespace ombrix::app {

/// What the review asks of the application, each function holding it weakly.
struct AgentTaskReviewFunctions {
    /// The open, not stopped pane of `task` in `role`; null when there is none or the
    /// application is gone.
    std::function<TerminalView*(const AgentTask& task, AgentTaskPane::Role role)> terminal;
    /// Brings the pane's window and tab to the front and focuses the pane.
    std::function<void(TerminalView&)> reveal;
};

/// Main thread only; made on the first review and kept. Closing the window only hides it.
class AgentTaskReviewWindow final : public QWidget, public AgentTaskReview {
    Q_OBJECT
public:
    explicit AgentTaskReviewWindow(AgentTaskReviewFunctions functions);
    ~AgentTaskReviewWindow() override;

    // AgentTaskReview
    void show(const AgentTask& task) override;
    void showWindow() override;
    [[nodiscard]] QWidget* window() override { return this; }

    /// Reads the changes again in the background and the Tests tab at once; nothing without a
    /// task. Only the latest refresh's review reaches the window.
    void refresh();
    /// Shows the selected command's output in the Tests tab.
    void showOutput();
    /// Copies the feedback text and reveals the task's Agent pane, or says in a sheet why not.
    void copyFeedback();

    [[nodiscard]] const std::optional<AgentTask>& task() const { return task_; }
    [[nodiscard]] const std::vector<ObservedTaskCommand>& observations() const {
        return observations_;
    }
    [[nodiscard]] QLabel& root() const { return *root_; }
    [[nodiscard]] QPlainTextEdit& changes() const { return *git_; }
    [[nodiscard]] QPlainTextEdit& tests() const { return *tests_; }
    [[nodiscard]] QComboBox& commands() const { return *commands_; }
    [[nodiscard]] QLineEdit& note() const { return *note_; }
    [[nodiscard]] QPushButton& feedbackButton() const { return *feedback_; }
    [[nodiscard]] QPushButton& refreshButton() const { return *refreshButton_; }
    [[nodiscard]] QTabWidget& tabs() const { return *tabView_; }
    /// The sheet on the window, while one shows.
    [[nodiscard]] QMessageBox* alert() const { return alert_; }

private:
    /// Reads the review away from the main thread; its text reaches the window only while the
    /// window is there and no later refresh began.
    static Task<void> readReview(QPointer<AgentTaskReviewWindow> window, AgentTask task,
                                 UUID revision);
    /// The review of the refresh `revision` ended: `text` for the Changes tab.
    void reviewEnded(const UUID& revision, const std::string& text, bool succeeded);
    void refreshOutput(const AgentTask& task);
    void showAlert(const char* message);

    AgentTaskReviewFunctions functions_;
    std::optional<AgentTask> task_;
    UUID revision_;
    QLabel* root_ = nullptr;
    QPlainTextEdit* git_ = nullptr;
    QPlainTextEdit* tests_ = nullptr;
    QComboBox* commands_ = nullptr;
    QLineEdit* note_ = nullptr;
    QPushButton* feedback_ = nullptr;
    QPushButton* refreshButton_ = nullptr;
    QTabWidget* tabView_ = nullptr;
    QPointer<TerminalView> testPane_;
    std::vector<ObservedTaskCommand> observations_;
    QPointer<QMessageBox> alert_;
    bool shownBefore_ = false;
};

}  // namespace ombrix::app
