/*
 * Builds the texts by which a terminal pane is identified, described and spoken. `make` fills an
 * entity from one shell state, `summary` joins its texts into sentences, the query functions pick
 * from a list handed in, and `list` words the spoken answer. Nothing is kept between calls, so the
 * result is only as fresh as the state or list the caller passes.
 */
#include "app/commands/TerminalEntity.h"

#include "app/base/text.h"
#include "app/windows/TabTitle.h"

namespace ombrix::app {

namespace {

constexpr std::string_view untitled = "Terminal";
/// The most characters of a name, after the scalar cut of display texts.
constexpr std::size_t nameCharacterLimit = 80;

// An exit wins over a program status that may still be recorded. An unset `exited` counts as still
// running, and a status without an active record reads the same as no status at all.
std::string statusText(const ShellState& state) {
    if (state.exited.value_or(false)) return "Exited";
    if (state.program_status)
        if (const ProgramStatusRecord* record = state.program_status->active())
            return "Program reports " + record->state + "; result not verified";
    return "No program status reported";
}

// Unset `control` means unknown and gets its own text, so it is not mistaken for human control.
std::string ownershipText(const ShellState& state) {
    if (!state.control) return "Input ownership unavailable";
    return state.control->agent ? "Agent-controlled input" : "Human-controlled input";
}

// As with ownership, a missing `shell` is kept apart from a shell that is not ready.
std::string readinessText(const ShellState& state) {
    if (!state.shell) return "Integrated shell state unavailable";
    return state.shell->ready ? "Shell reports an idle prompt"
                              : "Shell does not report an idle prompt";
}

}  // namespace

// Instance "abc" and session 7 give "abc/7".
std::string TerminalEntity::identifier(std::string_view intentInstance, std::uint64_t sessionID) {
    std::string id(intentInstance);
    id += '/';
    id += std::to_string(sessionID);
    return id;
}

std::string TerminalEntity::cleanedName(const std::optional<std::string>& title) {
    if (!title) return std::string(untitled);
    // Cleaning comes before the length cut, so what it removes does not use up the 80 characters.
    // The empty check comes last because a title made only of removed characters ends up empty
    // here.
    const std::string stable = TabTitle::stable(text::displayText(*title));
    std::string name(text::prefixCharacters(stable, nameCharacterLimit));
    if (name.empty()) return std::string(untitled);
    return name;
}

TerminalEntity TerminalEntity::make(std::string_view intentInstance, std::uint64_t sessionID,
                                    const ShellState& state) {
    return {.id = identifier(intentInstance, sessionID),
            .name = cleanedName(state.title),
            .reportedStatus = statusText(state),
            .inputOwnership = ownershipText(state),
            .shellReadiness = readinessText(state)};
}

std::string TerminalEntity::summary() const {
    return name + ": " + reportedStatus + ". " + inputOwnership + ". " + shellReadiness + ".";
}

// The outer loop runs over the identifiers, so the result follows their order: asking for b, x, b
// with no pane x gives b, b.
std::vector<TerminalEntity> TerminalEntityQuery::entitiesFor(
    std::span<const TerminalEntity> entities, std::span<const std::string> identifiers) {
    std::vector<TerminalEntity> found;
    for (const std::string& id : identifiers)
        for (const TerminalEntity& entity : entities)
            if (entity.id == id) {
                found.push_back(entity);
                break;
            }
    return found;
}

std::vector<TerminalEntity> TerminalEntityQuery::entitiesMatching(
    std::span<const TerminalEntity> entities, std::string_view search) {
    std::vector<TerminalEntity> found;
    for (const TerminalEntity& entity : entities)
        if (text::containsIgnoringCaseAndDiacritics(entity.name, search)) found.push_back(entity);
    return found;
}

std::string TerminalSpeech::list(std::span<const TerminalEntity> entities) {
    const std::size_t n = entities.size();
    if (n == 0) return "No Ombrix terminal panes are open.";
    if (n == 1) return "One Ombrix terminal pane is open: " + entities.front().name + ".";
    std::string text = "There are " + std::to_string(n) + " open Ombrix terminal panes: ";
    // Five panes give three names and then "There are 2 more panes."; two or three panes are all
    // named and the tail is left out.
    const std::size_t spoken = std::min<std::size_t>(n, 3);
    for (std::size_t i = 0; i < spoken; ++i) {
        if (i > 0) text += ", ";
        text += entities[i].name;
    }
    text += '.';
    if (n > spoken) text += " There are " + std::to_string(n - spoken) + " more panes.";
    return text;
}

}  // namespace ombrix::app
