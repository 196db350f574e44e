// The pieces the Settings window's tabs are built of: form pages of titled sections, captions,
// steppers, the profile list's icons, the "Choose…" folder dialog, and the text and list helpers
// that bind controls to the draft.
#pragma once

#include <QIcon>
#include <QString>
#include <QVariant>
#include <QWidget>

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/preferences/TerminalPreferences.h"

class QCheckBox;
class QComboBox;
class QFormLayout;
class QLabel;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QToolButton;
class QVBoxLayout;

namespace ombrix::app {

class PreferencesState;

/// A tab of the Settings window; `refresh` shows the edit state as it is now.
class SettingsPage : public QWidget {
public:
    using QWidget::QWidget;
    virtual void refresh() = 0;
};

[[nodiscard]] QString qstring(std::string_view text);
[[nodiscard]] std::string utf8(const QString& text);

/// Fills `page` with a scrolling form and returns the column its sections go in.
QVBoxLayout* makeFormPage(QWidget* page);
/// Appends a titled section to a form's column and returns its rows.
QFormLayout* addSection(QVBoxLayout* form, const QString& title);
/// A caption: small text in the secondary colour, wrapped, placed under what it explains.
QLabel* makeCaption(const QString& text, QWidget* parent = nullptr);

/// A push button with its identifier and, when given, its help text.
QPushButton* makeButton(const QString& text, const char* identifier, const QString& help = {});
/// A text field with its identifier and placeholder.
QLineEdit* makeField(const char* identifier, const QString& placeholder);
/// A row of a caption that takes the free width, and a button at its right.
QHBoxLayout* captionRow(const QString& caption, QPushButton* button);

/// A value shown as a label with − and + buttons that step it within a range; a button is
/// disabled at its end of the range. A stepped value is clamped into the range; one set from the
/// draft is shown as it is, fraction included.
class Stepper : public QWidget {
public:
    Stepper(double minimum, double maximum, double step, std::function<QString(double)> text,
            QWidget* parent = nullptr);

    [[nodiscard]] double value() const { return value_; }
    void setValue(double value);
    /// Called with the new value when the user steps.
    void onStep(std::function<void(double)> stepped) { stepped_ = std::move(stepped); }

    [[nodiscard]] QLabel* label() const { return label_; }
    [[nodiscard]] QToolButton* decrement() const { return decrement_; }
    [[nodiscard]] QToolButton* increment() const { return increment_; }

private:
    void step(double by);

    double minimum_;
    double maximum_;
    double step_;
    double value_;
    std::function<QString(double)> text_;
    std::function<void(double)> stepped_;
    QLabel* label_;
    QToolButton* decrement_;
    QToolButton* increment_;
};

/// The desktop theme's icon of `name` ("list-add", "edit-copy", "list-remove"), else one drawn
/// here (the build machines have no icon theme).
[[nodiscard]] QIcon settingsIcon(const char* name);

/// Opens a window-modal dialog on `owner`'s window that chooses one folder; on confirmation
/// `chosen` gets its path (empty when the dialog returns none), on cancel nothing happens. A
/// window shows one such dialog at a time.
void chooseDirectory(QWidget* owner, std::function<void(std::string)> chosen);

/// A switch that sets one Boolean of the draft when clicked.
QCheckBox* makeSwitch(PreferencesState& state, const QString& text, const char* identifier,
                      bool TerminalPreferences::*field);
/// Shows `on` in `box`, quietly.
void showChecked(QCheckBox* box, bool on);

/// Entries that show and select each name.
[[nodiscard]] std::vector<std::pair<QString, QVariant>> nameEntries(
    const std::vector<std::string>& names);
/// Replaces the entries of `box` (each shown text with its value), keeping signals quiet.
void setEntries(QComboBox* box, const std::vector<std::pair<QString, QVariant>>& entries);
/// Selects the entry whose value is `value`, quietly.
void selectEntry(QComboBox* box, const QVariant& value);
/// Shows `text` in `field` unless it already does (so typing keeps its cursor), quietly.
void showText(QLineEdit* field, std::string_view text);

}  // namespace ombrix::app
