// A profile: a named set of seven overrides (font, size, theme, cursor, shell, starting folder,
// scrollback) that a new window, tab or pane opens with, and its stored JSON form. The rules a
// saved list obeys and the repair of stored profiles are the preferences record's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/base/UUID.h"
#include "app/base/app_json.h"
#include "app/preferences/RenderAppearance.h"

namespace ombrix::app {

/// Identified by `id`; equal when all nine fields are. The defaults are the preferences
/// record's.
struct TerminalProfile {
    UUID id = UUID::random();  ///< what panes, menus and saved layouts refer to
    std::string name = "Profile";
    std::string fontName = "System Monospaced";
    double fontSize = 14;
    std::string theme = "ombrix-dark";
    CursorStyle cursorStyle = CursorStyle::Outline;
    std::string shell;      ///< empty: the login shell
    std::string directory;  ///< empty: the home folder
    std::int64_t scrollback = 5000;

    /// The stored object: the nine keys in field order, `id` as its canonical text.
    app_json::Value encoded() const;

    /// The profile of one stored element, or nothing when it is not an object or a present value
    /// has the wrong kind. A missing or null key takes its default (a missing `id` a new random
    /// one); an unknown or mistyped `cursorStyle` is ignored. Never throws.
    static std::optional<TerminalProfile> decoded(const app_json::Value& element) noexcept;

    friend bool operator==(const TerminalProfile&, const TerminalProfile&) = default;
};

}  // namespace ombrix::app
