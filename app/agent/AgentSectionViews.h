// The widgets of the Agents pane's Quick Start body and agent sections, drawn from their content
// and wired to the pane's actions, and the small texts the pane is made of.
#pragma once

#include <QString>

#include <string>

#include "app/agent/AgentSections.h"

class QLabel;
class QPushButton;
class QWidget;

namespace ombrix::app {

class AgentIntegrations;

/// Small text in the secondary colour, wrapped; plain text (it may hold a program's path).
QLabel* makeAgentCaption(const std::string& text, const char* identifier = nullptr);
/// A push button with its identifier.
QPushButton* makeAgentButton(const SectionButton& button, const std::string& identifier);

/// The Quick Start rows below the picker.
QWidget* makeQuickStartBody(const QuickStartContent& content, AgentIntegrations& pane);
/// One agent's section, headed by its name; identifier "agent-section-" + id.
QWidget* makeAgentSection(const AgentSectionContent& content, AgentIntegrations& pane);

}  // namespace ombrix::app
