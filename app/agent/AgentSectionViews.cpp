/*
 * Builds Qt widgets from ready-made content structs and connects their buttons to the pane's
 * actions. The two public builders each fill a form layout row by row, using the small label and
 * button helpers, and leave out rows whose optional content is absent. Decisions about wording and
 * enabled buttons arrive in the content; only the layout is settled here. The click handlers keep
 * references to the pane and to the agent's AgentCLI, so both must outlive the returned widget,
 * while the content struct itself may go once the builder returns.
 */
#include "app/agent/AgentSectionViews.h"

#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ombrix::app {

namespace {

QString text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// Plain text is forced because QLabel otherwise guesses the format, and a value with markup-like
// characters could be drawn as rich text. The label has no parent yet; the form layout that
// receives it gives it one.
QLabel* value(const std::string& shown, const std::string& identifier) {
    auto* label = new QLabel(text(shown));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setObjectName(text(identifier));
    return label;
}

/// A caption the person can select (a path to copy).
QLabel* selectableCaption(const std::string& shown, const std::string& identifier) {
    QLabel* label = makeAgentCaption(shown);
    label->setObjectName(text(identifier));
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

QLabel* makeAgentCaption(const std::string& shown, const char* identifier) {
    auto* label = new QLabel(text(shown));
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    QFont font = label->font();
    // Scales whatever size the label inherits, so a 10 point font becomes 8.5 points and captions
    // follow the user's font setting.
    font.setPointSizeF(font.pointSizeF() * 0.85);
    label->setFont(font);
    label->setForegroundRole(QPalette::PlaceholderText);
    if (identifier) label->setObjectName(QString::fromLatin1(identifier));
    return label;
}

QPushButton* makeAgentButton(const SectionButton& button, const std::string& identifier) {
    auto* push = new QPushButton(text(button.label));
    push->setObjectName(text(identifier));
    push->setEnabled(button.enabled);
    return push;
}

// A found agent takes precedence over a missing one; with neither set, the body holds at most the
// message row.
QWidget* makeQuickStartBody(const QuickStartContent& content, AgentIntegrations& pane) {
    auto* body = new QWidget;
    auto* rows = new QFormLayout(body);
    rows->setContentsMargins(0, 0, 0, 0);
    const AgentCLI& cli = *content.cli;
    if (content.found) {
        const QuickStartContent::Found& found = *content.found;
        rows->addRow(QStringLiteral("Integration"), value(found.integration, "quick-integration"));
        if (found.lastConnection)
            rows->addRow(QStringLiteral("Last connection"),
                         value(*found.lastConnection, "quick-last-connection"));
        auto* buttons = new QHBoxLayout;
        QPushButton* open = makeAgentButton(found.open, "quick-open");
        QPushButton* task = makeAgentButton(found.newTask, "quick-new-task");
        // Copied into the handler below, so a click opens the path known when the body was built,
        // even if the pane's row changes afterwards.
        const std::string path = pane.row(cli).path.value_or("");
        // Passing `body` as the context object ends the connection when the body is destroyed, so
        // a rebuilt Quick Start leaves no old handlers behind.
        QObject::connect(open, &QPushButton::clicked, body,
                         [&pane, &cli, path] { pane.open(cli, path); });
        QObject::connect(task, &QPushButton::clicked, body,
                         [&pane, &cli] { pane.startAgentTask(cli); });
        buttons->addWidget(open);
        buttons->addWidget(task);
        // The stretch takes the spare width, which keeps the buttons together at the leading edge.
        buttons->addStretch();
        rows->addRow(buttons);
        if (found.setUp) rows->addRow(makeAgentCaption(*found.setUp, "quick-setup"));
        if (found.codexNote) rows->addRow(makeAgentCaption(*found.codexNote, "quick-codex-note"));
    } else if (content.missing) {
        auto* buttons = new QHBoxLayout;
        QPushButton* install = makeAgentButton(content.missing->install, "quick-install");
        QPushButton* again = makeAgentButton(content.missing->checkAgain, "quick-check-again");
        QObject::connect(install, &QPushButton::clicked, body,
                         [&pane, &cli] { pane.openInstallPage(cli); });
        QObject::connect(again, &QPushButton::clicked, body, [&pane] { pane.refresh(); });
        buttons->addWidget(install);
        buttons->addWidget(again);
        buttons->addStretch();
        rows->addRow(buttons);
    }
    // Added last and outside both branches, so a message shows whether or not the agent was found.
    if (content.message) rows->addRow(makeAgentCaption(*content.message, "quick-message"));
    return body;
}

QWidget* makeAgentSection(const AgentSectionContent& content, AgentIntegrations& pane) {
    const AgentCLI& cli = *content.cli;
    auto* section = new QGroupBox(text(cli.name));
    section->setObjectName(text("agent-section-" + cli.id));
    auto* rows = new QFormLayout(section);
    // Keeps identifiers distinct between sections: an id of "abc" gives "abc-install" and
    // "abc-state".
    const std::string prefix = cli.id + "-";
    if (content.installed) {
        rows->addRow(QStringLiteral("Installed"), value(*content.installed, prefix + "installed"));
    } else {
        auto* line = new QHBoxLayout;
        // Stretch factor 1 gives the wrapped text the spare width and leaves the button at its own
        // size.
        line->addWidget(makeAgentCaption(content.notFound.value_or("")), 1);
        QPushButton* instructions =
            makeAgentButton({"Install Instructions\u2026", true}, prefix + "instructions");
        QObject::connect(instructions, &QPushButton::clicked, section,
                         [&pane, &cli] { pane.openInstallPage(cli); });
        line->addWidget(instructions);
        rows->addRow(line);
    }
    // The rows of one section share a single identifier, so a lookup for one child by that name
    // cannot tell them apart.
    for (const AgentCLI::Capability& capability : content.capabilities)
        rows->addRow(
            text(capability.name),
            value(capability.available ? "Available" : "Not available", prefix + "capability"));
    // A plain agent has nothing to install, and its state, install and connection content was not
    // filled in.
    if (content.kind == AgentSectionContent::Kind::Plain) return section;

    rows->addRow(text(content.stateLabel), value(content.stateText, prefix + "state"));
    if (content.settingsPath)
        rows->addRow(selectableCaption(*content.settingsPath, prefix + "settings-path"));
    auto* buttons = new QHBoxLayout;
    QPushButton* install = makeAgentButton(content.install, prefix + "install");
    // The flag passed to the pane's install picks the direction: false here installs, true on the
    // Remove button below removes.
    QObject::connect(install, &QPushButton::clicked, section,
                     [&pane, &cli] { pane.install(cli, false); });
    buttons->addWidget(install);
    if (content.remove) {
        QPushButton* remove = makeAgentButton(*content.remove, prefix + "remove");
        QObject::connect(remove, &QPushButton::clicked, section,
                         [&pane, &cli] { pane.install(cli, true); });
        buttons->addWidget(remove);
    }
    buttons->addStretch();
    rows->addRow(buttons);
    for (const std::string& note : content.notesBefore) rows->addRow(makeAgentCaption(note));
    QLabel* connection = makeAgentCaption(content.connection);
    // Set separately because the caption helper takes a C string, while this identifier is
    // composed at run time.
    connection->setObjectName(text(prefix + "connection"));
    rows->addRow(connection);
    for (const std::string& note : content.notesAfter) rows->addRow(makeAgentCaption(note));
    return section;
}

}  // namespace ombrix::app
