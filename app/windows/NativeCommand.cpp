/*
 * Keeps one constant table with a row for each command and answers the lookups from it. Going from
 * a command to its identifier, title, icon or key is an array index by the enumerator's value,
 * which a compile-time check makes valid. Going back from an identifier is a scan over the rows.
 * The JSON functions use these two directions, so a command is written as its identifier and not
 * as its number, and reordering the enumeration leaves the written form unchanged.
 */
#include "app/windows/NativeCommand.h"

#include <string>

namespace ombrix::app {

namespace {

// The views point at string literals, so what the accessors return stays valid for the whole run
// and needs no copy.
struct Entry {
    NativeCommand command;
    std::string_view raw;
    std::string_view title;
    std::string_view symbol;
    std::string_view key;
};

// "…" is U+2026. Keys are Qt's portable texts; see `linuxKey` for the three exceptions.
constexpr std::array<Entry, nativeCommandCount> table = {{
    {NativeCommand::NewWindow, "new-window", "New Window", "macwindow.badge.plus", "Ctrl+Shift+N"},
    {NativeCommand::NewTab, "new-tab", "New Tab", "plus.square.on.square", "Ctrl+Shift+T"},
    {NativeCommand::Split, "split", "Split Pane", "rectangle.split.2x1", "Ctrl+Shift+D"},
    {NativeCommand::ClosePane, "close-pane", "Close Pane", "xmark.square", "Ctrl+Shift+W"},
    {NativeCommand::Copy, "copy", "Copy Selection", "doc.on.doc", "Ctrl+Shift+C"},
    {NativeCommand::Paste, "paste", "Paste Text", "doc.on.clipboard", "Ctrl+Shift+V"},
    {NativeCommand::Find, "find", "Find in Scrollback", "magnifyingglass", "Ctrl+Shift+F"},
    {NativeCommand::FindNext, "find-next", "Find Next", "magnifyingglass", "Ctrl+Shift+G"},
    {NativeCommand::FindPrevious, "find-previous", "Find Previous", "magnifyingglass",
     "Ctrl+Shift+H"},
    {NativeCommand::FindAll, "find-all", "Find in All Terminals", "text.magnifyingglass",
     "Ctrl+Shift+Alt+F"},
    {NativeCommand::FontIncrease, "font-increase", "Increase Font Size", "textformat.size.larger",
     "Ctrl+Shift+="},
    {NativeCommand::FontDecrease, "font-decrease", "Decrease Font Size", "textformat.size.smaller",
     "Ctrl+Shift+-"},
    {NativeCommand::FontReset, "font-reset", "Reset Font Size", "textformat.size", "Ctrl+Shift+0"},
    {NativeCommand::AgentOverview, "agent-overview", "Agent Overview", "person.2.badge.gearshape",
     "Ctrl+Shift+Alt+A"},
    {NativeCommand::NextTab, "next-tab", "Show Next Tab", "chevron.right.square", "Ctrl+Shift+]"},
    {NativeCommand::PreviousTab, "previous-tab", "Show Previous Tab", "chevron.left.square",
     "Ctrl+Shift+["},
    {NativeCommand::NextPane, "next-pane", "Focus Next Pane", "arrow.right.square",
     "Ctrl+Shift+Alt+Right"},
    {NativeCommand::PreviousPane, "previous-pane", "Focus Previous Pane", "arrow.left.square",
     "Ctrl+Shift+Alt+Left"},
    {NativeCommand::RestartTerminal, "restart-terminal", "Restart Terminal", "arrow.clockwise",
     "Ctrl+Shift+R"},
    {NativeCommand::QuickTerminal, "quick-terminal", "Toggle Quick Terminal",
     "rectangle.topthird.inset.filled", ""},
    {NativeCommand::Settings, "settings", "Settings\u2026", "gearshape", "Ctrl+Shift+,"},
    {NativeCommand::SoundSettings, "sound-settings", "Sound Settings\u2026", "speaker.wave.2", ""},
    {NativeCommand::SaveLayout, "save-layout", "Save Windows as Layout\u2026",
     "square.and.arrow.down.on.square", ""},
    {NativeCommand::ReclaimControl, "reclaim-control", "Reclaim Terminal Control", "hand.raised",
     ""},
    {NativeCommand::ResumeAgent, "resume-agent", "Resume Agent Conversation", "arrow.uturn.forward",
     ""},
    {NativeCommand::AgentIntegrations, "agent-integrations", "Agent Integrations\u2026",
     "puzzlepiece.extension", ""},
    {NativeCommand::AgentTimeline, "agent-timeline", "Agent Event Timeline\u2026",
     "list.bullet.rectangle", ""},
    {NativeCommand::CheckUpdates, "check-updates", "Check for Updates\u2026", "arrow.down.circle",
     ""},
    {NativeCommand::ToggleFullScreen, "toggle-full-screen", "Toggle Full Screen",
     "arrow.up.left.and.arrow.down.right", "F11"},
}};

// Copies the command column out of the table at compile time, so that allNativeCommands can return
// a span over static storage instead of building a list for each call.
constexpr std::array<NativeCommand, nativeCommandCount> order = [] {
    std::array<NativeCommand, nativeCommandCount> out{};
    for (std::size_t i = 0; i < nativeCommandCount; ++i) out[i] = table[i].command;
    return out;
}();

// Checks that row i holds the enumerator whose value is i; row 2, for instance, must be Split.
// Since entry() indexes without searching, two swapped rows would give each command the other's
// title and key.
constexpr bool tableInDeclarationOrder() {
    for (std::size_t i = 0; i < nativeCommandCount; ++i) {
        if (static_cast<std::size_t>(table[i].command) != i) return false;
    }
    return true;
}
// A new command takes an enumerator, a higher nativeCommandCount and a row at the same position.
// If the count is raised without the row, the last element is zero-filled and reads as NewWindow,
// whose value 0 is not the last index, so the build stops here.
static_assert(tableInDeclarationOrder(), "the command table follows the enumeration");

// There is no bounds check: the command must be a declared enumerator, because a number cast from
// elsewhere could index outside the table.
const Entry& entry(NativeCommand command) noexcept {
    return table[static_cast<std::size_t>(command)];
}

}  // namespace

std::span<const NativeCommand, nativeCommandCount> allNativeCommands() noexcept {
    return order;
}

std::string_view rawValue(NativeCommand command) noexcept {
    return entry(command).raw;
}

// Compares whole identifiers only, so a title or a prefix such as "find-" finds nothing, and
// neither does an empty string, as each row has an identifier.
std::optional<NativeCommand> nativeCommand(std::string_view raw) noexcept {
    for (const Entry& e : table) {
        if (e.raw == raw) return e.command;
    }
    return std::nullopt;
}

std::string_view title(NativeCommand command) noexcept {
    return entry(command).title;
}

std::string_view symbolName(NativeCommand command) noexcept {
    return entry(command).symbol;
}

std::string_view linuxKey(NativeCommand command) noexcept {
    return entry(command).key;
}

app_json::Value toJSON(NativeCommand command) {
    return std::string(rawValue(command));
}

// The lookup is exact, so the string "New-Window" ends in the error just as an unknown word does.
// The message is fixed and does not repeat the rejected text.
NativeCommand nativeCommandFromJSON(const app_json::Value& value) {
    const auto raw = app_json::read<std::string>(value);
    if (const auto command = nativeCommand(raw)) return *command;
    throw DecodingError("The command identifier names no command of this app.");
}

}  // namespace ombrix::app
