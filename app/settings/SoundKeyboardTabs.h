// The Sound, Keyboard and Updates tabs of the Settings window, whose switches and pickers edit
// the draft (Play Sample and Check for Updates… act at once), and the Agents tab, which shows a
// pane of its own outside the draft.
#pragma once

#include "app/settings/SettingsControls.h"
#include "app/settings/SettingsServices.h"

class QCheckBox;
class QComboBox;

namespace ombrix::app {

class PreferencesState;

class SoundTab : public SettingsPage {
public:
    SoundTab(PreferencesState& state, QWidget* parent);
    void refresh() override;

private:
    PreferencesState& state_;
    QCheckBox* audibleBell_;
    QCheckBox* errorSound_;
};

class KeyboardTab : public SettingsPage {
public:
    KeyboardTab(PreferencesState& state, QWidget* parent);
    void refresh() override;

private:
    PreferencesState& state_;
    QCheckBox* quickTerminal_;
    QComboBox* shortcut_;
    QCheckBox* optionAsAlt_;
    QCheckBox* programChrome_;
};

/// The agent integrations pane from `factory`, or nothing without one.
class AgentsTab : public SettingsPage {
public:
    AgentsTab(const AgentsPaneFactory& factory, UserDefaults& defaults, QWidget* parent);
    void refresh() override {}
};

class UpdatesTab : public SettingsPage {
public:
    UpdatesTab(PreferencesState& state, QWidget* parent);
    void refresh() override;

private:
    PreferencesState& state_;
    QCheckBox* automaticChecks_;
};

}  // namespace ombrix::app
