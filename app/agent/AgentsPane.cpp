/*
 * Builds the settings form once, then redraws it from the model whenever the model reports a
 * change. Controls don't update the form themselves: their handlers call the model, and
 * `render()`, installed as the model's `onChange`, copies the model's state back into the widgets.
 * Fixed controls are kept and updated in place, while Quick Start, the trusted clients and the
 * agent sections are emptied and rebuilt on each pass. The build functions must therefore all run
 * before the first `render()`, which uses their widgets without null checks. Granting trust and
 * clearing approvals go through a confirmation dialog first.
 */
#include "app/agent/AgentsPane.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "app/agent/AgentSectionViews.h"
#include "app/agent/AgentSections.h"
#include "app/agent/SavedAgentApprovals.h"

namespace ombrix::app {

namespace {

QString text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// Returns the layout inside the new group box, so callers add rows there. Qt's parent ownership
// covers both, so nobody deletes them by hand.
QVBoxLayout* addGroup(QVBoxLayout* form, const QString& title) {
    auto* group = new QGroupBox(title);
    auto* rows = new QVBoxLayout(group);
    form->addWidget(group);
    return rows;
}

/// Takes every widget out of `layout` at once (so lookups no longer find them) and deletes them
/// once the event that may be running in one of them has returned.
void clear(QVBoxLayout* layout) {
    // `takeAt(0)` hands over the item but not its widget, so the two are released separately: the
    // item at once, the widget through `deleteLater()`. Deleting the widget directly would destroy
    // a button whose click handler led to this redraw.
    while (QLayoutItem* item = layout->takeAt(0)) {
        if (QWidget* widget = item->widget()) {
            widget->hide();
            widget->setParent(nullptr);
            widget->deleteLater();
        }
        delete item;
    }
}

constexpr const char* trustMessage =
    "Anyone with this token can run commands in your Ombrix panes without per-command approval "
    "while Local Agent Requests is on. Commands use your shell\u2019s permissions. The token is "
    "copied once. Revoke cancels queued requests, and a command already dispatched can still run.";

constexpr const char* companionMissingRow =
    "Install is unavailable: the ombrix-agent companion was not found next to Ombrix. Reinstall "
    "Ombrix, or use its claude-hooks, codex-hooks, or client-specific MCP install command from a "
    "copy that has it.";

}  // namespace

// The model is created in the initializer list because `buildCompanion()` already reads it while
// the form is being built.
AgentsPane::AgentsPane(UserDefaults& defaults, AgentIntegrations::Services services,
                       QWidget* parent)
    : QWidget(parent), model_(std::make_unique<AgentIntegrations>(defaults, std::move(services))) {
    setObjectName(QStringLiteral("agents-pane"));
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea;
    // Lets the content widget follow the width of the scroll area, so wrapped text reflows when
    // the window is resized.
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    outer->addWidget(scroll);
    auto* content = new QWidget;
    auto* form = new QVBoxLayout(content);
    scroll->setWidget(content);

    // The order of these calls is the order of the groups on screen.
    buildQuickStart(form);
    buildRequests(form);
    buildTrusted(form);
    buildApprovals(form);
    buildCompanion(form);
    // Stays empty here and only reserves the place between the companion group and the message;
    // `renderSections()` fills it.
    sections_ = new QVBoxLayout;
    form->addLayout(sections_);
    message_ = new QLabel;
    message_->setObjectName(QStringLiteral("agents-message"));
    // Plain text keeps the label from interpreting anything in a message as markup.
    message_->setTextFormat(Qt::PlainText);
    message_->setWordWrap(true);
    QPalette red = message_->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    message_->setPalette(red);
    form->addWidget(message_);
    form->addStretch();

    // Connected only after every widget exists, since a change reported earlier would make
    // `render()` use null pointers. The explicit call that follows fills in the initial state.
    model_->onChange = [this] { render(); };
    render();
}

// The model is a member and is destroyed after this body has run. Dropping the callback first
// means nothing it does while going away can call `render()` on a half-destroyed pane.
AgentsPane::~AgentsPane() {
    model_->onChange = nullptr;
}

// Runs on each show event, not just the first, so the model is told every time the pane appears
// again.
void AgentsPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    model_->show();
}

