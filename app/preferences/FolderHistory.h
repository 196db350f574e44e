// Clearing the folder history: the command-history file that the zsh integration keeps, emptied
// under the write lock that the integration takes while it writes.
#pragma once

#include <optional>
#include <string>

namespace ombrix::app {

/// The history file: $OMBRIX_FOLDER_HISTORY_FILE when set and not empty (throws OmbrixError
/// "Command history must use a bounded absolute path." unless it begins with "/" and has at most
/// 4096 bytes), else the app's data folder + "/folder-history".
std::string folderHistoryFile();

/// Empties the history file (`file`, else `folderHistoryFile()`), never deleting or replacing it.
/// Both the file and "<file>.lock" (created 0600 and left in place) must be private regular
/// files with one link in a folder owned by the user and writable by nobody else. Holds a
/// non-blocking write record lock over the whole lock file around the truncation, and checks that
/// the name still names the opened file. A missing folder or file is success. Throws OmbrixError
/// with one sentence per failure; the file is unchanged unless the truncation ran.
void clearFolderHistory(const std::optional<std::string>& file = std::nullopt);

}  // namespace ombrix::app
