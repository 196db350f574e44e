// The view's own agent command: the command host over the pane's session, approved by the
// person in a sheet on the pane's window.
#include <QPointer>

#include "app/view/widgets/AgentApprovalAlert.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {
namespace {

Task<bool> confirmInWindow(QPointer<TerminalView> view, AgentCommandRequest request) {
    QWidget* window = view && !view->stopped() ? view->window() : nullptr;
    if (!window || window == view.data()) co_return false;
    co_return co_await AgentApprovalAlert::confirm(std::move(request), *window);
}

}  // namespace

Task<AgentCommandHost::Result> TerminalView::runAgentCommand(std::string actor,
                                                             std::string command) {
    AgentCommandHost host(session_);
    const QPointer<TerminalView> self(this);
    co_return co_await host.execute(
        std::move(actor), std::move(command),
        [self](const AgentCommandRequest& request) { return confirmInWindow(self, request); });
}

}  // namespace ombrix::app
