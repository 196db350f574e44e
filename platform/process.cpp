/*
 * Answers questions about processes from /proc entries, socket credentials and pidfds, and looks
 * up the current user's account. The /proc readers that take a pid give nullopt for zero or below
 * before touching the file system. Credentials come per connection or per read, and the per-read
 * form needs pass_credentials on the socket first. Nothing is cached, so two calls with one pid
 * can describe different processes if the pid was reused between them; a descriptor from
 * open_process stays bound to one process, and running polls it.
 */
#include "platform/process.h"

#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

namespace ombrix::process {

namespace {

std::string proc_path(pid_t pid, const char* leaf) {
    return "/proc/" + std::to_string(pid) + "/" + leaf;
}

/// Splits on single spaces; /proc writes exactly one between fields.
std::vector<std::string_view> fields_of(std::string_view text) {
    std::vector<std::string_view> fields;
    // Two spaces in a row give an empty field, which parse_number later refuses; a single trailing
    // space adds no field.
    while (!text.empty()) {
        auto space = text.find(' ');
        fields.push_back(text.substr(0, space));
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return fields;
}

// Succeeds only when the whole text is one number in range. On "12a" it returns false although
// `out` already holds 12, so callers must drop the value on failure.
template <class Number>
bool parse_number(std::string_view text, Number& out) {
    if (text.empty()) return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc() && end == text.data() + text.size();
}

/// The target of the /proc/<pid>/<leaf> link, at most 4096 bytes.
std::optional<std::string> proc_link(pid_t pid, const char* leaf) {
    if (pid <= 0) return std::nullopt;
    // readlink cuts a long target without saying so. The one spare byte reveals it: 4096 bytes are
    // accepted, while a full 4097 may be a cut path and gives nullopt.
    std::vector<char> buffer(4096 + 1);
    ssize_t size = ::readlink(proc_path(pid, leaf).c_str(), buffer.data(), buffer.size());
    if (size <= 0 || static_cast<std::size_t>(size) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(size));
}

ExecutableIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino), st.st_uid,
            static_cast<std::uint32_t>(st.st_mode)};
}

}  // namespace

// The kernel records these when the connection is made, so they name the process that connected,
// not whoever writes to the socket later. For the writer of particular bytes use `receive`.
std::optional<PeerCredentials> peer_credentials(int descriptor) {
    ucred cred{};
    socklen_t size = sizeof cred;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0 ||
        size != sizeof cred) {
        return std::nullopt;
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

// While this is off, `receive` still returns bytes but gets no credentials record, so `sender`
// stays empty.
bool pass_credentials(int socket) {
    const int on = 1;
    return ::setsockopt(socket, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
}

std::expected<Received, int> receive(int socket, std::span<char> buffer) {
    iovec io{buffer.data(), buffer.size()};
    // Room for the credentials only: descriptors a writer passes along do not fit, so the
    // kernel closes them and the read is marked truncated.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    // Never blocks: with nothing to read it fails with EAGAIN, returned as the error. On a stream
    // socket, size 0 for a non-empty buffer means the peer closed.
    const ssize_t size = ::recvmsg(socket, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (size < 0) return std::unexpected(errno);
    Received received{static_cast<std::size_t>(size), std::nullopt};
    // The bytes are still handed over, but without a sender; callers must treat an empty `sender`
    // as unknown.
    if ((message.msg_flags & MSG_CTRUNC) != 0) return received;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS ||
            c->cmsg_len != CMSG_LEN(sizeof(ucred)))
            continue;
        ucred cred{};
        // Copied out instead of read through a cast pointer, since CMSG_DATA does not promise
        // alignment for ucred.
        std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
        // Bytes that were written unstamped read with pid 0.
        if (cred.pid > 0) received.sender = PeerCredentials{cred.pid, cred.uid, cred.gid};
    }
    return received;
}

std::optional<ProcessStat> parse_stat(std::string_view line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\0')) line.remove_suffix(1);
    auto open = line.find(" (");
    // The process name sits in parentheses and may itself contain spaces and ')', so the last ')'
    // ends it. In "42 (a) b) S 1 ..." the pid is 42, the name is "a) b" and the fields start at
    // "S".
    auto close = line.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
        return std::nullopt;
    }
    ProcessStat stat;
    if (!parse_number(line.substr(0, open), stat.pid)) return std::nullopt;
    // After ") ": field 3 (state) is rest[0]; starttime, field 22, is rest[19].
    if (close + 2 > line.size()) return std::nullopt;
    auto rest = fields_of(line.substr(close + 2));
    if (rest.size() < 20 || rest[0].size() != 1) return std::nullopt;
    stat.state = rest[0][0];
    // Parsed wider than 32 bits so that both negative and large positive spellings are read; -1
    // becomes 0xFFFFFFFF below.
    std::int64_t tty = 0;
    if (!parse_number(rest[1], stat.ppid) || !parse_number(rest[2], stat.process_group) ||
        !parse_number(rest[3], stat.session) || !parse_number(rest[4], tty) ||
        !parse_number(rest[5], stat.terminal_process_group) ||
        !parse_number(rest[19], stat.start_ticks)) {
        return std::nullopt;
    }
    // The kernel prints tty_nr as a signed int; keep its 32 bits as the device number.
    stat.tty_nr = static_cast<std::uint32_t>(static_cast<std::int32_t>(tty));
    return stat;
}

