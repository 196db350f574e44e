/*
 * Turns an AgentAlertContent into an AgentAlert that is ready but not opened. The texts and
 * buttons go straight into the alert, while the command and notes are stacked in one accessory
 * widget, which is left out when there are neither.
 */
#include "app/agent/AgentAlertSheet.h"

#include <QKeySequence>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "app/view/widgets/AgentAlert.h"
#include "app/view/widgets/AgentApprovalAlert.h"

namespace ombrix::app {

namespace {

QString qt(const std::string& text) {
    return QString::fromStdString(text);
}

/// The parts under the texts: the command's view, then the notes.
QWidget* accessory(const AgentAlertContent& content) {
    auto* stack = new QWidget;
    auto* layout = new QVBoxLayout(stack);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setAlignment(Qt::AlignLeft);
    if (content.command)
        layout->addWidget(AgentApprovalAlert::commandText(*content.command, 140, stack));
    for (const std::string& note : content.notes) {
        auto* label = new QLabel(qt(note), stack);
        // A note can contain an agent id taken from the request; the plain format stops Qt from
        // interpreting it as rich text.
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
        label->setMaximumWidth(480);
        layout->addWidget(label);
    }
    return stack;
}

}  // namespace

AgentAlert* makeAgentAlert(const AgentAlertContent& content, QWidget* parent) {
    auto* alert = new AgentAlert(parent);
    alert->setMessageText(content.message);
    alert->setInformativeText(content.informative);
    QPushButton* last = nullptr;
    for (const AgentAlertButton& button : content.buttons) {
        last = alert->addButton(button.title);
        // Clears any key the button already has, including one Qt derives from an ampersand in the
        // title.
        last->setShortcut(QKeySequence());
        if (!button.identifier.empty()) last->setObjectName(qt(button.identifier));
        last->setAccessibleDescription(qt(button.accessibilityHelp));
    }
    // The content puts its refusing button last, so Return refuses unless the person moves the
    // focus.
    if (last) {
        last->setDefault(true);
        last->setFocus(Qt::OtherFocusReason);
    }
    if (content.command || !content.notes.empty()) alert->setAccessoryView(accessory(content));
    return alert;
}

}  // namespace ombrix::app
