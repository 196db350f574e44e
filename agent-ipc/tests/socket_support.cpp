/*
 * Gives socket tests raw client connections, length-prefixed frames and child processes that run
 * the same test program in a role. RoleProcess passes the role and socket path in the environment
 * and executes the program again; a static initialiser there sees the role and runs it before main
 * is reached. The child reports by printing lines, which the parent collects with readLine.
 * Closing the child's stdin, as finish does, is what tells the server role to stop.
 */
#include "socket_support.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "agent-ipc/local_request_server.h"
#include "agent-ipc/local_socket.h"
#include "platform/clock.h"

namespace ombrix::agent_ipc::testing {

ScratchDirectory::ScratchDirectory() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable string
    // and afterwards holds the real name.
    std::string pattern = "/tmp/ombrix-test-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
    std::error_code ignored;
    // The error_code overload reports failure without throwing for file system errors, which
    // matters in a destructor.
    std::filesystem::remove_all(path_, ignored);
}

int connectRaw(const std::string& path) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and the copy stops one byte short, so the name stays terminated;
    // a longer path is cut.
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool writeAll(int descriptor, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a departed peer an error return instead of a SIGPIPE that would end
        // the test program. One call may take only part of the bytes, hence the loop.
        ssize_t n = ::send(descriptor, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

std::string frame(const std::string& payload) {
    // The length goes out highest byte first: a payload of 258 bytes gets the prefix 0, 0, 1, 2.
    auto n = static_cast<std::uint32_t>(payload.size());
    std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
    return out + payload;
}

std::string readUntilClosed(int descriptor, double seconds) {
    std::string out;
    // One deadline covers the whole read, so a peer that trickles bytes cannot extend it.
    double deadline = clock::uptime_seconds() + seconds;
    for (;;) {
        double remaining = deadline - clock::uptime_seconds();
        if (remaining <= 0) return out;
        pollfd p{descriptor, POLLIN, 0};
        // The cast rounds down, so the added 1 keeps a remainder below a millisecond from becoming
        // a zero timeout and a busy loop.
        if (::poll(&p, 1, static_cast<int>(remaining * 1000) + 1) <= 0) return out;
        char buffer[4096];
        ssize_t n = ::recv(descriptor, buffer, sizeof buffer, 0);
        // End of file, an error and a timeout look alike to the caller, who gets the bytes
        // received so far.
        if (n <= 0) return out;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

std::optional<std::string> payloadOf(const std::string& bytes) {
    if (bytes.size() < 4) return std::nullopt;
    std::uint32_t n = 0;
    // Without the cast to unsigned char, a byte of 0x80 or more could be sign-extended and
    // overwrite the higher bits of the length.
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<unsigned char>(bytes[i]);
    if (bytes.size() != 4 + n) return std::nullopt;
    return bytes.substr(4);
}

RoleProcess::RoleProcess(const std::string& role, const std::string& socket,
                         std::optional<uid_t> uid, bool newPidNamespace) {
    int in[2], out[2];
    // Close-on-exec drops the original pipe ends when the role starts. The copies that dup2 places
    // on 0 and 1 do not inherit the flag and survive.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    // Everything the child needs is built before fork: only system calls run after it.
    std::string roleVar = "OMBRIX_TEST_ROLE=" + role;
    std::string socketVar = "OMBRIX_TEST_SOCKET=" + socket;
    std::string pathVar = std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "");
    char* envp[] = {roleVar.data(), socketVar.data(), pathVar.data(), nullptr};
    char self[] = "/proc/self/exe";
    char* argv[] = {self, nullptr};
    std::string exe = std::filesystem::read_symlink("/proc/self/exe");
    if (uid) {
        // The build tree may sit below a folder only we can enter (a fresh clone in a private
        // temporary folder): the other user runs a copy from a folder anyone can traverse.
        char tmpl[] = "/tmp/ombrix-role-XXXXXX";
        // mkdtemp creates the folder with mode 0700; 0711 lets another user pass through to the
        // copy without listing the folder.
        if (::mkdtemp(tmpl) == nullptr || ::chmod(tmpl, 0711) != 0) std::abort();
        copiedDirectory_ = tmpl;
        const std::string copy = copiedDirectory_ + "/role";
        std::filesystem::copy_file(exe, copy);
        std::filesystem::permissions(copy, std::filesystem::perms(0755));
        exe = copy;
    }
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        // The waiting parent of a namespaced child never execs: drop the ends it must not keep.
        ::close(in[1]);
        ::close(out[0]);
        if (uid) {
            // Groups and gid have to change first, because after setuid the process no longer has
            // the right to change them. The uid's number also serves as the gid. The separate exit
            // codes (124, 125, 126, 127) let finish() tell which step failed.
            if (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0) {
                ::_exit(125);
            }
        }
        if (newPidNamespace) {
            // unshare moves only children created later into the new namespace, so a second fork
            // is needed. The inner process becomes pid 1 there, while the outer one waits and
            // passes on its exit status.
            if (::unshare(CLONE_NEWPID) != 0) ::_exit(124);
            pid_t inner = ::fork();
            if (inner != 0) {
                int status = 0;
                ::waitpid(inner, &status, 0);
                ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 1);
            }
        }
        ::execve(exe.c_str(), argv, envp);
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
}

RoleProcess::~RoleProcess() {
    // The child has to be gone before its copied program is deleted, and closing its stdin is what
    // lets a server role end.
    finish();
    if (!copiedDirectory_.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(copiedDirectory_, ignored);
    }
}

std::optional<std::string> RoleProcess::readLine(double seconds) {
    double deadline = clock::uptime_seconds() + seconds;
    for (;;) {
        // One read can bring several lines: from "ready\nnext\n" the first call returns "ready"
        // and the second finds "next" here without polling.
        if (auto newline = buffered_.find('\n'); newline != std::string::npos) {
            std::string line = buffered_.substr(0, newline);
            buffered_.erase(0, newline + 1);
            return line;
        }
        double remaining = deadline - clock::uptime_seconds();
        if (remaining <= 0 || output_ < 0) return std::nullopt;
        pollfd p{output_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(remaining * 1000) + 1) <= 0) return std::nullopt;
        char buffer[4096];
        ssize_t n = ::read(output_, buffer, sizeof buffer);
        // At end of file or on an error an unfinished line stays in the buffer and is not
        // returned.
        if (n <= 0) return std::nullopt;
        buffered_.append(buffer, static_cast<std::size_t>(n));
    }
}

int RoleProcess::finish() {
    // A second call, such as the destructor's after an explicit finish, returns -1 and touches
    // nothing. Otherwise stdin is closed before the wait, because the server role runs until it
    // reads end of file and waiting first would hang.
    if (pid_ <= 0) return -1;
    ::close(input_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    ::close(output_);
    pid_ = -1;
    // A child killed by a signal has no exit status and also gives -1.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

namespace {

std::string roleSocket() {
    const char* socket = std::getenv("OMBRIX_TEST_SOCKET");
    return socket ? socket : "";
}

void writeLine(const std::string& text) {
    // The line feed is part of the same write because readLine returns nothing until it has seen
    // one.
    std::string line = text + "\n";
    [[maybe_unused]] auto n = ::write(1, line.data(), line.size());
}

/// A server that answers every request with its caller's pid, until stdin closes.
[[noreturn]] void runServer() {
    LocalRequestServer server(roleSocket(), 8);
    try {
        server.start([](const std::string&, const LocalPeer& peer) {
            nlohmann::json reply = {{"version", 1}, {"ok", true}, {"data", {{"pid", peer.pid}}}};
            return reply.dump();
        });
    } catch (const std::exception& error) {
        // The reason goes to stdout, where the parent expects "ready", so it shows up in the first
        // line that readLine returns.
        writeLine(std::string("failed: ") + error.what());
        ::_exit(1);
    }
    writeLine("ready");
    char byte;
    // Bytes that arrive are ignored; only end of file or an error leaves the loop.
    while (::read(0, &byte, 1) > 0) {
    }
    server.stop();
    ::_exit(0);
}

/// Leads a session on a new terminal, then asks from a child that has left it: the child has no
/// terminal of its own, its parent has. Prints the child's reply, then the terminal's device.
[[noreturn]] void runTerminalCaller() {
    int master = -1, slave = -1;
    // The order matters: TIOCSCTTY works only for a session leader without a terminal, which
    // setsid makes of this process.
    if (::setsid() < 0 || ::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0 ||
        ::ioctl(slave, TIOCSCTTY, 0) != 0) {
        writeLine("failed: no terminal");
        ::_exit(1);
    }
    struct stat st {};
    ::fstat(slave, &st);
    pid_t child = ::fork();
    // A freshly forked child does not lead a process group, so its setsid succeeds and detaches it
    // from the terminal its parent keeps.
    if (child == 0) {
        ::setsid();
        try {
            writeLine(LocalSocket::request(R"({"version":1,"op":"status"})", roleSocket(), 5));
        } catch (const std::exception& error) {
            writeLine(std::string("failed: ") + error.what());
        }
        ::_exit(0);
    }
    // Waiting first keeps the order of the output: the child's reply, then the device number.
    int status = 0;
    ::waitpid(child, &status, 0);
    writeLine(std::to_string(static_cast<std::uint64_t>(st.st_rdev)));
    ::_exit(0);
}

/// Runs a role instead of the tests when the test program was started as one.
const bool roleRan = [] {
    const char* role = std::getenv("OMBRIX_TEST_ROLE");
    // Without the variable this is an ordinary test run, and start-up goes on to main.
    if (role == nullptr) return false;
    ::signal(SIGPIPE, SIG_IGN);
    // Neither role function returns, so a role process does not get as far as running tests; an
    // unknown role name falls through to exit code 126.
    if (std::strcmp(role, "server") == 0) runServer();
    if (std::strcmp(role, "terminal-caller") == 0) runTerminalCaller();
    ::_exit(126);
}();

}  // namespace

}  // namespace ombrix::agent_ipc::testing
