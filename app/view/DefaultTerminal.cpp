/*
 * Decides which shell a launch uses, what is typed into it and what an open request opens, and
 * leaves the acting to its caller. documentOpen sorts the handed items into folders and programs,
 * and merge adds a later request to an earlier one. For a launch, launchTick is called repeatedly
 * with one LaunchClock until it answers Type or Stop, launchRefusal then checks the terminal and
 * file once more, and launchInput wraps the text that launchLine built. The clock and the results
 * belong to the caller; nothing is remembered here between calls.
 */
#include "app/view/DefaultTerminal.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <memory>
#include <set>
#include <utility>

#include "app/base/text.h"
#include "platform/process.h"

// This has to stay outside the namespace: declared inside, it would name a different variable from
// the C library's.
extern char** environ;

namespace ombrix::app::DefaultTerminal {

Environment processEnvironment() {
    Environment environment;
    // The pointer itself can be null, for instance after clearenv, so it is tested before it is
    // read.
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view pair(*entry);
        // The first equals sign splits the entry, so A=b=c gives the name A and the value b=c.
        const auto equals = pair.find('=');
        if (equals == std::string_view::npos) continue;
        // emplace leaves an existing key alone, so the first of two entries with the same name
        // wins.
        environment.emplace(std::string(pair.substr(0, equals)),
                            std::string(pair.substr(equals + 1)));
    }
    return environment;
}

std::string resolvedShell(std::string_view configured, const Environment& environment) {
    if (!configured.empty()) return std::string(configured);
    if (const auto shell = environment.find("SHELL"); shell != environment.end()) {
        return shell->second;
    }
    return process::login_shell();
}

std::optional<LaunchShell> launchShell(std::string_view shellPath) {
    // For /usr/bin/fish the last slash is at 8 and the name is fish; a bare zsh is taken whole. A
    // path ending in a slash leaves an empty name, which matches no family.
    const std::size_t slash = shellPath.rfind('/');
    const std::string_view name =
        slash == std::string_view::npos ? shellPath : shellPath.substr(slash + 1);
    if (name == "sh" || name == "bash" || name == "zsh" || name == "dash" || name == "ksh") {
        return LaunchShell::posix;
    }
    if (name == "fish") return LaunchShell::fish;
    return std::nullopt;
}

