/*
 * Maps an action name to one intent and wraps that intent's task so that its failure reaches a
 * callback. An unknown name starts nothing and drops the callback.
 */
#include "app/commands/DesktopActions.h"

#include "app/commands/TerminalIntents.h"

namespace ombrix::app {

namespace {

// Both parameters are taken by value so that they live in the coroutine's frame while the work is
// suspended. The work's result is discarded, and only exceptions derived from std::exception are
// caught here.
template <class T>
Task<void> reporting(Task<T> work, std::function<void(const std::exception&)> failed) {
    try {
        co_await std::move(work);
    } catch (const std::exception& error) {
        if (failed) failed(error);
    }
}

}  // namespace

std::optional<Task<void>> DesktopActions::perform(
    TerminalIntents& intents, std::string_view name,
    std::function<void(const std::exception&)> failed) {
    if (name == "new-terminal") return reporting(intents.newTerminal(), std::move(failed));
    if (name == "new-tab")
        return reporting(intents.newTerminalTab(std::nullopt), std::move(failed));
    if (name == "split-pane")
        return reporting(intents.splitTerminalPane(std::nullopt), std::move(failed));
    if (name == "show-quick-terminal")
        return reporting(intents.showQuickTerminal(), std::move(failed));
    if (name == "agent-overview") return reporting(intents.showAgentOverview(), std::move(failed));
    return std::nullopt;
}

}  // namespace ombrix::app
