// Helpers shared by the companion's tests: pipes, running the built program, temporary folders.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace ombrix::test