std::optional<ProcessStat> read_stat(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream file(proc_path(pid, "stat"), std::ios::binary);
    if (!file) return std::nullopt;
    std::string line((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto stat = parse_stat(line);
    if (!stat || stat->pid != pid) return std::nullopt;
    return stat;
}

// Zero means that no process traces this one; nullopt means that the answer could not be read.
// Callers must keep the two apart.
std::optional<pid_t> tracer(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    std::ifstream file(proc_path(pid, "status"));
    constexpr std::string_view key = "TracerPid:";
    for (std::string line; std::getline(file, line);) {
        if (!line.starts_with(key)) continue;
        std::string_view value(line);
        value.remove_prefix(key.size());
        while (!value.empty() && (value.front() == '\t' || value.front() == ' '))
            value.remove_prefix(1);
        pid_t found = 0;
        if (!parse_number(value, found)) return std::nullopt;
        return found;
    }
    return std::nullopt;
}

pty::UniqueFd open_process(pid_t pid) {
    if (pid <= 0) return {};
    // glibc before 2.36 has no wrapper; the descriptor is close-on-exec either way.
    return pty::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

bool running(int process) {
    // A pidfd turns readable when its process has ended (also before it is reaped).
    pollfd fd{process, POLLIN, 0};
    // poll returns 0 when nothing is ready, so the process still runs; 1 means it ended and -1
    // counts as not running. The sign test is needed because poll ignores negative descriptors and
    // would also return 0 for them.
    return process >= 0 && ::poll(&fd, 1, 0) == 0;
}

// Splits clock ticks since boot into seconds and microseconds. At 100 ticks per second, 12345
// ticks give 123 s and 45 * 1,000,000 / 100 = 450,000 µs. Taking the remainder before multiplying
// keeps the product small.
StartTime start_time(const ProcessStat& stat) {
    long hz = ::sysconf(_SC_CLK_TCK);
    auto ticks_per_second = static_cast<std::uint64_t>(hz > 0 ? hz : 100);
    return {stat.start_ticks / ticks_per_second,
            (stat.start_ticks % ticks_per_second) * 1'000'000 / ticks_per_second};
}

std::optional<std::string> working_directory(pid_t pid) {
    return proc_link(pid, "cwd");
}

std::optional<std::string> executable_path(pid_t pid) {
    return proc_link(pid, "exe");
}

std::optional<FileNode> working_directory_node(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    struct stat st {};
    // stat follows the link to the directory itself, so this does not depend on the path text that
    // working_directory returns.
    if (::stat(proc_path(pid, "cwd").c_str(), &st) != 0) return std::nullopt;
    return FileNode{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                    static_cast<std::uint64_t>(st.st_nlink)};
}

std::optional<ExecutableIdentity> executable_identity(pid_t pid) {
    if (pid <= 0) return std::nullopt;
    // The exe link leads to the file being executed, even after another file has taken over its
    // path.
    return file_identity(proc_path(pid, "exe"));
}

std::optional<ExecutableIdentity> file_identity(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return identity_of(st);
}

bool runs_trusted_executable(pid_t process, const std::string& expected, uid_t user) {
    auto running = executable_identity(process);
    auto wanted = file_identity(expected);
    if (!running || !wanted) return false;
    // Device and inode decide, not the path text. If `expected` was replaced by a new file after
    // the process started, the inodes differ and the answer is false.
    if (running->device != wanted->device || running->inode != wanted->inode) return false;
    if (!S_ISREG(wanted->mode)) return false;
    // The owner must be root or `user`, and neither group nor others may write: mode 0755 passes,
    // 0775 does not.
    if (wanted->owner != 0 && wanted->owner != user) return false;
    return (wanted->mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::optional<Account> current_account() {
    const long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf may return -1 for no fixed limit, hence the fallback size. The strings in `entry`
    // point into this buffer, so it must live until the Account is built.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    // A return of 0 with `found` still null means that the user has no entry. The lookup uses the
    // real user id, not the effective one.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) != 0 ||
        found == nullptr) {
        return std::nullopt;
    }
    return Account{found->pw_dir ? found->pw_dir : "", found->pw_shell ? found->pw_shell : ""};
}

std::string login_shell() {
    // An empty or relative shell entry is passed over in favour of /bin/sh; the SHELL variable is
    // not consulted.
    if (auto account = current_account(); account && account->shell.starts_with('/')) {
        return std::move(account->shell);
    }
    return "/bin/sh";
}

}  // namespace ombrix::process
