/*
 * Starts programs for the tests and plays the other side of their connections. `run_program` forks
 * a child with its standard streams on pipes, feeds and drains them at the same time, and returns
 * the output with the exit status. `AppStandIn` answers on a local socket through a reply
 * function, while `listen_as_other_user` listens from a process under another user id. Pipes, the
 * listening process and temporary folders belong to objects whose destructors release them, so
 * these have to live as long as they are needed.
 */
#include "companion/tests/companion_support.h"

#include "agent-ipc/local_request_server.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ombrix::test {
namespace {

// Writes to pipes whose readers went away must fail, not end the test program.
const bool sigpipe_ignored = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}();

}  // namespace

// Without O_CLOEXEC a program started meanwhile would inherit these ends, and a write end left
// open there keeps the reader from seeing the end of file. Copies made by dup2 onto 0, 1 and 2 do
// not carry the flag.
Pipe::Pipe() {
    if (::pipe2(fds_, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

Pipe::~Pipe() {
    close_read();
    close_write();
}

// The -1 marks this end as closed, so a second call cannot close a descriptor that has since been
// given the same number.
void Pipe::close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
}

void Pipe::close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
}

bool write_all(int fd, std::string_view bytes) {
    (void)sigpipe_ignored;
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno == EAGAIN) {
            pollfd pfd{fd, POLLOUT, 0};
            ::poll(&pfd, 1, 50);
            continue;
        }
        return false;
    }
    return true;
}

std::string read_all(int fd) {
    std::string out;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // An error ends the loop just as the end of file does; the bytes read so far are returned
        // either way.
        return out;
    }
}

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    Pipe in, out, err;
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(in.read_end(), 0);
        ::dup2(out.write_end(), 1);
        ::dup2(err.write_end(), 2);
        // Applied after the fork, so the environment of the test process stays as it was.
        for (const auto& [key, value] : options.env) {
            if (value) {
                ::setenv(key.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(key.c_str());
            }
        }
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // The child has its own copies. If the parent kept these write ends, the loop below would
    // never see the end of the output.
    in.close_read();
    out.close_write();
    err.close_write();
    if (options.close_stdout) out.close_read();

    // Needs its own thread: with input and output both larger than a pipe holds, parent and child
    // would each wait for the other to read. Closing the write end gives the child its end of
    // input.
    std::thread feeder([&] {
        write_all(in.write_end(), options.input);
        in.close_write();
    });
    RunResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    bool out_open = out.read_end() >= 0, err_open = true;
    while (out_open || err_open) {
        // A closed stream has descriptor -1, which poll skips and leaves with `revents` 0.
        pollfd pfds[2] = {{out.read_end(), POLLIN, 0}, {err.read_end(), POLLIN, 0}};
        const int ready = ::poll(pfds, 2, 100);
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            break;
        }
        if (ready <= 0) continue;
        char buffer[4096];
        for (int i = 0; i < 2; ++i) {
            // Any event leads to a read, not just POLLIN: a hang-up may come alone, and only a
            // read returning 0 closes the stream and lets the loop end.
            if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
            const ssize_t n = ::read(pfds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EINTR) {
                (i == 0 ? out_open : err_open) = false;
                if (i == 0) {
                    out.close_read();
                } else {
                    err.close_read();
                }
            }
        }
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // The program may exit without reading its input; closing the pipe unblocks the feeder.
    feeder.join();
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

ForeignServer::~ForeignServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

std::optional<ForeignServer> listen_as_other_user(const std::string& path) {
    // mkdtemp makes folders that only their owner may enter; the other user has to be able to
    // create the socket in it.
    const std::string folder = std::filesystem::path(path).parent_path();
    ::chmod(folder.c_str(), 0777);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return std::nullopt;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    Pipe ready;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    // The group is changed first, because after setuid the process would no longer have the right
    // to do so.
    if (pid == 0) {
        // Only async-signal-safe calls: the test program has threads.
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd, 8) != 0) {
            ::_exit(1);
        }
        // Sent only once `listen` has succeeded, so a caller that gets the server back can connect
        // at once.
        const char byte = 1;
        if (::write(ready.write_end(), &byte, 1) != 1) ::_exit(1);
        for (;;) {
            const int client = ::accept(fd, nullptr, nullptr);
            if (client >= 0) ::close(client);
        }
    }
    // With this copy closed, a child that fails to start makes the read below return 0 instead of
    // blocking.
    ready.close_write();
    // Takes over the child before the read, so the early return also kills and reaps it.
    ForeignServer server(pid);
    char byte = 0;
    if (::read(ready.read_end(), &byte, 1) != 1) return std::nullopt;
    return server;
}

// Returns at once if the gate is already open. After 30 seconds it returns as well, with nothing
// to tell the two apart, so a stuck test still goes on.
void Gate::wait() {
    std::unique_lock lock(mutex_);
    opened_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
}

void Gate::open() {
    {
        // Changing the flag under the lock keeps a waiter from missing the notification between
        // its check and its sleep.
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

AppStandIn::AppStandIn(Reply reply)
    : server_(std::make_unique<agent_ipc::TestRequestServer>(
          [reply = std::move(reply)](const std::string& request, const agent_ipc::LocalPeer&) {
              // Parsing without exceptions: a request that is not JSON reaches the reply function
              // as a discarded value.
              return reply(nlohmann::json::parse(request, nullptr, false));
          })) {}

AppStandIn::~AppStandIn() = default;

const std::string& AppStandIn::path() const {
    return server_->path();
}

std::vector<nlohmann::json> AppStandIn::requests() const {
    std::vector<nlohmann::json> parsed;
    for (const auto& request : server_->requests()) {
        parsed.push_back(nlohmann::json::parse(request, nullptr, false));
    }
    return parsed;
}

bool AppStandIn::wait_for_requests(std::size_t count) const {
    return server_->waitForRequests(count, 10);
}

std::string AppStandIn::ok(const nlohmann::json& data) {
    return nlohmann::json{{"version", 1}, {"ok", true}, {"data", data}}.dump();
}

std::string agent_path() {
    return std::string(OMBRIX_BIN_DIR) + "/ombrix-agent";
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ombrix-companion-XXXXXX");
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // With an error code the removal does not throw on a file system error, which in a destructor
    // would end the test program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // Only a file that cannot be opened gives no value; an empty one gives an empty string.
    if (!file) return std::nullopt;
    std::ostringstream contents;
    contents << file.rdbuf();
    return contents.str();
}

}  // namespace ombrix::test
