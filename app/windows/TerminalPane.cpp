/*
 * Joins a terminal view with a focus veil and a status capsule, and paces what the terminal
 * reports. Statuses and titles go into two schedules together with the clock's time; what may show
 * now is shown at once, and later changes wait on two single-shot timers that ask the schedules
 * again. Losing the parent widget stops both timers, and gaining one sets them again from the
 * schedules.
 */
#include "app/windows/TerminalPane.h"

#include <QEvent>
#include <QResizeEvent>

#include <algorithm>

#include "app/preferences/TerminalPreferences.h"
#include "app/support/UserDefaults.h"
#include "app/windows/TabTitle.h"
#include "platform/clock.h"

namespace ombrix::app {

namespace {

/// Deferred work waits at least this long, so a timer never spins.
constexpr double minimumWait = 0.05;

// Rounds to the nearest millisecond: 0.2 s gives 200, while 0.01 s or a moment already past gives
// 50.
int waitMs(double seconds) {
    return static_cast<int>(std::max(seconds, minimumWait) * 1000.0 + 0.5);
}

}  // namespace

TerminalPane::TerminalPane(const Creation& creation, TerminalView::Options base, Clock clock,
                           QWidget* parent)
    : QWidget(parent),
      clock_(clock ? std::move(clock) : Clock([] { return ombrix::clock::uptime_seconds(); })),
      launchDirectory_(creation.directory),
      profile_(creation.profile) {
    UserDefaults& defaults = base.defaults ? *base.defaults : UserDefaults::standard();
    TerminalPreferences settings = TerminalPreferences::load(defaults).effective(creation.profile);
    // Laid over the settings after the profile has taken effect, so a given directory wins over
    // the profile's.
    if (creation.directory) settings.directory = *creation.directory;
    base.headless = creation.headless;
    base.initial = std::move(settings);
    base.profile = creation.profile;
    base.restoredText = creation.restoredText;
    base.workspaceSession = creation.workspaceSession;
    // `base` is moved away here, so everything the view needs must have been put into it above.
    terminal_ = new TerminalView(std::move(base), this);
    veil_ = new PaneFocusVeil(this);
    capsule_ = new PaneStatusCapsule(this);
    statusTimer_.setSingleShot(true);
    titleTimer_.setSingleShot(true);
    connect(&statusTimer_, &QTimer::timeout, this, &TerminalPane::renderStatus);
    connect(&titleTimer_, &QTimer::timeout, this, [this] {
        if (titles_.flush(clock_()) && onShownTitle) onShownTitle();
    });
    // The capsule's button is the same reclaim as the Edit menu's, from a button: the pane then
    // takes the keyboard as well.
    capsule_->onReclaim = [this] { terminal_->reclaimAgentControl(true); };
    // The status is recorded first and the schedule then asked what to show, so the capsule is
    // never set straight from a report.
    terminal_->onPaneStatus = [this](const PaneStatus& status) {
        schedule_.receive(status, clock_());
        renderStatus();
    };
}

void TerminalPane::receiveTitle(const std::string& title) {
    std::string stable = TabTitle::stable(title);
    // A title that was empty or only spinners and blanks has nothing left, and the application's
    // name takes its place.
    if (stable.empty()) stable = TabTitle::appName;
    const PaneTitleSchedule::Outcome outcome = titles_.receive(stable, clock_());
    if (outcome.kind == PaneTitleSchedule::Outcome::Kind::ShowNow) {
        if (onShownTitle) onShownTitle();
    } else if (outcome.kind == PaneTitleSchedule::Outcome::Kind::Deferred) {
        scheduleTitleFlush();
    }
}

void TerminalPane::renderStatus() {
    // One clock reading serves both queries, so the status shown and the wait for its next change
    // belong to the same moment.
    const double now = clock_();
    const PaneStatusSchedule::Shown shown = schedule_.current(now);
    capsule_->show(shown.shown, QString::fromStdString(shown.label));
    layoutOverlays();
    statusTimer_.stop();
    if (const auto next = schedule_.nextChange(now)) statusTimer_.start(waitMs(*next - now));
}

void TerminalPane::scheduleTitleFlush() {
    // A running timer already covers the pending title, and without a parent the timer is left for
    // `event` to start later.
    if (titleTimer_.isActive() || !parentWidget() || !titles_.pendingUntil) return;
    titleTimer_.start(waitMs(*titles_.pendingUntil - clock_()));
}

bool TerminalPane::event(QEvent* event) {
    // A pane moved into another window picks its timers up there; one without a window keeps none
    // running.
    if (event->type() == QEvent::ParentChange) {
        if (parentWidget()) {
            renderStatus();
            scheduleTitleFlush();
        } else {
            statusTimer_.stop();
            titleTimer_.stop();
        }
    }
    return QWidget::event(event);
}

void TerminalPane::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    terminal_->setGeometry(rect());
    veil_->setGeometry(rect());
    layoutOverlays();
}

void TerminalPane::layoutOverlays() {
    // Top-right, 6 from the top and 8 from the right, never closer than 8 to the left edge.
    const int available = std::max(0, width() - 16);
    // A pane 300 wide leaves 284: a capsule that prefers 120 gets x = 172. A pane 10 wide leaves
    // 0, not a negative width.
    const int w = std::min(capsule_->preferredWidth(), available);
    capsule_->setGeometry(width() - 8 - w, 6, w, capsule_->heightForWidth(w));
    // Raised in this order at each layout, so the capsule lies above the veil and both above the
    // terminal.
    veil_->raise();
    capsule_->raise();
}

}  // namespace ombrix::app
