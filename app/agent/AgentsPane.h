// The Agents tab of the Settings window: a form over `AgentIntegrations` with Quick Start, the
// local agent requests switch, trusted clients, saved Bash approvals, the companion for other apps
// and one section per agent CLI. Its confirmations are window-modal dialogs.
#pragma once

#include <QWidget>

#include <functional>
#include <memory>

#include "app/agent/AgentIntegrations.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace ombrix::app {

/// Main thread only.
class AgentsPane : public QWidget {
public:
    AgentsPane(UserDefaults& defaults, AgentIntegrations::Services services,
               QWidget* parent = nullptr);
    ~AgentsPane() override;

    [[nodiscard]] AgentIntegrations& model() { return *model_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    void buildQuickStart(QVBoxLayout* form);
    void buildRequests(QVBoxLayout* form);
    void buildTrusted(QVBoxLayout* form);
    void buildApprovals(QVBoxLayout* form);
    void buildCompanion(QVBoxLayout* form);
    /// Shows the state as the model holds it now.
    void render();
    void renderQuickStart();
    void renderTrustedClients();
    void renderSections();
    void confirmTrust();
    void confirmClearApprovals();
    /// A window-modal question with Cancel and one destructive action.
    struct Confirmation {
        const char* identifier;
        const char* title;
        /// The informative text under the title; none when null.
        const char* message;
        const char* actionIdentifier;
        const char* action;
    };
    void confirm(const Confirmation& confirmation, std::function<void()> action);

    std::unique_ptr<AgentIntegrations> model_;
    QComboBox* agentPicker_ = nullptr;
    QVBoxLayout* quickStart_ = nullptr;
    QCheckBox* atLaunch_ = nullptr;
    QLabel* requestsState_ = nullptr;
    QPushButton* requestsButton_ = nullptr;
    QLabel* trustState_ = nullptr;
    QVBoxLayout* clients_ = nullptr;
    QLineEdit* trustedName_ = nullptr;
    QPushButton* trustButton_ = nullptr;
    QLabel* trustNotice_ = nullptr;
    QLabel* approvalCount_ = nullptr;
    QPushButton* clearApprovals_ = nullptr;
    QVBoxLayout* sections_ = nullptr;
    QLabel* message_ = nullptr;
};

}  // namespace ombrix::app
