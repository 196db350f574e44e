// The desktop entry and the D-Bus activation file of this copy of the app: filled from the
// templates in share/ombrix/ and written atomically under the user's data folder, so that the
// file manager opens folders and programs with it and a D-Bus call starts it.
#pragma once

#include <QString>

#include <optional>

namespace ombrix::app::DesktopEntry {

/// The entry's desktop id, as xdg-mime names the default handler.
inline constexpr const char* desktopId = "com.vantor.ombrix.desktop";

/// `$XDG_DATA_HOME/applications/com.vantor.ombrix.desktop` (XDG_DATA_HOME defaults to
/// ~/.local/share).
[[nodiscard]] QString entryPath();
/// `$XDG_DATA_HOME/dbus-1/services/com.vantor.ombrix.service`.
[[nodiscard]] QString servicePath();

/// The entry's template in `shareDir` filled for `executable` and `shareDir`'s icon; nothing
/// but `error` (one sentence) when the template cannot be read or the path cannot be written
/// into the entry.
[[nodiscard]] std::optional<QString> entryText(const QString& shareDir, const QString& executable,
                                               QString* error);
/// The same for the D-Bus activation file.
[[nodiscard]] std::optional<QString> serviceText(const QString& shareDir, const QString& executable,
                                                 QString* error);

/// Writes both files atomically for `executable`; the error sentence when one fails.
[[nodiscard]] std::optional<QString> install(const QString& shareDir, const QString& executable);

/// Whether the installed entry starts `executable` (both with links resolved).
[[nodiscard]] bool isOurs(const QString& executable);

}  // namespace ombrix::app::DesktopEntry
