/*
 * Builds four settings pages and ties their controls to shared state. On the sound and keyboard
 * pages a switch is bound to one member of TerminalPreferences, while the shortcut picker and the
 * updates switch write through calls on the PreferencesState. Values come back through refresh(),
 * which copies the current draft into the widgets, so the pages that edit the draft call it as the
 * last step of construction. The agents page keeps no state and only hosts a widget made by a
 * factory.
 */
#include "app/settings/SoundKeyboardTabs.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "app/settings/GlobalShortcut.h"
#include "app/settings/PreferencesDraft.h"

namespace ombrix::app {

SoundTab::SoundTab(PreferencesState& state, QWidget* parent)
    : SettingsPage(parent),
      state_(state),
      audibleBell_(makeSwitch(state, QStringLiteral("Play a sound when a program rings the bell"),
                              "audible-bell", &TerminalPreferences::audibleBell)),
      errorSound_(makeSwitch(state, QStringLiteral("Play a sound for errors"), "error-sound",
                             &TerminalPreferences::errorSound)) {
    QFormLayout* rows = addSection(makeFormPage(this), QStringLiteral("Alert Sounds"));
    rows->addRow(audibleBell_);
    rows->addRow(makeCaption(QStringLiteral(
        "Programs ring the terminal bell (BEL) for attention, for example at the end of a long "
        "command. At most once a second. Background tabs show 🔔 either way.")));
    rows->addRow(errorSound_);
    rows->addRow(makeCaption(
        QStringLiteral("When a terminal action fails or a Ctrl+Shift shortcut does nothing. The "
                       "status bar shows errors either way.")));
    auto* sample =
        makeButton(QStringLiteral("Play Sample"), "play-alert-sample",
                   QStringLiteral("Play the desktop's alert sound at its current volume"));
    rows->addRow(captionRow(
        QStringLiteral("Ombrix is silent by default. Changes apply to open terminals when you "
                       "click Apply. The sound and its volume follow the desktop's sound "
                       "settings."),
        sample));
    // The X bell, which desktops play as their alert sound, whatever the draft says.
    connect(sample, &QPushButton::clicked, this, [] { QApplication::beep(); });
    refresh();
}

// Reads the draft and not the saved record, so an edit that has not been applied stays visible
// after a refresh.
void SoundTab::refresh() {
    showChecked(audibleBell_, state_.draft().audibleBell);
    showChecked(errorSound_, state_.draft().errorSound);
}

KeyboardTab::KeyboardTab(PreferencesState& state, QWidget* parent)
    : SettingsPage(parent),
      state_(state),
      quickTerminal_(makeSwitch(state, QStringLiteral("Enable global quick terminal"),
                                "quick-terminal", &TerminalPreferences::quickTerminal)),
      shortcut_(new QComboBox),
      optionAsAlt_(makeSwitch(state, QStringLiteral("Use Alt as Meta"), "option-as-alt",
                              &TerminalPreferences::optionAsAlt)),
      programChrome_(makeSwitch(state, QStringLiteral("Allow programs to set the status bar"),
                                "program-chrome", &TerminalPreferences::programChrome)) {
    QVBoxLayout* form = makeFormPage(this);
    QFormLayout* quick = addSection(form, QStringLiteral("Quick Terminal"));
    quick->addRow(quickTerminal_);
    shortcut_->setObjectName(QStringLiteral("quick-shortcut"));
    // The position in globalShortcutNames is the value that gets stored: picking the second name
    // writes 1 to quickShortcut. Reordering the names would therefore change what existing
    // settings mean.
    for (std::size_t choice = 0; choice < globalShortcutNames.size(); ++choice)
        shortcut_->addItem(qstring(globalShortcutNames[choice]), static_cast<qlonglong>(choice));
    quick->addRow(QStringLiteral("Shortcut"), shortcut_);
    quick->addRow(makeCaption(QStringLiteral(
        "Toggle a persistent terminal on the pointer’s display. Hiding keeps its processes "
        "running.")));

    QFormLayout* keyboard = addSection(form, QStringLiteral("Keyboard"));
    keyboard->addRow(optionAsAlt_);
    keyboard->addRow(makeCaption(
        QStringLiteral("Sends Escape-prefixed keys to terminal apps. AltGr and the Compose key "
                       "type accented characters either way.")));
    keyboard->addRow(programChrome_);
    keyboard->addRow(makeCaption(QStringLiteral(
        "Programs can show a status line, progress, and a small mark on their tab while they "
        "work. Turning this off ignores their updates.")));

    // QComboBox emits activated only when the user picks an entry, not when code sets the current
    // one. The selectEntry call in refresh() thus cannot write back into the draft.
    connect(shortcut_, &QComboBox::activated, this, [this](int index) {
        const std::int64_t choice = shortcut_->itemData(index).toLongLong();
        state_.edit([&](TerminalPreferences& draft) { draft.quickShortcut = choice; });
    });
    refresh();
}

// The picker has no connection to the quick terminal switch. It is enabled or disabled only here,
// so a click on the switch must be followed by a refresh to take effect on it.
void KeyboardTab::refresh() {
    const TerminalPreferences& draft = state_.draft();
    showChecked(quickTerminal_, draft.quickTerminal);
    // Disabled while the quick terminal is off, the picker keeps showing the drafted choice.
    selectEntry(shortcut_, static_cast<qlonglong>(draft.quickShortcut));
    shortcut_->setEnabled(draft.quickTerminal);
    showChecked(optionAsAlt_, draft.optionAsAlt);
    showChecked(programChrome_, draft.programChrome);
}

// The factory is called once, during construction, and is not kept. Later changes are up to the
// pane, which is why this page's refresh() is empty.
AgentsTab::AgentsTab(const AgentsPaneFactory& factory, UserDefaults& defaults, QWidget* parent)
    : SettingsPage(parent) {
    // An empty factory leaves the page without layout or content.
    if (!factory) return;
    auto* layout = new QVBoxLayout(this);
    // The pane fills the page to its edges, so any margin has to come from the pane itself.
    layout->setContentsMargins(0, 0, 0, 0);
    // A factory may also return null, which leaves an empty layout.
    if (QWidget* pane = factory(defaults, this)) layout->addWidget(pane);
}

// The switch is a plain QCheckBox because its flag lies beside the draft, in
// state().automaticChecks, and is no member of TerminalPreferences that makeSwitch could bind to.
UpdatesTab::UpdatesTab(PreferencesState& state, QWidget* parent)
    : SettingsPage(parent),
      state_(state),
      automaticChecks_(new QCheckBox(QStringLiteral("Check for updates automatically"))) {
    QFormLayout* rows = addSection(makeFormPage(this), QStringLiteral("Updates"));
    automaticChecks_->setObjectName(QStringLiteral("automatic-checks"));
    rows->addRow(automaticChecks_);
    rows->addRow(makeCaption(QStringLiteral(
        "Available updates appear in the title bar. Downloads and restarts require your "
        "action.")));
    auto* check = makeButton(QStringLiteral("Check for Updates…"), "check-for-updates");
    auto* checkRow = new QHBoxLayout;
    checkRow->addWidget(check);
    // The stretch takes the spare width, so the button keeps its natural size at the start of the
    // row.
    checkRow->addStretch(1);
    rows->addRow(checkRow);

    // QCheckBox emits clicked for clicks but not for setChecked, so setting the box from code does
    // not count as an edit.
    connect(automaticChecks_, &QCheckBox::clicked, this,
            [this](bool on) { state_.setAutomaticChecks(on); });
    connect(check, &QPushButton::clicked, this, [this] { state_.checkForUpdates(); });
    // Whether there is an updater is asked only here, so both controls keep this enabled state for
    // the life of the page.
    automaticChecks_->setEnabled(state_.hasUpdater());
    check->setEnabled(state_.hasUpdater());
    refresh();
}

void UpdatesTab::refresh() {
    showChecked(automaticChecks_, state_.state().automaticChecks);
}

}  // namespace ombrix::app
