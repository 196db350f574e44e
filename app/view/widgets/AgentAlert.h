// The alert the agent approvals show as a sheet: a message, an informative text, an optional
// accessory view under them and a row of buttons in order. It ends with the response of the
// button pressed (1000 for the first, 1001, 1002) or with `abortResponse` when ended from
// outside; every text is plain, since programs supply much of it.
#pragma once

#include <QDialog>
#include <QPointer>

#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace ombrix::app {

/// Main thread only. Window-modal on its parent; open it with `open()`. It comes up as wide as
/// its texts ask, within its screen, and tall enough for all of them: prose wraps at
/// `textColumn`, the message and whole lines stay on one line while the screen is wide enough.
class AgentAlert final : public QDialog {
public:
    /// The first button's response; the others count up from it.
    static constexpr int firstButtonResponse = 1000;
    /// An alert ended from outside (its window closing, a deadline, the service going away).
    static constexpr int abortResponse = -1001;
    /// The width prose wraps at, in device-independent pixels.
    static constexpr int textColumn = 480;

    /// How the informative text's lines are laid out.
    enum class Lines {
        /// Prose: wrapped at the text column.
        Wrap,
        /// Each line read whole (a command, a directory): the alert widens to the widest.
        Whole,
    };

    explicit AgentAlert(QWidget* parent);

    void setMessageText(const std::string& text);
    void setInformativeText(const std::string& text, Lines lines = Lines::Wrap);
    [[nodiscard]] QString messageText() const;
    [[nodiscard]] QString informativeText() const;

    /// Adds a button after the others; pressing it ends the alert with its response.
    QPushButton* addButton(const std::string& title);
    [[nodiscard]] const std::vector<QPushButton*>& buttons() const { return buttons_; }

    /// Shows `view` (owned by the alert from now on) under the texts, replacing the one before,
    /// which is deleted unless it is part of `view`.
    void setAccessoryView(QWidget* view);
    [[nodiscard]] QWidget* accessoryView() const { return accessory_; }

    /// Ends the alert with `abortResponse` when it is open.
    void abort();

    /// Takes the size its content asks for before it shows (see the class).
    void setVisible(bool visible) override;

private:
    /// The width and height the texts, accessory view and buttons need, within the screen.
    [[nodiscard]] QSize fittingSize() const;

    QLabel* message_;
    QLabel* informative_;
    QVBoxLayout* accessorySlot_;
    QPointer<QWidget> accessory_;
    QWidget* buttonRow_;
    std::vector<QPushButton*> buttons_;
    Lines lines_ = Lines::Wrap;
};

}  // namespace ombrix::app
