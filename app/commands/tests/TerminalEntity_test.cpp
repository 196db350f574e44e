// The entity texts of a pane's reported state, the names cleaned from titles, the query's order
// and matching, and the spoken list, without a display.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/commands/TerminalEntity.h"

namespace ombrix::app {
namespace {

// A plain pointer, so a suffix can be added with + only after wrapping it in std::string.
constexpr const char* launch = "6F1C2D3E-0000-4000-8000-00000000ABCD";

// Gives each state a record in order, with ids taken from the position: {"working", "blocked"}
// becomes r0 and r1. An empty list still yields a status with its source set, which is a different
// input from no status at all.
ProgramStatus statusOf(std::vector<std::string> states) {
    ProgramStatus status;
    status.source = "osc7501";
    for (std::size_t i = 0; i < states.size(); ++i) {
        ProgramStatusRecord record;
        record.id = "r" + std::to_string(i);
        record.state = states[i];
        status.records.push_back(record);
    }
    return status;
}

ShellSummary shellAt(bool ready) {
    ShellSummary shell;
    shell.ready = ready;
    return shell;
}

// Sets the owner and the agent flag from one argument, so the two cannot disagree in a test.
ControlSummary controlBy(bool agent) {
    ControlSummary control;
    control.owner = agent ? "codex" : "human";
    control.agent = agent;
    return control;
}

// A part passed as std::nullopt stays unreported, which differs from a reported false:
// shellAt(false) leads to a sentence about the prompt, no shell to "unavailable".
ShellState stateOf(std::optional<ShellSummary> shell, std::optional<ControlSummary> control,
                   std::optional<bool> exited, std::optional<ProgramStatus> status) {
    ShellState state;
    state.shell = std::move(shell);
    state.control = std::move(control);
    state.exited = exited;
    state.program_status = std::move(status);
    return state;
}

// The exited row also carries a working record, so it passes only if the exit is considered before
// the program status. The blocked row lists blocked second, so simply taking the first record
// would fail.
TEST(TerminalEntity, ReportedTextsFollowTheStateFirstRuleWins) {
    const struct {
        const char* what;
        ShellState state;
        const char* status;
        const char* ownership;
        const char* readiness;
    } cases[] = {
        {"nothing reported",
         {},
         "No program status reported",
         "Input ownership unavailable",
         "Integrated shell state unavailable"},
        {"exited wins over a program status",
         stateOf(shellAt(true), controlBy(false), true, statusOf({"working"})), "Exited",
         "Human-controlled input", "Shell reports an idle prompt"},
        {"the blocked record is the active one",
         stateOf(shellAt(false), controlBy(true), false, statusOf({"working", "blocked"})),
         "Program reports blocked; result not verified", "Agent-controlled input",
         "Shell does not report an idle prompt"},
        {"a status without records reports nothing",
         stateOf(std::nullopt, controlBy(false), std::nullopt, statusOf({})),
         "No program status reported", "Human-controlled input",
         "Integrated shell state unavailable"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const TerminalEntity entity = TerminalEntity::make(launch, 42, c.state);
        EXPECT_EQ(entity.id, std::string(launch) + "/42");
        EXPECT_EQ(entity.reportedStatus, c.status);
        EXPECT_EQ(entity.inputOwnership, c.ownership);
        EXPECT_EQ(entity.shellReadiness, c.readiness);
        // The name is read from the entity because this table does not fix it; the other parts
        // come from the row, which pins their order and punctuation.
        EXPECT_EQ(entity.summary(),
                  entity.name + ": " + c.status + ". " + c.ownership + ". " + c.readiness + ".");
    }
}

// Only the escape character itself goes from "\x1b[31m"; the printable "[31m" stays in the name. A
// title with nothing left after cleaning, such as a lone spinner glyph, falls back to "Terminal"
// as a missing one does.
TEST(TerminalEntity, NamesAreCleanedTitles) {
    const std::string hundred(100, 'x');
    const struct {
        const char* what;
        std::optional<std::string> title;
        std::string name;
    } cases[] = {
        {"no title", std::nullopt, "Terminal"},
        {"an empty title", "", "Terminal"},
        {"escapes, overrides and zero-width spaces", "\x1b[31mbu\u202Eild\u200B\u2066 log\u2069",
         "[31mbuild log"},
        {"a byte-order mark", "\uFEFFvim", "vim"},
        {"one spinner glyph", "\u280B", "Terminal"},
        {"a spinner before the title", "\u2819 npm test", "npm test"},
        {"100 characters keep 80", hundred, std::string(80, 'x')},
        {"characters, not scalars, are counted",
         [] {
             // Each pair is a letter and a combining accent, so this is 81 characters but 162
             // scalars. A limit of 80 scalars would keep only 40 pairs, not the 80 expected below.
             std::string title;
             for (int i = 0; i < 81; ++i) title += "e\u0301";
             return title;
         }(),
         [] {
             std::string name;
             for (int i = 0; i < 80; ++i) name += "e\u0301";
             return name;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TerminalEntity::cleanedName(c.title), c.name);
    }
}

// Pane numbers start at 1 and follow the position, so equal names would still get different ids.
// The three status texts stay empty because the query and speech tests check names only.
std::vector<TerminalEntity> named(std::vector<std::string> names) {
    std::vector<TerminalEntity> entities;
    for (std::size_t i = 0; i < names.size(); ++i)
        entities.push_back({TerminalEntity::identifier(launch, i + 1), names[i], "", "", ""});
    return entities;
}

std::vector<std::string> namesOf(const std::vector<TerminalEntity>& entities) {
    std::vector<std::string> names;
    for (const TerminalEntity& entity : entities) names.push_back(entity.name);
    return names;
}

TEST(TerminalEntityQuery, EntitiesForKeepTheRequestedOrderAndRepeats) {
    const auto entities = named({"a", "b", "c"});
    // b belongs to pane 2, the number that the other launch's id also ends with, so comparing
    // numbers alone would wrongly match it. b + "0" begins with all of b, so a prefix comparison
    // would fail too.
    const std::string a = entities[0].id, b = entities[1].id;
    // An earlier launch had another prefix; a prefix alone or a longer id names nothing.
    const std::vector<std::string> ids{
        b, a, "00000000-0000-4000-8000-000000000000/2", b, std::string(launch) + "/", b + "0"};
    EXPECT_EQ(namesOf(TerminalEntityQuery::entitiesFor(entities, ids)),
              (std::vector<std::string>{"b", "a", "b"}));
    EXPECT_TRUE(TerminalEntityQuery::entitiesFor({}, ids).empty());
}

TEST(TerminalEntityQuery, MatchingIgnoresCaseAndAccentsInListOrder) {
    const auto entities = named({"Caf\u00E9 server", "logs", "cafe build", "CAFETERIA"});
    // Entries 0, 2 and 3 match and keep that order, with the accented one first although the query
    // has no accent. "CAFETERIA" here and "OG" in "logs" below show that part of a word is enough.
    EXPECT_EQ(namesOf(TerminalEntityQuery::entitiesMatching(entities, "CAFE")),
              (std::vector<std::string>{"Caf\u00E9 server", "cafe build", "CAFETERIA"}));
    EXPECT_EQ(namesOf(TerminalEntityQuery::entitiesMatching(entities, "OG")),
              (std::vector<std::string>{"logs"}));
    EXPECT_TRUE(TerminalEntityQuery::entitiesMatching(entities, "nothing").empty());
}

// None and one have sentences of their own. From four panes on, the count stays the full total and
// the rest is what the three names leave out: 5 panes give three names and 2 more.
TEST(TerminalSpeech, ListSpeaksTheCountAndAtMostThreeNames) {
    const struct {
        std::vector<std::string> names;
        const char* spoken;
    } cases[] = {
        {{}, "No Ombrix terminal panes are open."},
        {{"zsh"}, "One Ombrix terminal pane is open: zsh."},
        {{"a", "b"}, "There are 2 open Ombrix terminal panes: a, b."},
        {{"a", "b", "c"}, "There are 3 open Ombrix terminal panes: a, b, c."},
        {{"a", "b", "c", "d"},
         "There are 4 open Ombrix terminal panes: a, b, c. There are 1 more panes."},
        {{"a", "b", "c", "d", "e"},
         "There are 5 open Ombrix terminal panes: a, b, c. There are 2 more panes."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spoken);
        EXPECT_EQ(TerminalSpeech::list(named(c.names)), c.spoken);
    }
}

}  // namespace
}  // namespace ombrix::app
