// The "Agent Overview" window: every pane of every terminal window in one table, who holds its
// input, what it reports, how agent commands reach it and what it asks of the person; with the
// actions to show, reclaim, resume and review a pane. The row rules are AgentOverviewRows'.
#pragma once

#include <QPointer>
#include <QTableWidget>
#include <QWidget>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "app/agent/AgentOverviewRows.h"
#include "app/agent/AgentWindows.h"
#include "platform/timer.h"

class QCheckBox;
class QComboBox;
class QPushButton;

namespace ombrix::app {

class TerminalView;
class TerminalWindow;

/// The overview's table: Return without modifiers on a selected row shows its pane.
class AgentOverviewTable final : public QTableWidget {
    Q_OBJECT
public:
    using QTableWidget::QTableWidget;

signals:
    void returnPressed();

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

/// Main thread only. Made once by the application and kept for the launch; closing hides it.
/// It knows the application and the hub only through the functions it is given.
class AgentOverviewWindow final : public QWidget, public AgentOverview {
    Q_OBJECT
public:
    /// One listed pane; an entry whose window or view has gone stays until the next refresh and
    /// its actions do nothing.
    struct Entry {
        QPointer<TerminalWindow> window;
        QPointer<TerminalView> terminal;
        AgentOverviewRow row;
    };

    /// Builds the window and lists the panes once. `clock` drives the 1 s refresh.
    explicit AgentOverviewWindow(AgentOverviewFunctions functions,
                                 dispatch::TimerClock& clock = dispatch::system_timer_clock());
    ~AgentOverviewWindow() override;

    /// Shows the window, refreshes and starts the refresh timer unless one runs.
    void showWindow() override;
    QWidget* window() override { return this; }
    bool showNextNeedingAttention() override;

    /// Rebuilds the rows, keeping the selection of a pane still listed.
    void refresh();
    /// Selects the row of `sessionID`, when listed.
    void select(std::uint64_t sessionID);

    void showSelected();
    void reclaimSelected();
    void resumeSelected();
    void reviewSelected();

    [[nodiscard]] const std::vector<Entry>& entries() const { return entries_; }
    [[nodiscard]] AgentOverviewTable& table() { return *table_; }
    /// Whether the refresh timer runs.
    [[nodiscard]] bool timerRunning() const { return timer_ != nullptr; }

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    [[nodiscard]] std::vector<Entry> allEntries() const;
    [[nodiscard]] const Entry* selectedEntry() const;
    [[nodiscard]] static bool usable(const Entry& entry);
    void configure(int row, const Entry& entry);
    void updateButtons();
    void stopTimer();
    void tick();
    /// Clears the pane's unread mark and reveals it.
    void reveal(const Entry& entry);

    AgentOverviewFunctions functions_;
    dispatch::TimerClock& clock_;
    std::vector<Entry> entries_;
    AgentOverviewTable* table_ = nullptr;
    QComboBox* filter_ = nullptr;
    QCheckBox* unreadOnly_ = nullptr;
    QPushButton* nextButton_ = nullptr;
    QPushButton* historyButton_ = nullptr;
    QPushButton* showButton_ = nullptr;
    QPushButton* reclaimButton_ = nullptr;
    QPushButton* resumeButton_ = nullptr;
    QPushButton* reviewButton_ = nullptr;
    std::optional<std::uint64_t> lastAttentionPane_;
    std::unique_ptr<dispatch::Timer> timer_;
};

}  // namespace ombrix::app
