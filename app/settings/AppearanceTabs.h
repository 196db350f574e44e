// The Appearance tab (fonts, colours, cursor) and the Sessions tab (clipboard confirmations and
// what new terminals start with) of the Settings window. Their controls edit the draft; Clear
// History acts at once.
#pragma once

#include <string>

#include "app/settings/SettingsControls.h"

class QCheckBox;
class QComboBox;
class QLineEdit;
class QPushButton;

namespace ombrix::app {

class PreferencesState;

/// The cursor picker's entries, in the order of the cursor styles.
void addCursorEntries(QComboBox* box);
/// The colour pickers' entries: the built-in themes by name, valued by id.
void addThemeEntries(QComboBox* box);
/// The font-size stepper's label: "Font size: " and the size cut to a whole number, " pt".
[[nodiscard]] QString fontSizeText(double size);
/// The scrollback stepper's label: "Scrollback: 5000 lines".
[[nodiscard]] QString scrollbackText(double lines);

class AppearanceTab : public SettingsPage {
public:
    AppearanceTab(PreferencesState& state, QWidget* parent);
    void refresh() override;

protected:
    /// The font lists are taken afresh each time the tab is shown.
    void showEvent(QShowEvent* event) override;

private:
    PreferencesState& state_;
    QComboBox* font_;
    QComboBox* cjkFont_;
    Stepper* fontSize_;
    QComboBox* theme_;
    QComboBox* cursor_;
    /// The fonts the pickers' lists were built around; a change builds them again.
    std::string listedFont_;
    std::string listedCJKFont_;
    bool listed_ = false;
};

class SessionsTab : public SettingsPage {
public:
    SessionsTab(PreferencesState& state, QWidget* parent);
    void refresh() override;

private:
    PreferencesState& state_;
    QCheckBox* confirmPaste_;
    QCheckBox* confirmClipboardWrite_;
    QCheckBox* shellIntegration_;
    QCheckBox* folderHistory_;
    QLineEdit* shell_;
    QLineEdit* directory_;
    QPushButton* clearDirectory_;
    Stepper* scrollback_;
};

}  // namespace ombrix::app
