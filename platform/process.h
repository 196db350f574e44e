// Facts about other processes that authority decisions rest on: a socket peer's credentials and
// the process that wrote each read's bytes, a process's start time, parent, controlling terminal
// and tracer (/proc/<pid>/stat, status), its working directory and the identity of its
// executable, and a descriptor that holds on to one process. Reading only; nothing is cached.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/pty.h"

namespace ombrix::process {

/// The credentials the kernel recorded when a Unix-domain peer connected (SO_PEERCRED).
struct PeerCredentials {
    pid_t pid = 0;  ///< 0 when the peer is outside this process's pid namespace
    uid_t uid = 0;  ///< effective user id at connect time
    gid_t gid = 0;
    friend bool operator==(const PeerCredentials&, const PeerCredentials&) = default;
};

/// SO_PEERCRED of a connected Unix-domain socket; nothing when the kernel does not say.
std::optional<PeerCredentials> peer_credentials(int descriptor);

/// Turns on SO_PASSCRED: the kernel then stamps the bytes written to `socket`'s peer with the
/// writing process, and a read never joins bytes of two writers. A listening socket hands it on
/// to the connections it accepts. False when the system refuses.
bool pass_credentials(int socket);

/// One read of a socket that passes credentials.
struct Received {
    std::size_t size = 0;  ///< bytes read; 0 at the end of the stream
    /// The process that wrote them, as the kernel stamped it; nothing when the read carried no
    /// stamp (written before the socket passed credentials, or by a writer outside this pid
    /// namespace) or other ancillary data that did not fit. A writer without privileges can
    /// stamp only its own pid and ids.
    std::optional<PeerCredentials> sender;
};

/// recvmsg of up to `buffer.size()` bytes without waiting; the system's errno on failure.
std::expected<Received, int> receive(int socket, std::span<char> buffer);

/// The fields of /proc/<pid>/stat that are used here.
struct ProcessStat {
    pid_t pid = 0;
    char state = '?';
    pid_t ppid = 0;
    pid_t process_group = 0;
    pid_t session = 0;
    /// Controlling terminal device (tty_nr); 0 when the process has none.
    std::uint64_t tty_nr = 0;
    /// Foreground process group of that terminal; -1 when none.
    pid_t terminal_process_group = -1;
    /// Start time in clock ticks after boot.
    std::uint64_t start_ticks = 0;
};

/// Parses one /proc/<pid>/stat line. The command name may hold spaces and parentheses, so the
/// fields are read after the last ')'. Nothing for a malformed line.
std::optional<ProcessStat> parse_stat(std::string_view line);

/// /proc/<pid>/stat of a live process; nothing when it cannot be read or parsed, or when the
/// record names another pid.
std::optional<ProcessStat> read_stat(pid_t pid);

/// TracerPid of /proc/<pid>/status: the process that traces this one (ptrace), 0 for none;
/// nothing when it cannot be read.
std::optional<pid_t> tracer(pid_t pid);

/// A descriptor naming the running process `pid` (pidfd_open) for as long as it is held: once
/// that process ends, its pid may be given to another, but the descriptor does not follow. Not
/// valid when there is no such process or the kernel has no pidfds.
pty::UniqueFd open_process(pid_t pid);

/// Whether the process a descriptor of `open_process` names has not yet ended.
bool running(int process);

/// A start time in whole seconds and microseconds after boot.
struct StartTime {
    std::uint64_t seconds = 0;
    std::uint64_t microseconds = 0;
    friend auto operator<=>(const StartTime&, const StartTime&) = default;
};

/// `start_ticks` converted with the kernel's clock tick rate.
StartTime start_time(const ProcessStat& stat);

/// The process's current working directory (/proc/<pid>/cwd); nothing when unreadable.
std::optional<std::string> working_directory(pid_t pid);

/// The device, inode and link count of a file (a removed directory has no links).
struct FileNode {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t links = 0;
};

/// Device, inode and link count of the process's working directory; nothing when unreadable.
std::optional<FileNode> working_directory_node(pid_t pid);

/// The path of the process's executable (/proc/<pid>/exe, at most 4096 bytes); nothing when
/// unreadable. A file removed since it was started reads with " (deleted)" after its path.
std::optional<std::string> executable_path(pid_t pid);

/// Who a process runs: the file behind /proc/<pid>/exe.
struct ExecutableIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    uid_t owner = 0;
    /// Permission bits and file type (st_mode).
    std::uint32_t mode = 0;
};

/// Identity of the process's executable; nothing when it cannot be read.
std::optional<ExecutableIdentity> executable_identity(pid_t pid);

/// Identity of the file at `path` (following links); nothing when it cannot be read.
std::optional<ExecutableIdentity> file_identity(const std::string& path);

/// Whether `process` runs exactly the program at `expected` (same device and inode), and that
/// file is owned by root or `user` and not writable by group or others.
bool runs_trusted_executable(pid_t process, const std::string& expected, uid_t user);

/// The running user's entry in the password database, as recorded (either field may be empty).
struct Account {
    std::string home;
    std::string shell;
};

/// The password database's entry for the real user id; nothing when there is none.
std::optional<Account> current_account();

/// The shell a terminal starts when none is configured and SHELL is unset: the user's login
/// shell from the password database when it is an absolute path, else "/bin/sh".
std::string login_shell();

}  // namespace ombrix::process