void AgentsPane::buildQuickStart(QVBoxLayout* form) {
    QVBoxLayout* rows = addGroup(form, QStringLiteral("Quick Start"));
    auto* line = new QHBoxLayout;
    line->addWidget(new QLabel(QStringLiteral("Agent")));
    agentPicker_ = new QComboBox;
    agentPicker_->setObjectName(QStringLiteral("quick-agent"));
    agentPicker_->setAccessibleName(QStringLiteral("Agent"));
    // Each entry carries the agent's id as its item data. Both the handler below and `render()` go
    // by that id, so neither depends on the displayed name.
    for (const AgentCLI& cli : AgentCLI::all()) agentPicker_->addItem(text(cli.name), text(cli.id));
    // `activated` fires only when the person picks an entry. The `setCurrentIndex()` in `render()`
    // doesn't raise it, so a redraw can't select an agent by itself.
    connect(agentPicker_, &QComboBox::activated, this, [this](int index) {
        model_->selectCLI(agentPicker_->itemData(index).toString().toStdString());
    });
    line->addWidget(agentPicker_, 1);
    rows->addLayout(line);
    quickStart_ = new QVBoxLayout;
    rows->addLayout(quickStart_);
}

void AgentsPane::buildRequests(QVBoxLayout* form) {
    QVBoxLayout* rows = addGroup(form, QStringLiteral("Local Agent Requests"));
    atLaunch_ = new QCheckBox(QStringLiteral("Turn on when Ombrix starts"));
    atLaunch_->setObjectName(QStringLiteral("requests-at-launch"));
    atLaunch_->setAccessibleName(atLaunch_->text());
    // `toggled` also fires when code changes the box, which is why `render()` blocks its signals
    // while setting it.
    connect(atLaunch_, &QCheckBox::toggled, this,
            [this](bool on) { model_->setRequestsAtLaunch(on); });
    rows->addWidget(atLaunch_);
    auto* line = new QHBoxLayout;
    // The caption and the button start without text; `render()` supplies both from the same on or
    // off state.
    requestsState_ = makeAgentCaption("", "requests-state");
    requestsButton_ = new QPushButton;
    requestsButton_->setObjectName(QStringLiteral("requests-toggle"));
    connect(requestsButton_, &QPushButton::clicked, this, [this] { model_->toggleRequests(); });
    line->addWidget(requestsState_, 1);
    line->addWidget(requestsButton_);
    rows->addLayout(line);
    rows->addWidget(makeAgentCaption("Local requests need your approval by default."));
}

void AgentsPane::buildTrusted(QVBoxLayout* form) {
    QVBoxLayout* rows = addGroup(form, QStringLiteral("Trusted agents"));
    trustState_ = makeAgentCaption("", "trust-state");
    rows->addWidget(trustState_);
    clients_ = new QVBoxLayout;
    rows->addLayout(clients_);
    auto* line = new QHBoxLayout;
    line->addWidget(new QLabel(QStringLiteral("Client name")));
    trustedName_ = new QLineEdit;
    trustedName_->setObjectName(QStringLiteral("trusted-name"));
    trustedName_->setAccessibleName(QStringLiteral("Client name"));
    // `textEdited` reports only typing, not `setText()`, so the name that `render()` writes into
    // the field isn't sent back to the model.
    connect(trustedName_, &QLineEdit::textEdited, this,
            [this](const QString& name) { model_->setTrustedName(name.toStdString()); });
    trustButton_ = new QPushButton(QStringLiteral("Trust Client\u2026"));
    trustButton_->setObjectName(QStringLiteral("trust-client"));
    connect(trustButton_, &QPushButton::clicked, this, [this] { confirmTrust(); });
    line->addWidget(trustedName_, 1);
    line->addWidget(trustButton_);
    rows->addLayout(line);
    trustNotice_ = makeAgentCaption("", "trust-notice");
    rows->addWidget(trustNotice_);
}

