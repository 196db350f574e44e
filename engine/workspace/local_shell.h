// The kernel's word on a workspace's shell, asked before an agent command is reviewed or typed:
// that it is still the process the workspace started, that it owns its terminal (nothing runs in
// the foreground), and in which directory it really is. Reads /proc only; changes nothing.
//
// Threads: a `Shell` never changes after creation; its calls may run on any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "engine/core/session.h"
#include "platform/process.h"

namespace ombrix::workspace::local::shell {

/// The shell process's current directory as the kernel reports it.
struct ForegroundDirectory {
    std::string path;
    std::uint64_t inode = 0;
    std::uint64_t device = 0;
    /// The same directory only when path, inode and device are all equal.
    friend bool operator==(const ForegroundDirectory&, const ForegroundDirectory&) = default;
};

/// The recorded shell of one workspace.
class Shell {
public:
    /// Records the session's shell process: `shell` is the path the workspace was started with
    /// (kept resolved, so a symbolic link to the shell matches what the process runs).
    [[nodiscard]] static std::expected<Shell, std::string> create(const session::Session& session,
                                                                  const std::string& shell);

    /// The directory of the shell, refused unless the recorded process still runs the recorded
    /// executable as its terminal's foreground process group, and the path is one that can be
    /// shown: absolute, without control characters, not removed.
    [[nodiscard]] std::expected<ForegroundDirectory, std::string> foreground_directory() const;

    [[nodiscard]] std::uint64_t tty_device() const noexcept { return tty_device_; }
    [[nodiscard]] std::uint32_t pid() const noexcept { return pid_; }

private:
    Shell() = default;

    std::string shell_path_;
    process::StartTime start_;
    std::uint64_t tty_device_ = 0;
    std::uint32_t pid_ = 0;
};

}  // namespace ombrix::workspace::local::shell
