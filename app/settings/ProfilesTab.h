// The Profiles tab of the Settings window: the draft's profiles in a list with add, duplicate and
// delete buttons, and an editor of the selected one. Everything here stays in the draft until
// Apply, which checks the names and values.
#pragma once

#include <optional>
#include <string>

#include "app/base/UUID.h"
#include "app/settings/SettingsControls.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QStackedWidget;
class QToolButton;

namespace ombrix::app {

class PreferencesState;
struct TerminalProfile;

class ProfilesTab : public SettingsPage {
public:
    ProfilesTab(PreferencesState& state, QWidget* parent);
    void refresh() override;

protected:
    /// Selects the first profile when the tab is shown with none selected.
    void showEvent(QShowEvent* event) override;

private:
    QWidget* makeEditor();
    void refreshList();
    void refreshEditor(const TerminalProfile& profile);
    /// Changes the selected profile of the draft.
    void editSelected(const std::function<void(TerminalProfile&)>& change);

    PreferencesState& state_;
    QListWidget* list_;
    QToolButton* add_;
    QToolButton* duplicate_;
    QToolButton* delete_;
    QStackedWidget* detail_;
    QLabel* placeholder_;
    QLineEdit* name_;
    QComboBox* font_;
    Stepper* fontSize_;
    QComboBox* theme_;
    QComboBox* cursor_;
    QLineEdit* shell_;
    QLineEdit* directory_;
    Stepper* scrollback_;
    /// The profile and font the font picker was built for.
    std::optional<UUID> listedProfile_;
    std::string listedFont_;
};

}  // namespace ombrix::app
