// The New Agent Task dialog: a sheet on the terminal window asking for the new branch, the review
// base, the agent CLI to start, the profile and whether to set up local agent requests, or an
// existing worktree to adopt. It hands the texts over as typed; worktree creation judges them.
#pragma once

#include <QDialog>

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/base/UUID.h"
#include "app/tasks/TaskOptions.h"

class QCheckBox;
class QComboBox;
class QFileDialog;
class QLineEdit;
class QPushButton;

namespace ombrix::app {

/// Main thread only. A window-modal dialog opened with `open()`; it deletes itself when it ends.
class NewAgentTaskDialog final : public QDialog {
    Q_OBJECT
public:
    /// What the dialog offers, taken once when it is built.
    struct Choices {
        /// The top directory of the focused pane's checkout.
        std::string root;
        /// The agents whose executable was found, in catalogue order.
        std::vector<AvailableAgent> agents;
        /// The companion program is present beside the app's executable.
        bool companion = false;
        /// Every profile's id and name, in stored order (equal names stay apart).
        std::vector<std::pair<UUID, std::string>> profiles;
        /// The agent chosen first, when it is available.
        std::optional<std::string> preselect;
    };

    static constexpr const char* createTitle = "Create Worktree";
    static constexpr const char* chooseTitle = "Choose Existing\u2026";

    /// `answered` runs once when the dialog ends: the options, or nothing when cancelled (also
    /// when the folder chooser is cancelled, and when the dialog goes with its window).
    NewAgentTaskDialog(Choices choices, QWidget* window,
                       std::function<void(std::optional<TaskOptions>)> answered);
    ~NewAgentTaskDialog() override;

    [[nodiscard]] QLineEdit& branchField() const { return *branch_; }
    [[nodiscard]] QLineEdit& baseField() const { return *base_; }
    [[nodiscard]] QComboBox& agentMenu() const { return *agent_; }
    [[nodiscard]] QComboBox& profileMenu() const { return *profile_; }
    [[nodiscard]] QCheckBox& integration() const { return *integration_; }
    [[nodiscard]] QPushButton& createButton() const { return *create_; }
    [[nodiscard]] QPushButton& chooseButton() const { return *choose_; }
    [[nodiscard]] QPushButton& cancelButton() const { return *cancel_; }
    /// The folder chooser "Choose Existing…" opened, while it is open; null otherwise.
    [[nodiscard]] QFileDialog* folderChooser() const { return chooser_; }

private:
    /// Reads the controls, with `existing` the adopted worktree (nothing for a new one).
    [[nodiscard]] TaskOptions answer(std::optional<std::string> existing) const;
    void chooseExisting();
    /// Delivers the answer once and ends the dialog.
    void finish(std::optional<TaskOptions> options);

    Choices choices_;
    std::function<void(std::optional<TaskOptions>)> answered_;
    QLineEdit* branch_ = nullptr;
    QLineEdit* base_ = nullptr;
    QComboBox* agent_ = nullptr;
    QComboBox* profile_ = nullptr;
    QCheckBox* integration_ = nullptr;
    QPushButton* create_ = nullptr;
    QPushButton* choose_ = nullptr;
    QPushButton* cancel_ = nullptr;
    QFileDialog* chooser_ = nullptr;
};

}  // namespace ombrix::app
