#include "app/agent/AgentEventTimelineWindow.h"

#include <QDateTime>
#include <QFileDialog>
#include <QFontDatabase>
#include <QGridLayout>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QSaveFile>
#include <QScreen>
#include <QVBoxLayout>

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
    text_->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    text_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    text_->setAccessibleName(QString::fromUtf8(accessibleLabel));
    text_->setObjectName(QStringLiteral("agentEventTimelineText"));
    text_->setPlainText(text);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(text_);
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
    if (!timeFormat.contains(QLatin1Char('s')))
        timeFormat.replace(QStringLiteral("mm"), QStringLiteral("mm:ss"));
    return (locale.toString(time.date(), QLocale::ShortFormat) + QStringLiteral(", ") +
            locale.toString(time.time(), timeFormat))
        .toStdString();
}

QFileDialog* exportAgentEvents(std::function<std::string()> read,
                               std::function<void(const std::exception&)> failed) {
    auto* dialog = new QFileDialog(nullptr, QStringLiteral("Export Agent Events"));
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setObjectName(QStringLiteral("exportAgentEvents"));
    // The dialog's own widgets carry the export's message, so it is Qt's dialog on every desktop.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    dialog->setAcceptMode(QFileDialog::AcceptSave);
    dialog->setFileMode(QFileDialog::AnyFile);
    dialog->selectFile(QString::fromUtf8(AgentEventTimeline::exportName));
    dialog->setWindowModality(Qt::ApplicationModal);
    if (auto* grid = qobject_cast<QGridLayout*>(dialog->layout())) {
        auto* message = new QLabel(QString::fromUtf8(AgentEventTimeline::exportMessage), dialog);
        message->setWordWrap(true);
        message->setObjectName(QStringLiteral("exportAgentEventsMessage"));
        grid->addWidget(message, grid->rowCount(), 0, 1, grid->columnCount());
    }
    QObject::connect(dialog, &QFileDialog::fileSelected, dialog,
                     [read = std::move(read), failed = std::move(failed)](const QString& path) {
                         if (path.isEmpty()) return;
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
    QSaveFile file(path);
    const bool written = file.open(QIODevice::WriteOnly) &&
                         file.write(bytes.data(), static_cast<qint64>(bytes.size())) ==
                             static_cast<qint64>(bytes.size()) &&
                         file.commit();
    if (!written)
        throw OmbrixError("The agent events could not be saved to " + path.toStdString() + ".");
}

void showAgentAlert(const std::exception& error) {
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Ombrix"),
                                  QString::fromUtf8(error.what()));
    alert->setWindowModality(Qt::ApplicationModal);
    alert->setTextFormat(Qt::PlainText);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->show();
}

}  // namespace ombrix::app
