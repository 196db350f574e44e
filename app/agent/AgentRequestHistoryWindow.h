// The "Agent Request History" window: every command request and permission decision the hub
// admitted this launch and still holds, pending ones first, with a status filter, a search, and
// the two actions that never answer a request: bring its open sheet forward, and ask a workspace
// whether it queued a request's input.
#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <vector>

#include "app/agent/AgentRequestHistoryRow.h"
#include "app/agent/AgentWindows.h"
#include "platform/task.h"
#include "platform/timer.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QTableWidget;

namespace ombrix::app {

class AgentRequests;

/// Main thread only. Made once by the application over its hub, which outlives it; closing
/// hides it.
class AgentRequestHistoryWindow final : public QWidget, public AgentWindow {
    Q_OBJECT
public:
    /// Builds the window and lists the rows once. `clock` drives the 1 s refresh.
    explicit AgentRequestHistoryWindow(
        AgentRequests& service, dispatch::TimerClock& clock = dispatch::system_timer_clock());
    ~AgentRequestHistoryWindow() override;

    /// Shows the window, refreshes and starts the refresh timer unless one runs.
    void showWindow() override;
    QWidget* window() override { return this; }

    /// Takes the hub's rows again, keeping the selection of a request still listed.
    void refresh();
    void showSelected();
    void checkSelected();

    [[nodiscard]] const std::vector<AgentRequestHistoryRow>& rows() const { return rows_; }
    [[nodiscard]] QTableWidget& table() { return *table_; }
    [[nodiscard]] QLineEdit& search() { return *search_; }
    /// Whether the refresh timer runs.
    [[nodiscard]] bool timerRunning() const { return timer_ != nullptr; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    [[nodiscard]] const AgentRequestHistoryRow* selected() const;
    void updateSelection();
    void configure(int row, bool updating);
    void tick();
    /// Awaits the hub's answer about `key`; the answer is dropped once the window has gone.
    static Task<void> awaitReceipt(QPointer<AgentRequestHistoryWindow> self, AgentRequests& service,
                                   AgentRequestHistoryRow::Key key);

    AgentRequests& service_;
    dispatch::TimerClock& clock_;
    std::unique_ptr<dispatch::Timer> timer_;
    /// The request whose receipt is being asked for.
    std::optional<AgentRequestHistoryRow::Key> checking_;
    /// The request whose last receipt check found nothing.
    std::optional<AgentRequestHistoryRow::Key> unconfirmed_;
    bool restoringSelection_ = false;
    std::vector<AgentRequestHistoryRow> rows_;
    QTableWidget* table_ = nullptr;
    QComboBox* filter_ = nullptr;
    QLineEdit* search_ = nullptr;
    QPushButton* showButton_ = nullptr;
    QPushButton* checkButton_ = nullptr;
    QLabel* summary_ = nullptr;
    QLabel* identifier_ = nullptr;
    QLabel* detail_ = nullptr;
};

}  // namespace ombrix::app
