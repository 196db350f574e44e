// One slot of a tab's side-by-side panes: a live terminal view under its focus veil and status
// capsule, with the schedules that decide which status shows and which titles reach the tab.
#pragma once

#include <QTimer>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/base/UUID.h"
#include "app/view/widgets/TerminalView.h"
#include "app/windows/PaneOverlays.h"
#include "app/windows/PaneStatusSchedule.h"
#include "app/windows/PaneTitleSchedule.h"

namespace ombrix::app {

class TerminalSession;

/// Main thread only. The window shuts the terminal down; the pane never does.
class TerminalPane final : public QWidget {
public:
    /// What a pane is made with, beside the options every pane of the app shares.
    struct Creation {
        bool headless = false;
        /// Replaces the settings' starting directory when given.
        std::optional<std::string> directory;
        std::optional<UUID> profile;
        std::optional<std::string> restoredText;
        std::shared_ptr<TerminalSession> workspaceSession;
    };

    /// Seconds of uptime; every time of the pane is read through it.
    using Clock = std::function<double()>;

    /// Builds the pane and its terminal view from the settings in `base.defaults` (the standard
    /// defaults when null) and `creation`; throws what the view throws, leaving no pane.
    TerminalPane(const Creation& creation, TerminalView::Options base, Clock clock = {},
                 QWidget* parent = nullptr);

    [[nodiscard]] TerminalView& terminal() const { return *terminal_; }
    [[nodiscard]] PaneFocusVeil& veil() const { return *veil_; }
    [[nodiscard]] PaneStatusCapsule& capsule() const { return *capsule_; }
    /// The directory the pane was made with, as given.
    [[nodiscard]] const std::optional<std::string>& launchDirectory() const {
        return launchDirectory_;
    }
    /// The profile the pane's terminal was made with.
    [[nodiscard]] const std::optional<UUID>& profile() const { return profile_; }
    [[nodiscard]] const PaneTitleSchedule& titles() const { return titles_; }
    [[nodiscard]] const PaneStatusSchedule& schedule() const { return schedule_; }

    /// A window title from the program, let through at most twice a second.
    void receiveTitle(const std::string& title);
    /// Shows what the schedule says now and waits for its next change.
    void renderStatus();

    /// A new title was taken into `titles().shown`.
    std::function<void()> onShownTitle;

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool event(QEvent* event) override;

private:
    void scheduleTitleFlush();
    void layoutOverlays();

    Clock clock_;
    TerminalView* terminal_ = nullptr;
    PaneFocusVeil* veil_ = nullptr;
    PaneStatusCapsule* capsule_ = nullptr;
    std::optional<std::string> launchDirectory_;
    std::optional<UUID> profile_;
    PaneStatusSchedule schedule_;
    PaneTitleSchedule titles_;
    QTimer statusTimer_;
    QTimer titleTimer_;
};

}  // namespace ombrix::app
