// Helpers for tests that talk to real sockets: private directories, raw connections and frames,
// and child processes that run this test program in a role (another user's server, a caller
// that sits on a terminal).
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace ombrix::agent_ipc::testing {

/// A fresh directory under /tmp with mode 0700, removed when the object goes.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory&) = delete;
    ScratchDirectory& operator=(const ScratchDirectory&) = delete;
    const std::string& path() const { return path_; }
    /// `path()` + "/agent/requests.sock".
    std::string socketPath() const { return path_ + "/agent/requests.sock"; }

private:
    std::string path_;
};

/// A blocking Unix stream connection to `path`; -1 when it fails.
int connectRaw(const std::string& path);

/// Writes all of `bytes`; false when the peer went away.
bool writeAll(int descriptor, const std::string& bytes);

/// `payload` with its 4-byte big-endian length in front.
std::string frame(const std::string& payload);

/// Reads until end of file or `seconds` pass; returns what arrived.
std::string readUntilClosed(int descriptor, double seconds);

/// The payload of one reply frame in `bytes`, or nothing when `bytes` is not exactly one frame.
std::optional<std::string> payloadOf(const std::string& bytes);

/// A child process running this test program in a role, with pipes to its stdin and stdout.
class RoleProcess {
public:
    /// Starts `role` with OMBRIX_TEST_SOCKET = `socket`; as `uid`/`gid` when given (needs root);
    /// in a new pid namespace when `newPidNamespace` (needs CAP_SYS_ADMIN).
    RoleProcess(const std::string& role, const std::string& socket,
                std::optional<uid_t> uid = std::nullopt, bool newPidNamespace = false);
    ~RoleProcess();
    RoleProcess(const RoleProcess&) = delete;
    RoleProcess& operator=(const RoleProcess&) = delete;

    /// Reads one line from the child's stdout (without "\n") within `seconds`.
    std::optional<std::string> readLine(double seconds);
    /// Closes the child's stdin and waits for it; returns its exit status or -1.
    int finish();

private:
    pid_t pid_ = -1;
    int input_ = -1;
    int output_ = -1;
    /// A copy of the test program that another user can run, when one was made.
    std::string copiedDirectory_;
    std::string buffered_;
};

}  // namespace ombrix::agent_ipc::testing