void AgentsPane::buildApprovals(QVBoxLayout* form) {
    QVBoxLayout* rows = addGroup(form, QStringLiteral("Saved Bash approvals"));
    approvalCount_ = makeAgentCaption("", "approval-count");
    rows->addWidget(approvalCount_);
    clearApprovals_ = new QPushButton(QStringLiteral("Clear Saved Bash Approvals\u2026"));
    clearApprovals_->setObjectName(QStringLiteral("clear-approvals"));
    connect(clearApprovals_, &QPushButton::clicked, this, [this] { confirmClearApprovals(); });
    auto* line = new QHBoxLayout;
    line->addWidget(clearApprovals_);
    line->addStretch();
    rows->addLayout(line);
}

void AgentsPane::buildCompanion(QVBoxLayout* form) {
    QVBoxLayout* rows = addGroup(form, QStringLiteral("Desktop Apps and Other Agents"));
    rows->addWidget(makeAgentCaption(
        "Apps with a shell tool can use the bundled companion to list panes, request a new pane, "
        "and ask to run a command. Clients with stdio MCP support can configure the companion "
        "with the mcp argument."));
    // Read once while the form is built. `render()` doesn't revisit it, so the path shown stays
    // the same for the life of the pane.
    const std::optional<std::filesystem::path>& companion = model_->companion();
    if (!companion) {
        form->addWidget(makeAgentCaption(companionMissingRow, "companion-missing"));
        // Without a companion there is no path to show or copy, so those rows are never created.
        return;
    }
    QLabel* path = makeAgentCaption(companion->string(), "companion-path");
    path->setFont(QFont(QStringLiteral("monospace"), path->font().pointSize()));
    path->setTextInteractionFlags(Qt::TextSelectableByMouse);
    path->setAccessibleName(text("Companion path: " + companion->string()));
    rows->addWidget(path);
    auto* copy = makeAgentButton({"Copy Companion Path", true}, "copy-companion-path");
    connect(copy, &QPushButton::clicked, this, [this] { model_->copyCompanionPath(); });
    auto* line = new QHBoxLayout;
    line->addWidget(copy);
    line->addStretch();
    rows->addLayout(line);
}

// Safe to repeat at any time: it reads only the model and overwrites what the widgets showed
// before.
void AgentsPane::render() {
    const AgentIntegrations& m = *model_;
    // `findData()` gives -1 when no entry has the chosen id, and setting that index leaves the
    // picker with no selection.
    const int chosen = agentPicker_->findData(text(m.chosenCLI().id));
    if (agentPicker_->currentIndex() != chosen) agentPicker_->setCurrentIndex(chosen);
    renderQuickStart();

    {
        // Without the blocker, `setChecked()` would call `setRequestsAtLaunch()` from inside a
        // redraw. The braces end the blocking right after the call, so the person's later clicks
        // still get through.
        const QSignalBlocker quiet(atLaunch_);
        atLaunch_->setChecked(m.requestsAtLaunch());
    }
    requestsState_->setText(m.requestsOn() ? QStringLiteral("On now.")
                                           : QStringLiteral("Off now."));
    requestsButton_->setText(m.requestsOn() ? QStringLiteral("Turn Off")
                                            : QStringLiteral("Turn On"));

    trustState_->setText(m.trustedClients().empty()
                             ? QStringLiteral("Off. No clients are trusted.")
                             : QStringLiteral("Trust expires when Ombrix quits."));
    renderTrustedClients();
    // Written only when the texts differ, because `setText()` moves the cursor to the end. If the
    // person has typed "ab" and the model holds "ab", the field and its cursor are left alone.
    if (trustedName_->text().toStdString() != m.trustedName())
        trustedName_->setText(text(m.trustedName()));
    trustButton_->setEnabled(m.canTrust());
    trustNotice_->setText(text(m.trustNotice()));
    trustNotice_->setVisible(!m.trustNotice().empty());

    // With 3 saved approvals and a capacity of 256 this reads "3 of 256 saved.", followed by the
    // rule for when a saved answer applies.
    approvalCount_->setText(
        QString::number(m.savedApprovalCount()) + QStringLiteral(" of ") +
        QString::number(SavedAgentApprovals::capacity) +
        QStringLiteral(
            " saved. Always Allow applies to the same agent, exact command, and reported "
            "directory."));
    clearApprovals_->setEnabled(m.savedApprovalCount() > 0);

    renderSections();
    message_->setText(text(m.message()));
    message_->setVisible(!m.message().empty());
}

