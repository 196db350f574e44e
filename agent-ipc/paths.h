// Where the agent socket and its companions live on this computer: below the user's data
// directory, $XDG_DATA_HOME/Ombrix (default ~/.local/share/Ombrix). Computed on every call.
#pragma once

#include <string>

namespace ombrix::agent_ipc::paths {

/// The user's home directory: $HOME when it begins with "/", else the password database's entry;
/// "/" when neither is known.
std::string homeDirectory();

/// $XDG_DATA_HOME when it begins with "/", else the home directory joined with ".local/share".
std::string dataHome();

/// The app's data folder: dataHome() + "/Ombrix".
std::string ombrixDataDirectory();

/// The agent folder: ombrixDataDirectory() + "/agent" (mode 0700 once the server made it).
std::string agentDirectory();

/// The agent socket: agentDirectory() + "/requests.sock".
std::string socketPath();

/// The server's ownership lock beside the socket: socketPath() + ".lock".
std::string socketLockPath();

/// The agent event log folder: ombrixDataDirectory() + "/agent-events".
std::string eventLogDirectory();

}  // namespace ombrix::agent_ipc::paths
