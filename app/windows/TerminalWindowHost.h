// What a terminal window asks of the application that owns it. The application implements it; the
// window holds it for its own life, which the application's outlasts.
#pragma once

#include <QPointF>

#include <memory>
#include <optional>
#include <string>

#include "app/view/widgets/TerminalView.h"
#include "app/windows/CommandPalette.h"
#include "app/windows/TabStripRules.h"

class QSplitter;

namespace ombrix::app {

class FindBarView;
class TerminalWindow;

class TerminalWindowHost {
public:
    virtual ~TerminalWindowHost() = default;

    /// A pane the window created; registered with the agent hub and the desktop actions.
    virtual void registerAgentTerminal(TerminalView& terminal) = 0;
    /// Types the pane's agent conversation's resume command into it through the agent hub;
    /// throws the hub's refusal as `OmbrixError`.
    virtual void resumeAgent(TerminalView& terminal) = 0;
    /// The window is closing: drop it from the window list.
    virtual void remove(TerminalWindow& window) = 0;
    /// The options every new pane starts from (data folder, engine, clocks); the pane fills in its
    /// settings, profile, restored text and workspace session.
    [[nodiscard]] virtual TerminalView::Options paneOptions() const = 0;
    /// The desktop's title-bar double-click action.
    [[nodiscard]] virtual TitlebarDoubleClick titlebarDoubleClick() const = 0;
    /// The desktop's reduce-motion and increase-contrast settings.
    [[nodiscard]] virtual bool reduceMotion() const = 0;
    [[nodiscard]] virtual bool increaseContrast() const = 0;

    /// The window's find bar, a child of `parent`.
    [[nodiscard]] virtual FindBarView* makeFindBar(QWidget* parent) = 0;
    /// A command palette whose chosen command runs through `execute`.
    [[nodiscard]] virtual std::unique_ptr<CommandPalette> makePalette(
        CommandPalette::Execute execute) = 0;
    /// The application's own commands, with `anchor` the window they came from; false for a
    /// command the application does not carry out.
    virtual bool performAppCommand(NativeCommand command, TerminalWindow* anchor) = 0;

    /// No quit is being confirmed or carried out: tabs may move.
    [[nodiscard]] virtual bool terminationIdle() const = 0;
    /// Gives `tab` of `source` a new window sized like it, its top edge 40 points above the global
    /// point `at` (or, without one, 30 right and 30 down from the source), and shows it; null when
    /// the tab may not leave or the move is refused. Throws `OmbrixError` when the window cannot
    /// be made.
    virtual TerminalWindow* moveTabToNewWindow(QSplitter* tab, TerminalWindow& source,
                                               std::optional<QPointF> at) = 0;
    /// The version of the update being reminded of, which a new window's title bar shows.
    [[nodiscard]] virtual std::optional<std::string> availableUpdateVersion() const = 0;
    /// The title-bar button reminding of the update to `version`, a child of `parent`.
    [[nodiscard]] virtual QWidget* makeUpdateReminder(const std::string& version,
                                                      QWidget* parent) = 0;
};

}  // namespace ombrix::app
