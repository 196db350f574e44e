// The alert that shows a person one command an agent wants typed, with its target, the directory
// the shell reported and the caller's description, and the view's own confirmation of it as a
// sheet on a window.
#pragma once

#include <optional>
#include <string>

#include "app/view/AgentCommandHost.h"
#include "platform/task.h"

class QPlainTextEdit;
class QWidget;

namespace ombrix::app {

class AgentAlert;

struct AgentApprovalAlert {
    /// Appended to a directory shown with characters removed or cut.
    static constexpr const char* shortenedMark = " [display shortened or sanitized]";
    /// The most escaped bytes of a directory shown.
    static constexpr std::size_t directoryLimit = 512;

    /// A new alert for `request` on `parent` (not opened): "Run Command" (or "Run Once" for a
    /// workspace) and "Deny", "Deny" the default button and the focus. `callerDescription` is
    /// the request flow's text about the caller, shown under the texts.
    [[nodiscard]] static AgentAlert* approvalAlert(
        const AgentCommandRequest& request, const std::optional<std::string>& callerDescription,
        QWidget* parent);

    /// The complete command in a read-only, selectable, scrolling monospaced text (12 points) of
    /// 480 points by `height`, labelled "Complete exact command" and named "AgentApprovalCommand".
    [[nodiscard]] static QPlainTextEdit* commandText(const std::string& command, int height,
                                                     QWidget* parent);

    /// The directory text of the alert: "unknown" without one; otherwise cleaned of control and
    /// format characters and bounded, marked when that changed it.
    [[nodiscard]] static std::string directoryText(const std::optional<std::string>& directory);

    /// Shows the alert for `request` as a sheet on `window` and resumes with whether the person
    /// pressed the first button; false at once when the window already has a sheet.
    [[nodiscard]] static Task<bool> confirm(AgentCommandRequest request, QWidget& window);
};

}  // namespace ombrix::app
