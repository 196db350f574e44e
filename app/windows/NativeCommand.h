// The closed set of user commands that menus and the command palette carry: identifiers, titles,
// icons and the Linux keys that reach them. What a command does belongs to whoever runs it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "app/base/app_json.h"

namespace ombrix::app {

/// A user command, in the order menus and the palette's fallback list use.
enum class NativeCommand {
    NewWindow,
    NewTab,
    Split,
    ClosePane,
    Copy,
    Paste,
    Find,
    FindNext,
    FindPrevious,
    FindAll,
    FontIncrease,
    FontDecrease,
    FontReset,
    AgentOverview,
    NextTab,
    PreviousTab,
    NextPane,
    PreviousPane,
    RestartTerminal,
    QuickTerminal,
    Settings,
    SoundSettings,
    SaveLayout,
    ReclaimControl,
    ResumeAgent,
    AgentIntegrations,
    AgentTimeline,
    CheckUpdates,
    ToggleFullScreen,
};

inline constexpr std::size_t nativeCommandCount = 29;

/// Every command in declaration order.
[[nodiscard]] std::span<const NativeCommand, nativeCommandCount> allNativeCommands() noexcept;

/// The kebab-case identifier ("new-window") used by menu items, the engine's catalogue and
/// palette replies.
[[nodiscard]] std::string_view rawValue(NativeCommand command) noexcept;

/// The command named exactly by `raw` (case-sensitive, no blanks trimmed); nothing otherwise.
[[nodiscard]] std::optional<NativeCommand> nativeCommand(std::string_view raw) noexcept;

/// The title people see ("Settings…" ends in U+2026).
[[nodiscard]] std::string_view title(NativeCommand command) noexcept;

/// The name of the icon drawn in a palette row; three find commands share one.
[[nodiscard]] std::string_view symbolName(NativeCommand command) noexcept;

/// The key that runs the command from the menus, as Qt's portable key text ("Ctrl+Shift+N",
/// "F11"), which is also the text people see; empty for a command without a key. Command is
/// Ctrl+Shift and Option is Alt, except Find Previous (Ctrl+Shift+H) and Toggle Full Screen
/// (F11), whose converted keys belong to Find Next and Find. Punctuation is written as the
/// unshifted key that produces it on a US layout ("+" is "=", "}" is "]").
[[nodiscard]] std::string_view linuxKey(NativeCommand command) noexcept;

/// The raw value as a JSON string.
[[nodiscard]] app_json::Value toJSON(NativeCommand command);

/// The command a JSON string names; `DecodingError` for anything else.
[[nodiscard]] NativeCommand nativeCommandFromJSON(const app_json::Value& value);

}  // namespace ombrix::app
