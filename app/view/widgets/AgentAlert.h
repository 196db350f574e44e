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

/// Main thread only. Window-modal on its parent; open it with `open()`.
class AgentAlert final : public QDialog {
public:
    /// The first button's response; the others count up from it.
    static constexpr int firstButtonResponse = 1000;
    /// An alert ended from outside (its window closing, a deadline, the service going away).
    static constexpr int abortResponse = -1001;

    explicit AgentAlert(QWidget* parent);

    void setMessageText(const std::string& text);
    void setInformativeText(const std::string& text);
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

private:
    QLabel* message_;
    QLabel* informative_;
    QVBoxLayout* accessorySlot_;
    QPointer<QWidget> accessory_;
    QWidget* buttonRow_;
    std::vector<QPushButton*> buttons_;
};

}  // namespace ombrix::app
