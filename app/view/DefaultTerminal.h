// The shell, path and file rules shared by everything that starts a terminal: which shell a new
// pane runs, how a path is quoted and typed as a launch line, the wait for the new shell's prompt,
// which files handed to the app open folders or are offered to run, and the texts of the alerts.
// The alerts, windows and timers themselves belong to the application.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/ShellState.h"

namespace ombrix::app::DefaultTerminal {

/// An environment as name → value.
using Environment = std::map<std::string, std::string, std::less<>>;

/// This process's environment.
[[nodiscard]] Environment processEnvironment();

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

/// The line typed into a new shell to run `path`: the quoted path, " || true" (so the typed
/// command always succeeds) and a carriage return. Nothing when the path is not absolute, holds a
/// NUL or an unsafe character.
[[nodiscard]] std::optional<std::string> launchLine(std::string_view path, LaunchShell shell);

/// What proves a file is the one the user agreed to run: stat(2) of its path, links followed.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t modifiedSeconds = 0;
    std::int64_t modifiedNanoseconds = 0;
    std::int64_t changedSeconds = 0;
    std::int64_t changedNanoseconds = 0;
    bool operator==(const FileIdentity&) const = default;
};

/// The identity of the file at `path`; nothing when stat(2) fails.
[[nodiscard]] std::optional<FileIdentity> fileIdentity(const std::string& path);

/// `path` with "." and ".." components and repeated or trailing slashes removed; links are not
/// resolved. The path shown and run.
[[nodiscard]] std::string standardizedPath(std::string_view path);

/// realpath(3) of `path` when that succeeds, else its standardized form: the key by which two
/// names of one file are found to be the same.
[[nodiscard]] std::string canonicalPath(std::string_view path);

// --- Files handed to the app ---------------------------------------------------------------

/// The most folders and programs one open request opens or offers.
inline constexpr int openLimit = 8;

/// The desktop's type of every ELF program; scripts are typed as a subclass of it.
inline constexpr std::string_view unixExecutableType = "application/x-executable";
/// The desktop's type of shell scripts (typed by their first line too).
inline constexpr std::string_view shellScriptType = "application/x-shellscript";

/// One item of an open request: the local path of a file URI, nothing for any other URI.
struct OpenItem {
    std::optional<std::string> path;
};

/// A file's content type followed by every type it is a subclass of; empty when unknown.
using ContentTypes = std::vector<std::string>;
/// Looks up the content types of an existing file.
using ContentTypeLookup = std::function<ContentTypes(const std::string& path)>;

/// Whether a file may be offered to run by its name and types: a ".command" or ".tool" name
/// (any case), or a type that is the Unix executable type or a subclass of it.
[[nodiscard]] bool isRunnableFile(std::string_view path, const ContentTypes& contentTypes);

/// Whether `item` is an existing file other than a folder, executable by this user, and
/// runnable by `isRunnableFile` with the types `lookup` gives.
[[nodiscard]] bool isRunnable(const OpenItem& item, const ContentTypeLookup& lookup);

/// The folders an open request opens as terminal windows.
struct FolderOpenRequest {
    /// Absolute folder paths in request order, without duplicates (exact text).
    std::vector<std::string> directories;
    /// Items that gave no folder: not a file URI, missing, or over the limit.
    int skipped = 0;
    bool operator==(const FolderOpenRequest&) const = default;
};

/// The folders of `items`, at most `limit`; a file stands for the folder it is in.
[[nodiscard]] FolderOpenRequest folderOpenRequest(const std::vector<OpenItem>& items, int limit);

/// What one open request asks for: folders to open and programs to offer, from one budget.
struct DocumentOpen {
    FolderOpenRequest folders;
    /// Standardized paths of the programs to offer, in request order.
    std::vector<std::string> runnable;
    /// Programs dropped because the budget was spent.
    int skippedRunnables = 0;

    /// Queues a later request's programs and skip counts onto this one (its folders were opened
    /// already): programs known by canonical path are dropped, at most `limit` are kept and the
    /// rest counted.
    void merge(const DocumentOpen& other, int limit);
    bool operator==(const DocumentOpen&) const = default;
};

