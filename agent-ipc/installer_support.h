// Helpers shared by the settings-file installers: their one way to fail, the shell form of the
// companion's hook command and the recognition of commands that run some copy of the companion.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::agent_ipc::detail {

/// Throws the module's error with `sentence`.
[[noreturn]] void fail(std::string sentence);

/// Throws the module's error for a failed system call on `path`: the action, the path and the
/// system's own message, as one sentence.
[[noreturn]] void failErrno(std::string_view action, const std::filesystem::path& path, int error);

/// `'<executable, each ' as '\''>' <subcommand>`: one shell word and one argument.
std::string hookCommand(const std::string& executable, std::string_view subcommand);

/// Writes `bytes` to a temporary file beside `target` that already has `mode`, then renames it
/// over `target` (whose directory must exist).
void replaceFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                           unsigned mode);

/// Whether `path` is the companion of some copy of the system: absolute and named
/// "ombrix-agent" (which covers the application-bundle form ".app/Contents/MacOS/ombrix-agent").
bool isCompanionPath(std::string_view path);

/// Whether `command` runs some copy of the companion with `subcommand`: exactly one single-quoted
/// shell word (segments joined only by \') naming a companion path, one space and the
/// subcommand. A compound command that merely ends the same way is not ours.
bool isCompanionHookCommand(std::string_view command, std::string_view subcommand);

/// The Unicode scalars of `text`, or nothing when it is not well-formed UTF-8 (overlong forms,
/// surrogates and values above U+10FFFF are refused).
std::optional<std::u32string> decodeUTF8(std::string_view text);

/// The value of an environment variable when it is an absolute path; unset, empty or relative
/// values count as absent.
std::optional<std::string> absoluteEnvironment(const char* name);

/// The current user's home directory, as the agent socket's paths find it.
std::filesystem::path homeDirectory();

/// `executable` made absolute with every symbolic link resolved (what exists of it).
std::string resolvedExecutable(const std::filesystem::path& executable);

}  // namespace ombrix::agent_ipc::detail
