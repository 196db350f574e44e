// The terminal window's side of its commands and its find bar: which terminals it has, how a
// command reaches one, and where the find bar sits, for the window's commands and find.
#pragma once

#include <memory>

#include "app/windows/CommandWindow.h"
#include "app/windows/WindowCommands.h"
#include "app/windows/WindowFind.h"

namespace ombrix::app {

class FindBarView;
class TerminalWindow;
class TerminalView;
class TerminalWindowHost;

/// Owned by its window, main thread only.
class TerminalWindowCommands final : public WindowCommands::Window {
public:
    /// Makes the window's find bar through the application and wires it; the window lays
    /// `findBarPlace()` out directly under its tab strip.
    TerminalWindowCommands(TerminalWindow& window, TerminalWindowHost& app);
    ~TerminalWindowCommands() override;

    [[nodiscard]] FindBarView& findBar() const { return *bar_; }
    /// The bar 8 points from either side, 28 tall with a 4-point gap below while open;
    /// hidden (no height) while closed.
    [[nodiscard]] QWidget& findBarPlace() const { return *place_; }
    [[nodiscard]] WindowFind& find() { return find_; }
    [[nodiscard]] WindowCommands& commands() { return commands_; }

    std::vector<QWidget*> selectedTerminals() const override;
    QWidget* focusedTerminalWidget() const override;
    bool isWorkspaceWindow() const override;
    QWidget* widget() override;
    void newTab() override;
    QWidget* addPane() override;
    void closeTerminal(QWidget* terminal) override;
    void copy(QWidget* terminal) override;
    void paste(QWidget* terminal) override;
    void changeFont(QWidget* terminal, std::optional<double> delta) override;
    void selectAdjacentTab(int offset) override;
    void reclaimControl(QWidget* terminal) override;
    void resumeAgent(QWidget* terminal) override;
    void restartTerminal(QWidget* terminal) override;
    void refreshPaneFocus() override;
    bool performAppCommand(NativeCommand command) override;
    std::unique_ptr<CommandPalette> makePalette(CommandPalette::Execute execute) override;
    bool showsSheet() const override;
    void showAlert(const std::string& sentence) override;
    std::optional<QColor> terminalBackground(QWidget* terminal) const override;

private:
    [[nodiscard]] std::vector<QWidget*> allTerminals() const;
    [[nodiscard]] TerminalView* view(QWidget* terminal) const;

    TerminalWindow& window_;
    TerminalWindowHost& app_;
    QWidget* place_;
    FindBarView* bar_;
    WindowFind find_;
    WindowCommands commands_;
};

}  // namespace ombrix::app
