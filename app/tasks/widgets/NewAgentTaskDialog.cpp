/*
 * Lays out the form from the choices it was given, turns the controls into TaskOptions and passes
 * them to one callback. Buttons, Escape and the folder chooser all end in finish(), which empties
 * answered_ before calling it; the destructor covers a dialog that dies unanswered. So whichever
 * path comes first delivers the answer and later ones find nothing to call. Item 0 of both menus
 * is a fixed entry, so list entry n sits at item n + 1.
 */
#include "app/tasks/widgets/NewAgentTaskDialog.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ombrix::app {

namespace {

constexpr int controlWidth = 230;

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

NewAgentTaskDialog::NewAgentTaskDialog(Choices choices, QWidget* window,
                                       std::function<void(std::optional<TaskOptions>)> answered)
    : QDialog(window), choices_(std::move(choices)), answered_(std::move(answered)) {
    setObjectName(QStringLiteral("new-agent-task"));
    setWindowTitle(QStringLiteral("New Agent Task"));
    setWindowModality(Qt::WindowModal);

    auto* message = new QLabel(QStringLiteral("New Agent Task"), this);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto* informative = new QLabel(qs(TaskOptions::informativeText(choices_.root)), this);
    informative->setObjectName(QStringLiteral("informative"));
    // The text holds a directory path; without PlainText a name containing markup could be
    // rendered as rich text.
    informative->setTextFormat(Qt::PlainText);
    informative->setWordWrap(true);

    branch_ = new QLineEdit(this);
    branch_->setPlaceholderText(QStringLiteral("New branch name"));
    base_ = new QLineEdit(QStringLiteral("HEAD"), this);

    agent_ = new QComboBox(this);
    agent_->addItem(QStringLiteral("Shell only"));
    for (const AvailableAgent& agent : choices_.agents) agent_->addItem(qs(agent.name));
    // With agents claude-code and codex, preselecting codex gives item 2; an id that is not in the
    // list gives item 0, the shell.
    agent_->setCurrentIndex(
        static_cast<int>(TaskOptions::preselectedItem(choices_.agents, choices_.preselect)));

    // Items are added one by one, so two profiles of the same name stay two items.
    profile_ = new QComboBox(this);
    profile_->addItem(QStringLiteral("Default Settings"));
    for (const auto& [id, name] : choices_.profiles) profile_->addItem(qs(name));
    profile_->setCurrentIndex(0);

    integration_ =
        new QCheckBox(QStringLiteral("Enable Requests and set up the selected agent"), this);
    integration_->setToolTip(
        QStringLiteral("Local Agent Requests apply across all Ombrix panes for this app launch."));
    integration_->setChecked(false);
    // Needs both the companion and at least one agent; answer() checks the enabled state again
    // before it reports the box as ticked.
    integration_->setEnabled(choices_.companion && !choices_.agents.empty());

    auto* grid = new QGridLayout;
    grid->setVerticalSpacing(8);
    grid->setHorizontalSpacing(12);
    // The label also becomes the control's accessible name and object name, so rewording one
    // breaks lookups by findChild.
    const std::pair<const char*, QWidget*> rows[] = {{"Branch", branch_},
                                                     {"Review base", base_},
                                                     {"Agent", agent_},
                                                     {"Profile", profile_},
                                                     {"Integration", integration_}};
    int row = 0;
    for (const auto& [label, control] : rows) {
        auto* title = new QLabel(QString::fromUtf8(label), this);
        grid->addWidget(title, row, 0, Qt::AlignRight | Qt::AlignVCenter);
        grid->addWidget(control, row, 1);
        control->setAccessibleName(QString::fromUtf8(label));
        control->setObjectName(QString::fromUtf8(label));
        control->setMinimumWidth(controlWidth);
        title->setBuddy(control);
        ++row;
    }
    grid->setColumnStretch(1, 1);

    // None of the three answers Return; Escape cancels (the dialog's reject).
    create_ = new QPushButton(QString::fromUtf8(createTitle), this);
    choose_ = new QPushButton(QString::fromUtf8(chooseTitle), this);
    cancel_ = new QPushButton(QStringLiteral("Cancel"), this);
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    for (QPushButton* button : {cancel_, choose_, create_}) {
        // Push buttons in a QDialog are auto-default unless told otherwise, so Return in a line
        // edit would press one of them.
        button->setAutoDefault(false);
        button->setDefault(false);
        buttons->addWidget(button);
    }

    auto* layout = new QVBoxLayout(this);
    layout->addWidget(message);
    layout->addWidget(informative);
    layout->addLayout(grid);
    layout->addLayout(buttons);

    connect(create_, &QPushButton::clicked, this, [this] { finish(answer(std::nullopt)); });
    connect(choose_, &QPushButton::clicked, this, &NewAgentTaskDialog::chooseExisting);
    connect(cancel_, &QPushButton::clicked, this, [this] { finish(std::nullopt); });
    // Escape hides the dialog before this signal arrives. finish() also causes it through
    // done(Rejected), and that second entry returns at once because answered_ is already empty.
    connect(this, &QDialog::rejected, this, [this] { finish(std::nullopt); });
    branch_->setFocus();
}

NewAgentTaskDialog::~NewAgentTaskDialog() {
    // Gone with its window before an answer: the run still has to end.
    if (answered_) std::exchange(answered_, {})(std::nullopt);
}

// Both lists are passed in the order the menus were filled, so an item number still finds its
// entry. Qt reports -1 when nothing is selected, which becomes 0, the fixed first item.
TaskOptions NewAgentTaskDialog::answer(std::optional<std::string> existing) const {
    std::vector<UUID> profiles;
    for (const auto& profile : choices_.profiles) profiles.push_back(profile.first);
    return TaskOptions::read(
        branch_->text().toStdString(), base_->text().toStdString(), std::move(existing),
        choices_.agents, static_cast<std::size_t>(std::max(agent_->currentIndex(), 0)), profiles,
        static_cast<std::size_t>(std::max(profile_->currentIndex(), 0)),
        integration_->isEnabled() && integration_->isChecked());
}

void NewAgentTaskDialog::chooseExisting() {
    if (chooser_) return;
    chooser_ = new QFileDialog(this);
    chooser_->setObjectName(QStringLiteral("open-worktree"));
    chooser_->setWindowModality(Qt::WindowModal);
    chooser_->setOption(QFileDialog::DontUseNativeDialog);
    chooser_->setOption(QFileDialog::ShowDirsOnly);
    chooser_->setFileMode(QFileDialog::Directory);
    chooser_->setAcceptMode(QFileDialog::AcceptOpen);
    chooser_->setLabelText(QFileDialog::Accept, QStringLiteral("Open Worktree"));
    chooser_->setDirectory(qs(choices_.root));
    connect(chooser_, &QFileDialog::finished, this, [this](int result) {
        // Read before the chooser is let go. It is emitting this very signal, so it is released
        // with deleteLater() and not deleted here.
        const QStringList chosen = chooser_->selectedFiles();
        chooser_->deleteLater();
        chooser_ = nullptr;
        // Leaving the chooser without a folder ends the whole dialog: nothing is made.
        if (result != QDialog::Accepted || chosen.isEmpty() || chosen.front().isEmpty()) {
            finish(std::nullopt);
            return;
        }
        finish(answer(chosen.front().toStdString()));
    });
    chooser_->open();
}

// Moving the callback into a local first makes the call single-shot, even when done() re-enters
// through the rejected signal. deleteLater() is needed since a child button or the chooser may
// still be emitting; the object stays alive until control returns to the event loop.
void NewAgentTaskDialog::finish(std::optional<TaskOptions> options) {
    if (!answered_) return;
    auto answered = std::exchange(answered_, {});
    // The dialog ends first: what follows the answer may open the next sheet on the window.
    if (isVisible()) done(options ? QDialog::Accepted : QDialog::Rejected);
    deleteLater();
    answered(std::move(options));
}

}  // namespace ombrix::app
