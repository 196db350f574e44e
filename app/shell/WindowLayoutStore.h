// Where window layouts are kept in the user defaults: the user's named layouts under
// "windowLayouts" (one JSON array) and the autosaved workspace under "savedWorkspace" (one JSON
// object), with their limits. Reading never fails and never touches a stored value; writing
// replaces a value only with one that is within the limits. Main thread only.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/OmbrixError.h"
#include "app/windows/WindowLayout.h"

namespace ombrix::app {

class UserDefaults;

/// A refused save of named layouts; the sentence is what the error alert shows.
class WindowLayoutError : public OmbrixError {
public:
    static constexpr const char* noWindows =
        "Open at least one terminal window before saving a layout.";
    static constexpr const char* invalidName = "Layout names must be 1\u201364 characters.";
    static constexpr const char* tooManyLayouts = "Ombrix saves at most 20 layouts.";
    static constexpr const char* tooLarge =
        "The saved layouts exceed the local storage limit. Remove stored scrollback or a layout "
        "and try again.";

    using OmbrixError::OmbrixError;
};

namespace WindowLayoutStore {

inline constexpr const char* key = "windowLayouts";
/// The most named layouts kept.
inline constexpr std::size_t maxLayouts = 20;
/// The most bytes of JSON of all named layouts.
inline constexpr std::size_t maxBytes = 4194304;
/// The most characters of a name after trimming.
inline constexpr std::size_t maxNameCharacters = 64;

/// `name` without white space and line breaks at either end, when 1 to 64 characters remain.
[[nodiscard]] std::optional<std::string> validatedName(std::string_view name);
/// The stored layouts: the first 20 of a readable value, those with a valid name, trimmed and
/// clamped; none for an absent, oversized or malformed value.
[[nodiscard]] std::vector<WindowLayout> load(const UserDefaults& defaults);
/// Replaces the stored list; throws `WindowLayoutError` (or the defaults' write error) and
/// writes nothing when the list breaks a limit.
void save(const std::vector<WindowLayout>& layouts, UserDefaults& defaults);
/// Stores `layout` in place of the one with its name ignoring case, else at the end (dropping
/// the oldest when 20 are stored); whether the list was stored.
bool upsert(const WindowLayout& layout, UserDefaults& defaults);
/// Removes every pane's text of the layouts named `name` ignoring case; throws as `save`.
void removeScrollback(std::string_view name, UserDefaults& defaults);
/// Removes the layouts named `name` ignoring case; a failed write leaves them stored.
void remove(std::string_view name, UserDefaults& defaults);

}  // namespace WindowLayoutStore

namespace WorkspaceStore {

inline constexpr const char* key = "savedWorkspace";
/// The most bytes of JSON of the workspace.
inline constexpr std::size_t maxBytes = 262144;

/// The stored workspace clamped; none when absent, oversized, malformed or without windows.
[[nodiscard]] std::optional<WindowLayout> load(const UserDefaults& defaults);
/// Stores `layout` without any pane text; a layout without windows, one too large or a failed
/// write leaves the previous workspace stored.
void save(const WindowLayout& layout, UserDefaults& defaults);

}  // namespace WorkspaceStore

}  // namespace ombrix::app