void AgentsPane::renderQuickStart() {
    clear(quickStart_);
    quickStart_->addWidget(makeQuickStartBody(quickStartContent(*model_), *model_));
}

// Rebuilds one row per client, so a revoked client disappears on the next redraw without any
// search for its row.
void AgentsPane::renderTrustedClients() {
    clear(clients_);
    for (const AgentRequests::TrustedClient& client : model_->trustedClients()) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        auto* name = new QLabel(text(client.name));
        // The name is free text, so it is shown literally and not as rich text.
        name->setTextFormat(Qt::PlainText);
        line->addWidget(name, 1);
        auto* revoke = new QPushButton(QStringLiteral("Revoke"));
        revoke->setObjectName(QStringLiteral("revoke-client"));
        revoke->setAccessibleName(text("Revoke trust for " + client.name));
        // The handler keeps its own copy of the id because `client` refers to a list element only
        // during this loop, while the click comes later.
        const UUID id = client.id;
        // With `row` as the context object, the connection ends together with the row.
        connect(revoke, &QPushButton::clicked, row,
                [this, id] { model_->revokeTrustedClient(id); });
        line->addWidget(revoke);
        clients_->addWidget(row);
    }
}

void AgentsPane::renderSections() {
    clear(sections_);
    for (const AgentCLI& cli : AgentCLI::all())
        sections_->addWidget(makeAgentSection(agentSectionContent(*model_, cli), *model_));
}

// `trustClient()` is reached only through the dialog's action button; opening the dialog changes
// nothing in the model.
void AgentsPane::confirmTrust() {
    confirm({"confirm-trust", "Trust this client?", trustMessage, "trust-and-copy",
             "Trust and Copy Token"},
            [this] { model_->trustClient(); });
}

void AgentsPane::confirmClearApprovals() {
    // The null message leaves the dialog with its title alone.
    confirm({"confirm-clear-approvals", "Clear all saved Bash approvals?", nullptr,
             "clear-saved-approvals", "Clear Saved Approvals"},
            [this] { model_->clearSavedApprovals(); });
}

// Returns as soon as the dialog is open, and `action` runs later if its button is clicked. The
// strings are copied into the dialog here, so a temporary `Confirmation` is enough.
void AgentsPane::confirm(const Confirmation& confirmation, std::function<void()> action) {
    const QString title = QString::fromUtf8(confirmation.title);
    auto* dialog = new QMessageBox(QMessageBox::Warning, title, title, QMessageBox::NoButton, this);
    dialog->setObjectName(QString::fromLatin1(confirmation.identifier));
    if (confirmation.message) dialog->setInformativeText(QString::fromUtf8(confirmation.message));
    // Dismissing the dialog any other way does nothing.
    dialog->addButton(QMessageBox::Cancel)->setObjectName(QStringLiteral("cancel"));
    QPushButton* act =
        dialog->addButton(QString::fromUtf8(confirmation.action), QMessageBox::DestructiveRole);
    act->setObjectName(QString::fromLatin1(confirmation.actionIdentifier));
    dialog->setWindowModality(Qt::WindowModal);
    // Every call creates a new dialog, so each one deletes itself on closing instead of piling up
    // as a child of the pane.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(act, &QPushButton::clicked, this, std::move(action));
    dialog->open();
}

}  // namespace ombrix::app
