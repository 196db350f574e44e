// Helpers shared by the companion's tests: pipes, running the built program, temporary folders.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-ipc/testing/test_request_server.h"

namespace ombrix::test {

/// A pipe whose ends close when it goes away.
class Pipe {
public:
    Pipe();
    ~Pipe();
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;

    int read_end() const { return fds_[0]; }
    int write_end() const { return fds_[1]; }
    void close_read();
    void close_write();

private:
    int fds_[2] = {-1, -1};
};

/// Writes all of `bytes`, waiting while the descriptor is full; false on a write error.
bool write_all(int fd, std::string_view bytes);

/// Reads until end of input.
std::string read_all(int fd);

/// The outcome of one run of a program.
struct RunResult {
    int status = -1;  ///< exit status, or -1 when it did not exit normally
    std::string out;
    std::string err;
};

/// Options of `run_program`.
struct RunOptions {
    std::string input;
    /// Environment changes: a value sets, nothing unsets.
    std::map<std::string, std::optional<std::string>> env;
    /// Leave standard output closed for reading (the program meets a broken pipe).
    bool close_stdout = false;
};

/// Runs `program` with `args` and waits for it (at most 60 s, then kills it).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

/// The built `ombrix-agent`.
std::string agent_path();

/// A fresh temporary folder, removed with everything in it when the value goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

/// Whole contents of a file, or nothing when it cannot be read.
std::optional<std::string> read_file(const std::string& path);

/// A process of another account listening at a socket path; ended when the value goes away.
class ForeignServer {
public:
    explicit ForeignServer(int pid) : pid_(pid) {}
    ForeignServer(ForeignServer&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
    ForeignServer& operator=(ForeignServer&&) = delete;
    ~ForeignServer();

private:
    int pid_;
};

/// Listens at `path` as the account "nobody" (needs root; the folder is opened to it).
std::optional<ForeignServer> listen_as_other_user(const std::string& path);

/// Holds replies back until it is opened (or 30 s have passed).
class Gate {
public:
    void wait();
    void open();

private:
    std::mutex mutex_;
    std::condition_variable opened_;
    bool open_ = false;
};

/// The app's end of the agent socket, standing in for the app: agent-ipc's test server in a
/// private temporary folder, recording every request and answering it with `reply`.
class AppStandIn {
public:
    /// Answers one request (null when it was not JSON); may block (on a `Gate`, say).
    using Reply = std::function<std::string(const nlohmann::json& request)>;

    explicit AppStandIn(Reply reply);
    ~AppStandIn();

    const std::string& path() const;

    /// Every request received so far, in order of arrival.
    std::vector<nlohmann::json> requests() const;

    /// Waits until `count` requests have arrived (at most 10 s); false when they did not.
    bool wait_for_requests(std::size_t count) const;

    /// The reply {"version":1,"ok":true,"data":data}.
    static std::string ok(const nlohmann::json& data = nlohmann::json::object());

private:
    std::unique_ptr<agent_ipc::TestRequestServer> server_;
};

}  // namespace ombrix::test