/// Sorts `items` into folders and programs with one budget of `limit` in request order; only
/// with `runPrograms` is any file offered to run. Repeated items are dropped before the budget
/// is checked, so they never count as skipped.
[[nodiscard]] DocumentOpen documentOpen(const std::vector<OpenItem>& items, int limit,
                                        bool runPrograms, const ContentTypeLookup& lookup);

/// "One item was not opened." or "N items were not opened."
[[nodiscard]] std::string skippedMessage(int skipped);
inline constexpr std::string_view skippedInformativeText =
    "Ombrix opens existing folders and programs, at most 8 from one request.";

// --- Alert texts of offering a program ------------------------------------------------------

inline constexpr std::string_view cannotRunTitle = "Cannot Run This File";
inline constexpr std::string_view unsafePathText =
    "This file's path contains hidden or control characters, so Ombrix will not run it or show "
    "its name.";
inline constexpr std::string_view missingFileText = "Ombrix cannot find this file.";
inline constexpr std::string_view fileChangedTitle = "The File Changed";
inline constexpr std::string_view fileChangedText =
    "Ombrix did not run it, because the file changed while the confirmation was open.";

/// The last path component of `path`.
[[nodiscard]] std::string_view fileName(std::string_view path);
/// `path` without its last component: the folder a program runs in.
[[nodiscard]] std::string folderOf(std::string_view path);

/// Why the shell in Settings cannot run `path`, naming that shell.
[[nodiscard]] std::string unsupportedShellText(std::string_view shellPath, std::string_view path);
/// "Allow Ombrix to run “name”?"
[[nodiscard]] std::string runConfirmationTitle(std::string_view path);
/// The confirmation's text, ending in the full path.
[[nodiscard]] std::string runConfirmationText(std::string_view path);
/// Why nothing was typed into the new terminal's own shell.
[[nodiscard]] std::string untypedShellText(std::string_view shellPath);

// --- The wait for the new shell's prompt ----------------------------------------------------

/// The counted wait of one launch: seconds that counted, and the clock's reading (monotonic
/// seconds) at the previous tick.
struct LaunchClock {
    double elapsed = 0;
    double last = 0;
    bool operator==(const LaunchClock&) const = default;
};

/// A shell without integration gets its line after this much counted waiting.
inline constexpr double launchGraceSeconds = 2;
/// An integrated shell that reports no ready prompt within this much counted waiting is given up.
inline constexpr int launchTimeoutSeconds = 30;
/// How often a launch looks at its shell.
inline constexpr double launchTickSeconds = 0.05;

/// What one tick decides.
struct LaunchStep {
    enum class Kind : std::uint8_t { Wait, Type, Stop };
    Kind kind = Kind::Wait;
    /// The alert's text for `Stop`.
    std::string text;
};

/// What a tick sees of the new terminal.
struct LaunchObservation {
    /// Monotonic seconds now.
    double now = 0;
    /// A modal window or a sheet is open: this time does not count.
    bool modal = false;
    bool shellIntegrated = false;
    /// The pane's shell state; nothing when it could not be read.
    std::optional<ShellState> state;
    /// The launch expects the prompt in this folder (agent launches).
    std::optional<std::string> expectedDirectory;
};

/// One tick: counts the non-modal time since the last one into `clock`, then waits, types, or
/// stops with the text of "“name” Did Not Run" (the shell exited; no prompt within the limit).
[[nodiscard]] LaunchStep launchTick(LaunchClock& clock, const LaunchObservation& seen);

/// What is checked again just before typing.
struct LaunchTyping {
    /// Keys reached the terminal, or an input method composes, or the prompt was edited.
    bool inputChanged = false;
    bool composing = false;
    std::optional<ShellState> state;
    std::optional<std::string> expectedDirectory;
    /// The identity given at Run and the file's identity now.
    FileIdentity identity;
    std::optional<FileIdentity> currentIdentity;
};

/// Why the line must not be typed, as the alert's text; nothing when it may be.
[[nodiscard]] std::optional<std::string> launchRefusal(const LaunchTyping& typing);

/// The text sent to the shell: Control-U (clearing anything half-typed) then the line.
[[nodiscard]] std::string launchInput(std::string_view line);

/// "“name” Did Not Run", the title of every failed launch.
[[nodiscard]] std::string launchFailureTitle(std::string_view path);

}  // namespace ombrix::app::DefaultTerminal
