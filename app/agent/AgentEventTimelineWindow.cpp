/*
 * Shows the finished timeline text in a read-only window, and saves a copy of the log where the
 * user chooses. The export dialog calls its read function only after the choice is confirmed, then
 * hands the bytes to writeExport, which fills a temporary file and renames it over the target. An
 * error from either step is caught in the dialog's handler and passed to the caller's callback.
 * The dialog and the alert are shown without blocking and delete themselves on closing, so their
 * code goes on before the user has answered.
 */
#include "app/agent/AgentEventTimelineWindow.h"

#include <QDateTime>
#include <QFile>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QScreen>
#include <QVBoxLayout>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "app/agent/AgentEventTimeline.h"
#include "app/bridge/OmbrixError.h"

namespace ombrix::app {

AgentEventTimelineWindow::AgentEventTimelineWindow(const QString& text)
    : QWidget(nullptr, Qt::Window), text_(new QPlainTextEdit(this)) {
    setWindowTitle(QString::fromUtf8(title));
    setObjectName(QStringLiteral("agentEventTimeline"));
    QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    font.setPointSizeF(11);
    font.setWeight(QFont::Normal);
    text_->setFont(font);
    text_->setReadOnly(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Wrapping at the widget's width leaves nothing to scroll sideways, which is why the
    // horizontal bar can be off.
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setAccessibleName(QString::fromUtf8(accessibleLabel));
    text_->setObjectName(QStringLiteral("agentEventTimelineText"));
    text_->setPlainText(text);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text_);
    // The size must be set before the move, because rect() supplies the offset that centres the
    // window: (419, 239) for 840 by 480.
    resize(840, 480);
    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

std::string timelineTime(double milliseconds) {
    const QLocale locale;
    const QDateTime time =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(milliseconds)).toLocalTime();
    // The locale's short time format, with seconds where it leaves them out.
    QString timeFormat = locale.timeFormat(QLocale::ShortFormat);
    // A short format such as "h:mm AP" becomes "h:mm:ss AP"; one that already has seconds stays as
    // it is.
    if (!timeFormat.contains(QLatin1Char('s')))
        timeFormat.replace(QStringLiteral("mm"), QStringLiteral("mm:ss"));
    return (locale.toString(time.date(), QLocale::ShortFormat) + QStringLiteral(", ") +
            locale.toString(time.time(), timeFormat))
        .toStdString();
}

QFileDialog* exportAgentEvents(std::function<std::string()> read,
                               std::function<void(const std::exception&)> failed) {
    auto* dialog = new QFileDialog(nullptr, QStringLiteral("Export Agent Events"));
    // The returned pointer dangles once the dialog closes, so a caller that keeps it needs a
    // QPointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("exportAgentEvents"));
    // The dialog's own widgets carry the export's message, so it is Qt's dialog on every desktop.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectFile(QString::fromUtf8(AgentEventTimeline::exportName));
    dialog->setWindowModality(Qt::ApplicationModal);
    // Qt's own dialog lays its widgets out in a grid, and the message takes a new row below them
    // across all columns. With another layout the cast gives null and the dialog opens without the
    // message.
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        auto* message = new QLabel(QString::fromUtf8(AgentEventTimeline::exportMessage), dialog);
        message->setWordWrap(true);
        message->setObjectName(QStringLiteral("exportAgentEventsMessage"));
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [read = std::move(read), failed = std::move(failed)](const QString& path) {
                         if (path.isEmpty()) return;
                         // Exceptions must end here, since Qt does not support throwing out of a
                         // slot into its event loop.
                         try {
                             writeExport(path, read());
                         } catch (const std::exception& error) {
                             if (failed) failed(error);
                         }
                     });
    dialog->show();
    return dialog;
}

void writeExport(const QString& path, const std::string& bytes) {
    const std::filesystem::path target(QFile::encodeName(path).toStdString());
    // Always throws, so the code after a failed mkostemp never runs with a negative descriptor.
    const auto fail = [&] {
        throw OmbrixError("The agent events could not be saved to " + path.toStdString() + ".");
    };
    // The copy of the log is as private as the log: its temporary file is made with the owner's
    // read and write only (mkostemp's mode) before a byte is in it, and renamed into place.
    std::string hidden = target.filename().string();
    // The temporary file sits beside the target, because rename works only within one file system.
    // For "log.jsonl" the template is ".log.jsonl.XXXXXX"; mkostemp needs the six X at the end and
    // overwrites them in the string's own buffer.
    hidden.insert(0, 1, '.');
    hidden.append(".XXXXXX");
    std::string temporary = (target.parent_path() / hidden).string();
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) fail();
    bool written = true;
    // One write may take only part of the bytes, so the view advances by what was accepted. An
    // interrupted call is repeated, and a result of zero counts as failure so that the loop cannot
    // spin. Empty input skips the loop and yields an empty file.
    for (std::string_view rest = bytes; written && !rest.empty();) {
        const ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // Synchronizing before the rename keeps the target's name from pointing at contents that have
    // not reached the disk.
    written = written && ::fsync(fd) == 0;
    // The close stands first in the condition so that the descriptor is released even after a
    // failed write.
    written = ::close(fd) == 0 && written;
    // The rename is tried only after a complete write, so on failure an existing target keeps its
    // old contents and the temporary file is removed.
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        ::unlink(temporary.c_str());
        fail();
    }
}

void showAgentAlert(const std::exception& error) {
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Ombrix"),
                                  QString::fromUtf8(error.what()));
    alert->setWindowModality(Qt::ApplicationModal);
    // Plain text keeps Qt from reading markup in the message, which may contain a path chosen by
    // the user.
    alert->setTextFormat(Qt::PlainText);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->show();
}

}  // namespace ombrix::app
