/*
 * Turns a command request into an alert and, in confirm(), waits for the person's answer as a
 * coroutine. The request decides the wording, and the command's length decides whether it stands
 * in the informative text or in a scrolling box above the caller note. Run is added before Deny,
 * and confirm() relies on that order both for the response it takes as yes and for the button it
 * focuses. An alert that ends in another way counts as no, while a cancelled wait closes the sheet
 * and throws.
 */
#include "app/view/widgets/AgentApprovalAlert.h"

#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/base/text.h"
#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/TerminalClipboard.h"
#include "platform/resume_once.h"

namespace ombrix::app {
namespace {

constexpr const char* defaultCallerNote =
    "The directory is reported by the shell and is not verified. Reclaiming control later does "
    "not stop a running command.";
constexpr const char* reviewBelow = "Review the complete command in the scrollable text below.";

// Made without a parent: the alert or the layout of commandView takes it over, so it must be
// handed to one of them.
QLabel* noteLabel(const std::string& text) {
    auto* label = new QLabel(QString::fromStdString(text));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setObjectName(QStringLiteral("AgentApprovalCaller"));
    return label;
}

/// The complete command above the note.
QWidget* commandView(const std::string& command, QLabel* note) {
    auto* stack = new QWidget;
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignLeft);
    layout->addWidget(AgentApprovalAlert::commandText(command, 180, stack));
    layout->addWidget(note);
    return stack;
}

}  // namespace

QPlainTextEdit* AgentApprovalAlert::commandText(const std::string& command, int height,
                                                QWidget* parent) {
    auto* text = new QPlainTextEdit(QString::fromStdString(command), parent);
    text->setReadOnly(true);
    text->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    // Long lines wrap inside the fixed width, so the whole command can be read by scrolling down,
    // without a part hidden to the right.
    text->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPointSize(12);
    mono.setWeight(QFont::Normal);
    text->setFont(mono);
    text->setFixedSize(480, height);
    text->setAccessibleName(QStringLiteral("Complete exact command"));
    text->setObjectName(QStringLiteral("AgentApprovalCommand"));
    return text;
}

std::string AgentApprovalAlert::directoryText(const std::optional<std::string>& directory) {
    if (!directory) return "unknown";
    std::string shown = text::cleanedField(*directory, directoryLimit);
    // One comparison catches both removed characters and a cut, so an altered path is not shown as
    // if it were exact.
    if (shown != *directory) shown += shortenedMark;
    return shown;
}

AgentAlert* AgentApprovalAlert::approvalAlert(const AgentCommandRequest& request,
                                              const std::optional<std::string>& callerDescription,
                                              QWidget* parent) {
    auto* alert = new AgentAlert(parent);
    alert->setObjectName(QStringLiteral("AgentCommandApproval"));
    alert->setMessageText("Allow " + request.actor + " to run this command?");

    // The workspace name picks the target line here and the button title below. Without one,
    // session 7 reads "Terminal 7" and the button says "Run Command".
    std::string informative =
        request.workspaceName
            ? "Local workspace " + *request.workspaceName +
                  " on this computer\nOmbrix will send the command to this shell once."
            : "Terminal " + std::to_string(request.sessionID);
    informative += "\n";
    // The workspace host read this from the shell process, whose directory name any program
    // there could have chosen: it is shown cleaned like the shell's own report.
    if (request.processDirectory)
        informative += "Shell working directory: " + directoryText(request.processDirectory) + "\n";
    informative += "Directory reported by shell: " + directoryText(request.cwd) + "\n\n";
    // Counted in characters, not bytes, so accented text is not sent to the box early. A command
    // of exactly the limit still stays inline.
    const bool inlineCommand =
        text::characterCount(request.command) <= AgentCommandHost::inlineCommandCharacters;
    informative += inlineCommand ? request.command : std::string(reviewBelow);
    // The person reads the target, the directories and the command each on a line of its own.
    alert->setInformativeText(informative, AgentAlert::Lines::Whole);

    QPushButton* run = alert->addButton(request.workspaceName ? "Run Once" : "Run Command");
    QPushButton* deny = alert->addButton("Deny");
    // Run has no key sequence of its own, and Enter goes to Deny as the default button, so
    // approving takes a deliberate press.
    run->setShortcut(QKeySequence());
    run->setObjectName(QStringLiteral("AgentApprovalRun"));
    run->setAccessibleDescription(QStringLiteral(
        "Approve this exact command once in the displayed terminal and shell-reported "
        "directory."));
    deny->setObjectName(QStringLiteral("AgentApprovalDeny"));
    deny->setAccessibleDescription(QStringLiteral("Reject this command."));
    deny->setDefault(true);
    deny->setFocus(Qt::OtherFocusReason);

    // The default note replaces a missing description only; one that is present but empty stays
    // empty.
    QLabel* note = noteLabel(callerDescription.value_or(defaultCallerNote));
    // Both branches give the note an owner: it is the accessory itself beside an inline command,
    // or sits under the box for a long one.
    alert->setAccessoryView(inlineCommand ? static_cast<QWidget*>(note)
                                          : commandView(request.command, note));
    return alert;
}

// The request is taken by value so that the coroutine keeps its own copy while it waits. The
// window is not used again after the wait begins.
Task<bool> AgentApprovalAlert::confirm(AgentCommandRequest request, QWidget& window) {
    if (TerminalClipboard::attachedSheet(window)) co_return false;
    AgentAlert* alert = approvalAlert(request, std::nullopt, &window);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    // Both handlers below hold a copy and both can fire for one sheet, since closing deletes the
    // alert and destroyed follows finished. The first answer has to be the one that counts.
    const ResumeOnce<bool> once;
    QObject::connect(alert, &QDialog::finished, alert, [once](int response) {
        once.resume(response == AgentAlert::firstButtonResponse);
    });
    // A window that goes away takes its sheet with it: no answer is an answer of no.
    QObject::connect(alert, &QObject::destroyed, [once] { once.resume(false); });
    alert->open();
    // Index 1 is Deny, the second button approvalAlert adds. Focus is set again here because
    // showing the sheet can move it.
    alert->buttons()[1]->setFocus(Qt::OtherFocusReason);
    // The alert deletes itself on closing, so after the wait a plain pointer could dangle; this
    // one turns null.
    const QPointer<AgentAlert> shown = alert;
    bool cancelled = false;
    try {
        co_return co_await once.wait();
    } catch (const CancellationError&) {
        cancelled = true;
    }
    // Nobody waits for the answer any more: the sheet goes too.
    if (cancelled && shown) shown->abort();
    // Reached only after a cancellation, since the other paths return or throw from the try block.
    // Throwing again lets the caller tell a cancelled request from a refused one.
    throw CancellationError();
}

}  // namespace ombrix::app
