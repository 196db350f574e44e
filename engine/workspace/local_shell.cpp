/*
 * Records which process a workspace's shell is, then checks that record against fresh process data
 * on each request. `Shell::create` stores four facts: resolved executable path, start time,
 * terminal device and pid. `foreground_directory` rereads the process and compares it with them
 * before it reads the directory, so a path is only returned for a process that passed the identity
 * checks. Failures come back as one of three fixed sentences.
 */
#include "engine/workspace/local_shell.h"

#include <climits>
#include <cstdlib>
#include <memory>

#include "engine/common/utf8.h"

namespace ombrix::workspace::local::shell {

namespace {

constexpr std::string_view unverifiable =
    "Cannot verify the workspace shell and its foreground process.";
constexpr std::string_view not_foreground = "The workspace shell must be the foreground process.";
constexpr std::string_view not_displayable =
    "Workspace shell directory cannot be displayed safely.";

std::unexpected<std::string> refuse(std::string_view sentence) {
    return std::unexpected(std::string(sentence));
}

}  // namespace

std::expected<Shell, std::string> Shell::create(const session::Session& session,
                                                const std::string& shell) {
    if (!session.pid || !session.tty_device) return refuse(unverifiable);
    const auto pid = static_cast<pid_t>(*session.pid);
    const auto stat = process::read_stat(pid);
    if (!stat) return refuse(unverifiable);
    // `c_str()` ends at the first NUL, so "/bin/sh\0x" would resolve as "/bin/sh" and be recorded
    // under a path the caller did not give.
    if (shell.find('\0') != std::string::npos) return refuse(unverifiable);
    // With a null buffer `realpath` allocates the result with `malloc`, hence `free` as the
    // deleter.
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(shell.c_str(), nullptr),
                                                               &std::free);
    if (!resolved) return refuse(unverifiable);
    Shell out;
    out.shell_path_ = resolved.get();
    out.start_ = process::start_time(*stat);
    out.tty_device_ = *session.tty_device;
    out.pid_ = *session.pid;
    return out;
}

std::expected<ForegroundDirectory, std::string> Shell::foreground_directory() const {
    const auto pid = static_cast<pid_t>(pid_);
    const auto stat = process::read_stat(pid);
    if (!stat) return refuse(unverifiable);
    // A job started by an interactive shell gets its own process group: with shell 500 and a job
    // in group 501, the terminal's group is 501 and the call is refused. The start time tells the
    // recorded shell from a later process that was given the same pid.
    if (stat->process_group != pid || stat->terminal_process_group != pid ||
        stat->tty_nr != tty_device_ || process::start_time(*stat) != start_)
        return refuse(not_foreground);
    // A shell that replaced itself with another program keeps its pid and start time.
    if (process::executable_path(pid) != shell_path_) return refuse(unverifiable);
    const auto path = process::working_directory(pid);
    const auto node = process::working_directory_node(pid);
    if (!path || !node || !utf8::is_valid(*path)) return refuse(unverifiable);
    // A removed directory has no links left (its path reads "... (deleted)").
    if (path->front() != '/' || utf8::has_control(*path) || node->links == 0)
        return refuse(not_displayable);
    return ForegroundDirectory{*path, node->inode, node->device};
}

}  // namespace ombrix::workspace::local::shell
