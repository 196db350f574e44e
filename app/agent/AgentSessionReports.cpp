// The hub's agent reports: the "report" and "reporter_begin" socket operations, and the event
// timeline and its export.
#include "app/agent/AgentRequestHub.h"

#include <QFileDialog>
#include <QWidget>

#include <exception>
#include <utility>

#include "app/agent/AgentEventTimeline.h"
#include "app/agent/AgentEventTimelineWindow.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {

namespace {

using Value = app_json::Value;

constexpr const char* notInPane = "The caller is not running inside an Ombrix pane.";

}  // namespace

AgentRequestHub::Operation AgentRequestHub::reporterBeginOperation(Value frame,
                                                                   agent_ipc::LocalPeer peer) {
    // perform() has already checked that the key is present and holds a string, so operator[] on
    // this non-const frame finds it and does not insert a null.
    const std::string reporter = AgentSessionBook::parseReporterID(frame["reporter_id"]);
    TerminalView* view = pane(peer);
    if (!view) throw OmbrixError(notInPane);
    co_return Value{{"epoch", conversations_.beginReport(reporter, *view)}};
}

AgentRequestHub::Operation AgentRequestHub::reportOperation(Value frame,
                                                            agent_ipc::LocalPeer peer) {
    const AgentReportRequest request = AgentSessionBook::parseReport(frame);
    TerminalView* view = pane(peer);
    if (!view) throw OmbrixError(notInPane);
    conversations_.report(request, *view);
    co_return Value{{"recorded", true}, {"pane", paneID(*view)}};
}

void AgentRequestHub::showTimeline() {
    // Runs before exportLog() so that what it records of the open panes can be part of the text
    // shown.
    recording_.recordLivePanes();
    std::string log;
    try {
        // A failed export ends here with an alert, and because timeline_ is assigned only
        // afterwards, a timeline window opened earlier stays as it was.
        log = store_->exportLog();
    } catch (const std::exception& error) {
        showAgentAlert(error);
        return;
    }
    // The assignment destroys the window held before, so the hub owns at most one timeline window,
    // and its text is a snapshot taken now.
    timeline_ = std::make_unique<AgentEventTimelineWindow>(
        QString::fromStdString(AgentEventTimeline::text(log, failure_, timelineTime)));
    timeline_->show();
    timeline_->raise();
    timeline_->activateWindow();
}

void AgentRequestHub::exportEvents() {
    exportAgentEvents(
        [life = std::weak_ptr(life_)] {
            // The callback may run after the hub is gone, so it holds life_ weakly and throws
            // instead of reaching through a dangling pointer.
            const auto hub = life.lock();
            if (!hub) throw OmbrixError(serviceStopped);
            (*hub)->recording_.recordLivePanes();
            return (*hub)->store_->exportLog();
        },
        showAgentAlert);
}

}  // namespace ombrix::app
