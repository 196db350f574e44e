// The view's own agent command: the command host over the pane's session, approved by the
// person in a sheet on the pane's window.
#include <QPointer>

#include "app/view/widgets/AgentApprovalAlert.h"
#include "app/view/widgets/TerminalView.h"

namespace ombrix::app {
namespace {

// Tasks are made before they are awaited: g++ 12 destroys temporaries of a co_await
// expression twice.

Task<bool> confirmInWindow(QPointer<TerminalView> view, AgentCommandRequest request) {
    QWidget* window = view && !view->stopped() ? view->window() : nullptr;
    if (!window || window == view.data()) co_return false;
    Task<bool> confirmed = AgentApprovalAlert::confirm(std::move(request), *window);
    co_return co_await confirmed;
}

}  // namespace

Task<AgentCommandHost::Result> TerminalView::runAgentCommand(std::string actor,
                                                             std::string command) {
    AgentCommandHost host(session_);
    AgentCommandHost::Approve approve =
        [self = QPointer<TerminalView>(this)](const AgentCommandRequest& request) {
            return confirmInWindow(self, request);
        };
    Task<AgentCommandHost::Result> running =
        host.execute(std::move(actor), std::move(command), std::move(approve));
    co_return co_await running;
}

}  // namespace ombrix::app
