// The shell rules shared by everything that starts a terminal: which shell a new pane runs.
// Launching programs into a pane and quoting dropped paths build on the same namespace.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::app::DefaultTerminal {

/// An environment as name → value.
using Environment = std::map<std::string, std::string, std::less<>>;

/// The shell a new terminal starts: `configured` when it is not empty, else `SHELL` when
/// `environment` has that key (whatever its value), else the user's login shell from the
/// password database, else "/bin/sh".
[[nodiscard]] std::string resolvedShell(std::string_view configured,
                                        const Environment& environment);

/// The shell families that can take a typed command line or a dropped path: `posix` for sh,
/// bash, zsh, dash and ksh, `fish` for fish. They quote differently.
enum class LaunchShell : std::uint8_t { posix, fish };

/// The family of the shell at `shellPath`, by its last path component compared exactly; nothing
/// for any other shell (tcsh, "Bash").
[[nodiscard]] std::optional<LaunchShell> launchShell(std::string_view shellPath);

/// `path` as one word of `shell` between single quotes: for `posix` an inner single quote is
/// closed, escaped and reopened ('\''); for `fish` a backslash is doubled and a single quote
/// escaped with a backslash. Every other scalar is copied.
[[nodiscard]] std::string quotedPath(std::string_view path, LaunchShell shell);

/// True when `text` holds a control or format character (general categories Cc and Cf) or a
/// line or paragraph separator (U+2028, U+2029): characters that a shell would act on or that a
/// person would not see in a typed line.
[[nodiscard]] bool containsUnsafePathCharacters(std::string_view text);

}  // namespace ombrix::app::DefaultTerminal
