// The "Agent Event Timeline" window, showing the event log as plain text, and the export of the
// log through a save dialog. The text itself comes from AgentEventTimeline.
#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <exception>
#include <functional>
#include <string>

class QFileDialog;
class QPlainTextEdit;

namespace ombrix::app {

/// Main thread only. A top-level window of 840 × 480 points that the hub keeps until it opens
/// the next one; closing it only hides it.
class AgentEventTimelineWindow final : public QWidget {
public:
    static constexpr const char* title = "Agent Event Timeline";
    static constexpr const char* accessibleLabel =
        "Agent event timeline with event sources and retention warnings";

    /// A window showing `text`, centred on the screen; not shown yet.
    explicit AgentEventTimelineWindow(const QString& text);

    [[nodiscard]] QPlainTextEdit& textView() const { return *text_; }

private:
    QPlainTextEdit* text_;
};

/// The timeline's time of a record: milliseconds since 1970 in the locale's short date and its
/// time with seconds.
[[nodiscard]] std::string timelineTime(double milliseconds);

/// Asks where to save the log (proposed name "ombrix-events.jsonl", with the export's message)
/// and returns the dialog, which deletes itself when closed. On confirmation `read` gives the
/// bytes and they are written there atomically; an error of either goes to `failed`.
/// Cancelling does nothing.
QFileDialog* exportAgentEvents(std::function<std::string()> read,
                               std::function<void(const std::exception&)> failed);

/// Writes `bytes` to `path` through a temporary file renamed into place, readable and writable
/// by the owner alone, as the log it copies; throws `OmbrixError` naming the path when that
/// fails.
void writeExport(const QString& path, const std::string& bytes);

/// An application-modal alert with the error's sentence, shown without blocking.
void showAgentAlert(const std::exception& error);

}  // namespace ombrix::app
