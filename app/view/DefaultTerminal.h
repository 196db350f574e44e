// The shell rules shared by everything that starts a terminal: which shell a new pane runs.
// Launching programs into a pane and quoting dropped paths build on the same namespace.
#pragma once

#include <map>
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

}  // namespace ombrix::app::DefaultTerminal