std::string quotedPath(std::string_view path, LaunchShell shell) {
    std::string out = "'";
    // Quotes and backslashes are ASCII and never part of a longer UTF-8 sequence, so escaping
    // them byte by byte walks the scalars.
    for (const char c : path) {
        // A POSIX shell has no escapes between single quotes, so the quote must be written outside
        // them: it's becomes 'it'\''s'. The fish form is 'it\'s'.
        if (c == '\'' && shell == LaunchShell::posix) {
            out += "'\\''";
        } else if (c == '\'' || (c == '\\' && shell == LaunchShell::fish)) {
            // In fish a backslash still escapes between single quotes. Left single, one at the end
            // of a name would swallow the closing quote. For posix it is an ordinary character and
            // takes the last branch.
            out += '\\';
            out += c;
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

bool containsUnsafePathCharacters(std::string_view text) {
    // U+2028 and U+2029 in UTF-8; a valid sequence never starts inside another.
    return text::containsControl(text) || text.find("\u2028") != std::string_view::npos ||
           text.find("\u2029") != std::string_view::npos;
}

std::optional<std::string> launchLine(std::string_view path, LaunchShell shell) {
    // The leading slash makes the shell run this very file instead of looking for an alias, a
    // builtin or a PATH entry. It also turns away an empty path.
    if (!path.starts_with('/') || path.find('\0') != std::string_view::npos ||
        containsUnsafePathCharacters(path)) {
        return std::nullopt;
    }
    // /tmp/a b gives '/tmp/a b' || true and a carriage return, which acts as the Enter key.
    return quotedPath(path, shell) + " || true\r";
}

std::optional<FileIdentity> fileIdentity(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    // The change time also moves on a chmod or when the modification time is set back, so a
    // rewrite that keeps size and modification time still compares unequal.
    return FileIdentity{
        .device = static_cast<std::uint64_t>(info.st_dev),
        .inode = static_cast<std::uint64_t>(info.st_ino),
        .size = static_cast<std::uint64_t>(info.st_size),
        .modifiedSeconds = static_cast<std::int64_t>(info.st_mtim.tv_sec),
        .modifiedNanoseconds = static_cast<std::int64_t>(info.st_mtim.tv_nsec),
        .changedSeconds = static_cast<std::int64_t>(info.st_ctim.tv_sec),
        .changedNanoseconds = static_cast<std::int64_t>(info.st_ctim.tv_nsec),
    };
}

std::string standardizedPath(std::string_view path) {
    if (path.empty()) return {};
    // Works on the text alone: /a/./b/../c/ becomes /a/c/ here and /a/c after the next step.
    std::string out = std::filesystem::path(path).lexically_normal().string();
    // The length test keeps the root as "/" instead of an empty string. Repeated slashes are
    // already merged, so removing one is enough.
    if (out.size() > 1 && out.ends_with('/')) out.pop_back();
    return out;
}

std::string canonicalPath(std::string_view path) {
    const std::string text(path);
    // Given a null buffer, realpath allocates the result with malloc, so it must go back through
    // free. It fails for a missing file, and then the textual form serves as the key.
    const std::unique_ptr<char, decltype(&::free)> resolved(::realpath(text.c_str(), nullptr),
                                                            &::free);
    return resolved ? std::string(resolved.get()) : standardizedPath(path);
}

namespace {

bool isDirectory(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::is_directory(path, ignored);
}

// The error_code overload answers false where the other would throw, so a path that cannot be
// examined counts as missing.
bool exists(const std::string& path) {
    std::error_code ignored;
    return std::filesystem::exists(path, ignored);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    // The unsigned char parameter matters: tolower is undefined for the negative values that bytes
    // of non-ASCII names can have as plain char.
    std::ranges::transform(out, out.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

}  // namespace

// The result points into the argument, so the text must outlive it. It is empty when the path ends
// in a slash.
std::string_view fileName(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string folderOf(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    // Three cases: run gives ".", /run gives "/", and /a/run gives /a.
    if (slash == std::string_view::npos) return ".";
    if (slash == 0) return "/";
    return std::string(path.substr(0, slash));
}

bool isRunnableFile(std::string_view path, const ContentTypes& contentTypes) {
    const std::string_view name = fileName(path);
    // A dot in front marks a hidden file, so .command has no extension here, while a.b.TOOL has
    // the extension tool.
    if (const std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
        const std::string extension = lowered(name.substr(dot + 1));
        if (extension == "command" || extension == "tool") return true;
    }
    // A script's types name the executable type among its ancestors.
    return std::ranges::find(contentTypes, unixExecutableType) != contentTypes.end();
}

namespace {

/// A path the file system can name: a NUL byte would end it early (at an existing folder, say),
/// and a path that names nothing cannot be opened.
bool isNameablePath(const std::optional<std::string>& path) {
    return path && path->find('\0') == std::string::npos;
}

}  // namespace

bool isRunnable(const OpenItem& item, const ContentTypeLookup& lookup) {
    if (!isNameablePath(item.path)) return false;
    const std::string path = standardizedPath(*item.path);
    if (!exists(path) || isDirectory(path)) return false;
    // On a folder the execute bit means permission to search, so folders had to be ruled out
    // first. The type lookup comes last and sees just existing, executable files.
    if (::access(path.c_str(), X_OK) != 0) return false;
    return isRunnableFile(path, lookup(path));
}

FolderOpenRequest folderOpenRequest(const std::vector<OpenItem>& items, int limit) {
    FolderOpenRequest request;
    for (const OpenItem& item : items) {
        if (!isNameablePath(item.path)) {
            ++request.skipped;
            continue;
        }
        std::string path = standardizedPath(*item.path);
        if (path.empty() || !exists(path)) {
            ++request.skipped;
            continue;
        }
        if (!isDirectory(path)) path = folderOf(path);
        // Duplicates go before the limit is tested. With a limit of 2, the items /a, /b, the file
        // /a/x and /c give two folders and one skipped item.
        if (std::ranges::find(request.directories, path) != request.directories.end()) continue;
        // cmp_greater_equal compares across signedness by value, so a negative limit admits
        // nothing instead of turning into a huge unsigned number.
        if (std::cmp_greater_equal(request.directories.size(), limit)) {
            ++request.skipped;
            continue;
        }
        request.directories.push_back(std::move(path));
    }
    return request;
}

DocumentOpen documentOpen(const std::vector<OpenItem>& items, int limit, bool runPrograms,
                          const ContentTypeLookup& lookup) {
    DocumentOpen open;
    int budget = limit;
    std::set<std::string> programs;
    std::set<std::string> folders;
    for (const OpenItem& item : items) {
        // A file that fails this test, or a program when runPrograms is off, goes on below and
        // stands for its folder.
        if (runPrograms && isRunnable(item, lookup)) {
            std::string path = standardizedPath(*item.path);
            // The key is canonical, so a link and its target are one program, but the path kept is
            // the one handed in, standardized. Inserting before the budget check means a repeat of
            // a dropped program is not counted again.
            if (!programs.insert(canonicalPath(path)).second) continue;
            if (budget <= 0) {
                ++open.skippedRunnables;
                continue;
            }
            open.runnable.push_back(std::move(path));
            --budget;
            continue;
        }
        // A request for one item reuses the folder rules and yields either one folder or one skip.
        // It cannot see earlier items, so repeats are caught by the folders set.
        FolderOpenRequest one = folderOpenRequest({item}, 1);
        if (one.directories.empty()) {
            open.folders.skipped += one.skipped;
            continue;
        }
        if (!folders.insert(one.directories.front()).second) continue;
        if (budget <= 0) {
            ++open.folders.skipped;
            continue;
        }
        open.folders.directories.push_back(std::move(one.directories.front()));
        --budget;
    }
    return open;
}

void DocumentOpen::merge(const DocumentOpen& other, int limit) {
    std::set<std::string> known;
    for (const std::string& path : runnable) known.insert(canonicalPath(path));
    for (const std::string& path : other.runnable) {
        // Newly seen programs enter the set even when there is no room, so a repeat is not counted
        // twice. With a limit of 8, seven held and three new, one is added and two are counted.
        if (!known.insert(canonicalPath(path)).second) continue;
        if (std::cmp_less(runnable.size(), limit)) {
            runnable.push_back(path);
        } else {
            ++skippedRunnables;
        }
    }
    skippedRunnables += other.skippedRunnables;
    folders.skipped += other.folders.skipped;
}

std::string skippedMessage(int skipped) {
    if (skipped == 1) return "One item was not opened.";
    return std::to_string(skipped) + " items were not opened.";
}

std::string unsupportedShellText(std::string_view shellPath, std::string_view path) {
    return "Ombrix runs programs from the file manager in sh, bash, zsh, dash, ksh or fish. The "
           "shell in Settings is " +
           std::string(fileName(shellPath)) + ".\n\n" + std::string(path);
}

std::string runConfirmationTitle(std::string_view path) {
    return "Allow Ombrix to run \u201c" + std::string(fileName(path)) + "\u201d?";
}

std::string runConfirmationText(std::string_view path) {
    return "A new terminal will start in this file's folder and run it after the prompt. The "
           "shell stays open afterward.\n\n" +
           std::string(path);
}

std::string untypedShellText(std::string_view shellPath) {
    return "Ombrix does not type programs into " + std::string(fileName(shellPath)) +
           ". The shell is open in the file's folder.";
}

LaunchStep launchTick(LaunchClock& clock, const LaunchObservation& seen) {
    using Kind = LaunchStep::Kind;
    // Time under a modal alert or a sheet does not count: the person is busy elsewhere.
    if (seen.modal) {
        // The clock still moves on under a modal; otherwise the first tick after it closes would
        // count the whole time it was open.
        clock.last = seen.now;
        return {};
    }
    // The caller must start last at the current reading: left at 0, the first tick would count the
    // entire monotonic time. A reading that goes backwards adds nothing.
    clock.elapsed += std::max(0.0, seen.now - clock.last);
    clock.last = seen.now;

    // Tested before readiness, so a shell that reported a prompt and then exited is not typed
    // into.
    if (seen.state && seen.state->exited.value_or(false)) {
        return {Kind::Stop,
                "The shell exited before its prompt was ready, so Ombrix did not type the "
                "command."};
    }
    const std::optional<ShellSummary>& shell = seen.state ? seen.state->shell : std::nullopt;
    // The folder is awaited just when one is expected, because launchRefusal compares it before
    // typing.
    const bool ready = shell && shell->ready && (!seen.expectedDirectory || shell->cwd);
    if (ready) return {Kind::Type, {}};
    if (!seen.shellIntegrated) {
        return clock.elapsed >= launchGraceSeconds ? LaunchStep{Kind::Type, {}} : LaunchStep{};
    }
    if (clock.elapsed < launchTimeoutSeconds) return {};
    // The limit is an integer so that this reads 30 and not 30.000000.
    const std::string limit = std::to_string(launchTimeoutSeconds);
    if (seen.expectedDirectory) {
        return {Kind::Stop, "The shell did not report a prompt and working directory within " +
                                limit +
                                " seconds. Start the agent manually when the shell is ready."};
    }
    return {Kind::Stop, "The shell did not report its prompt within " + limit +
                            " seconds. A startup question may be waiting, or shell integration "
                            "may be unavailable."};
}

std::optional<std::string> launchRefusal(const LaunchTyping& typing) {
    const std::optional<ControlSummary> control =
        typing.state ? typing.state->control : std::nullopt;
    if (typing.inputChanged || typing.composing ||
        (control && control->prompt_edited.value_or(false))) {
        return "Text was typed in the new terminal before its prompt was ready, so Ombrix did "
               "not add the command to it.";
    }
    if (typing.expectedDirectory) {
        const std::optional<ShellSummary> shell = typing.state ? typing.state->shell : std::nullopt;
        // The reported folder must be absolute, since canonicalPath would resolve a relative one
        // against this process's own directory. Comparing canonical forms lets a link and its
        // target match. An unreadable state counts as a mismatch.
        const bool same = shell && shell->ready && !(control && control->agent) && shell->cwd &&
                          shell->cwd->starts_with('/') &&
                          canonicalPath(*shell->cwd) == canonicalPath(*typing.expectedDirectory);
        if (!same) return "The new terminal is in a different directory or its input is leased.";
    }
    // An empty current identity equals no identity, so a file that has since been deleted is
    // refused here too.
    if (typing.currentIdentity != typing.identity) {
        return "The file changed after you chose Run, so Ombrix did not run it.";
    }
    return std::nullopt;
}

std::string launchInput(std::string_view line) {
    std::string input = "\x15";
    // The line brings its own carriage return from launchLine, so none is added here.
    input.append(line);
    return input;
}

std::string launchFailureTitle(std::string_view path) {
    std::string title = "\u201c";
    title.append(fileName(path));
    title.append("\u201d Did Not Run");
    return title;
}

}  // namespace ombrix::app::DefaultTerminal
