// The small application-modal forms of the workspace actions: a message, an informative text,
// an accessory stack of controls and a row of buttons, and the controls every form shares.
#pragma once

#include <functional>
#include <initializer_list>

#include <QDialog>
#include <QString>
#include <QStringList>

class QCheckBox;
class QHBoxLayout;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace ombrix::app {

/// A parentless dialog that blocks every other window while it is up and deletes itself when it
/// ends; what follows it runs from its completion, so no event loop nests. Main thread only.
class WorkspaceForm final : public QDialog {
    Q_OBJECT

public:
    /// The result of the first button; the second is `firstButton + 1`, and so on. Escape and
    /// the window's close button give 0.
    static constexpr int firstButton = 1000;

    /// A form named `name` (its object name) with `buttons` left to right as they are given,
    /// the first the default. An empty `informative` shows no informative line.
    WorkspaceForm(const QString& name, const QString& message, const QString& informative,
                  const QStringList& buttons);

    /// Puts `views` into the accessory stack, top to bottom.
    void setAccessory(std::initializer_list<QWidget*> views);

    /// Shows the form application-modal, gives `focus` (when given) the keyboard focus, and
    /// calls `completion` with the result once it ends.
    void present(std::function<void(int)> completion, QWidget* focus = nullptr);

    /// The button of `text`, or nothing.
    [[nodiscard]] QPushButton* button(const QString& text) const;

    /// An empty field whose placeholder and accessible name are `text`, named `identifier`,
    /// 320 pixels wide.
    [[nodiscard]] static QLineEdit* field(const QString& text, const QString& identifier);
    /// The approval checkbox, off.
    [[nodiscard]] static QCheckBox* approvalCheckbox();

    /// One alert of `message` with a single "OK" button, named "workspace-alert".
    static void alert(const QString& message);

private:
    QVBoxLayout* accessory_;
    QHBoxLayout* buttons_;
};

}  // namespace ombrix::app
