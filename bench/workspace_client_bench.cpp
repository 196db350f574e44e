// "call snapshot" as a workspace pane polls it, through the app's connection straight to the
// daemon's socket, through the local relay and over ssh on loopback (the test fixture's server
// and account), at 100x30 and 512x64 with binary cells; p50 and p99 of one exchange as counters.
// The relay's goal is to stay within 2x of the direct socket. Then one 32 MiB image through the
// relay and the client, with the peak resident memory of both (goal: under 3x the image).
// Run by hand: build/bench/workspace_client_bench (as root for the ssh rows).

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/workspace/WorkspaceClientConnection.h"
#include "engine/common/base64.h"
#include "workspace-host/testing/sshd_fixture.h"

namespace {

using ombrix::app::WorkspaceClientConnection;
using ombrix::workspace::testing::AccountSshConfig;
using ombrix::workspace::testing::SshdFixture;
namespace fs = std::filesystem;

// Besides being started, this path is compared with the `/proc` links in `~Scratch`. Those are
// fully resolved, so a path through a symbolic link would not match.
const std::string helper = OMBRIX_BIN_DIR "/ombrix-workspace";

/// A private workspace directory and HOME for one run; its daemon is ended at the end.
struct Scratch {
    Scratch() {
        // `mkdtemp` overwrites the X's in place, so the string must be writable and holds the real
        // name afterwards.
        std::string pattern = "/tmp/ombrix-client-bench-XXXXXX";
        root = ::mkdtemp(pattern.data()) ? pattern : "";
        fs::create_directories(root + "/home");
        // The workspace folder under `root` keeps this run's daemon apart from others, and the
        // same variable is the mark by which the destructor finds it.
        env = {{"PATH", "/usr/bin:/bin"},
               {"LANG", "C"},
               {"SHELL", "/bin/sh"},
               {"HOME", root + "/home"},
               {"OMBRIX_WORKSPACE_DIR", root + "/ws"}};
    }
    ~Scratch() {
        // The daemon and its shell are the processes whose working files live here.
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename();
            // In `/proc`, names made of digits alone are process ids; the rest is skipped, which
            // also makes `stoi` below valid.
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code error;
            const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
            // The link can't be read for kernel threads, for processes that have just ended or for
            // those of other users without the right to. These are passed over.
            if (error || exe != helper) continue;
            std::string environ;
            if (FILE* f = std::fopen((entry.path() / "environ").c_str(), "r")) {
                char chunk[4096];
                std::size_t got = 0;
                // Files in `/proc` report a size of 0, so the text is read until nothing more
                // comes.
                while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
                    environ.append(chunk, got);
                std::fclose(f);
            }
            // The executable alone would also match daemons of other runs; the folder in the
            // environment narrows it to this one. They are killed before the folder is removed, so
            // they can't write into it again.
            if (environ.find("OMBRIX_WORKSPACE_DIR=" + root + "/ws") != std::string::npos)
                ::kill(std::stoi(name), SIGKILL);
        }
        std::error_code ignored;
        // The overload with an error code reports a failure there instead of throwing out of a
        // destructor.
        fs::remove_all(root, ignored);
    }
    std::string root;
    WorkspaceClientConnection::Environment env;
};

// Wraps an engine request in the connection's `call` operation. The setup and the timed snapshots
// both go through here, so they take the same route.
std::string call(WorkspaceClientConnection& connection, const ombrix::app_json::Value& request) {
    return connection.exchange({{"op", "call"}, {"request", request}}, 8u << 20, 1);
}

/// Workspace "bench" at `cols` x `rows`, its screen filled with text.
void prepare(WorkspaceClientConnection& connection, int cols, int rows) {
    (void)connection.exchange({{"op", "create"}, {"name", "bench"}, {"shell", "/bin/sh"}}, 1 << 20,
                              1);
    (void)call(connection, {{"op", "resize"}, {"id", 0}, {"cols", cols}, {"rows", rows}});
    (void)call(connection, {{"op", "input"},
                            {"id", 0},
                            {"text",
                             "i=0; while [ $i -lt 400 ]; do echo "
                             "line $i of a full screen of text; "
                             "i=$((i+1)); done\r"}});
    // Nothing reports when the shell has finished printing, so this waits a fixed time. The 400
    // lines are more than the 64 rows of the taller grid, so either size ends up full.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
}

// Shared by the direct, relay and ssh rows, so their times compare the same request.
const ombrix::app_json::Value snapshot{{"op", "snapshot"}, {"id", 0}, {"cells", "binary"}};

/// The times of one run's exchanges, reported as p50 and p99.
struct Latencies {
    std::vector<double> micros;
    std::size_t bytes = 0;

    // Sorts the samples in place and picks by rank: with 200 samples p50 is index 100 and p99
    // index 198. The index is capped at the last sample, and an empty run reports 0.
    void report(benchmark::State& state) {
        std::sort(micros.begin(), micros.end());
        const auto at = [&](double q) {
            return micros.empty() ? 0.0
                                  : micros[std::min(micros.size() - 1,
                                                    static_cast<std::size_t>(q * micros.size()))];
        };
        state.counters["p50_us"] = at(0.50);
        state.counters["p99_us"] = at(0.99);
        state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    }
};

/// One timed snapshot exchange: microseconds and reply bytes.
std::pair<double, std::size_t> timedSnapshot(WorkspaceClientConnection& connection) {
    // The measured span covers building the request, the transport and receiving the whole reply.
    const auto start = std::chrono::steady_clock::now();
    const std::string reply = call(connection, snapshot);
    benchmark::DoNotOptimize(reply.data());
    return {
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count(),
        reply.size()};
}

void callSnapshot(benchmark::State& state, bool viaRelay) {
    Scratch scratch;
    // Needed for the direct row too: its `hello` starts the daemon whose socket the direct
    // connection then opens. It stays alive for the whole run in both cases.
    auto relay = std::make_unique<WorkspaceClientConnection>(std::nullopt, helper, scratch.env);
    (void)relay->hello();  // starts the daemon
    std::unique_ptr<WorkspaceClientConnection> direct;
    if (!viaRelay)
        direct =
            std::make_unique<WorkspaceClientConnection>(scratch.root + "/ws/session.sock", helper);
    // From here on the two rows run the same code and differ just in this connection.
    WorkspaceClientConnection& connection = viaRelay ? *relay : *direct;
    prepare(connection, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
    Latencies latencies;
    for (auto _ : state) {
        // The library times the loop as well; these separate samples exist because percentiles
        // need each exchange's own time.
        const auto [micros, bytes] = timedSnapshot(connection);
        latencies.micros.push_back(micros);
        latencies.bytes += bytes;
    }
    latencies.report(state);
}

void BM_CallSnapshotDirectSocket(benchmark::State& state) {
    callSnapshot(state, false);
}
void BM_CallSnapshotRelay(benchmark::State& state) {
    callSnapshot(state, true);
}

// A file that can't be opened gives an empty string.
std::string readAll(const std::string& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), {}};
}

/// Over ssh the client must run as the fixture's account, whose ~/.ssh names the server: a
/// child dropped to it makes one exchange for each byte on `ask` and answers with its time.
[[noreturn]] void sshClient(const AccountSshConfig& config, int cols, int rows, int ask,
                            int answer) {
    const passwd* pw = ::getpwnam(SshdFixture::account);
    // The order matters: once `setuid` has given up root, the process may no longer change its
    // groups. If a step fails the child exits rather than go on under the wrong account.
    if (pw == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(pw->pw_gid) != 0 ||
        ::setuid(pw->pw_uid) != 0)
        ::_exit(1);
    // An exception must not unwind into the benchmark code copied by the fork. It ends the child
    // instead, and the parent notices by a short read. `_exit` also skips the exit handlers and
    // stream buffers inherited from the parent.
    try {
        WorkspaceClientConnection connection(
            std::string("fixture"), std::nullopt,
            WorkspaceClientConnection::Environment{
                {"PATH", "/usr/bin:/bin"}, {"HOME", config.home}, {"LANG", "C"}});
        prepare(connection, cols, rows);
        char go = 0;
        // Ends when the parent closes its end of the pipe and the read returns 0.
        while (::read(ask, &go, 1) == 1) {
            const auto [micros, bytes] = timedSnapshot(connection);
            // Two doubles are 16 bytes, small enough for a pipe to take them in one piece, so the
            // parent can read a sample whole.
            const double sample[2] = {micros, static_cast<double>(bytes)};
            if (::write(answer, sample, sizeof sample) != sizeof sample) break;
        }
    } catch (...) {
    }
    ::_exit(0);
}

void BM_CallSnapshotSsh(benchmark::State& state) {
    if (!SshdFixture::available()) {
        state.SkipWithError("the ssh fixture needs root");
        return;
    }
    auto started = SshdFixture::start(OMBRIX_BIN_DIR);
    if (!started) {
        state.SkipWithError(started.error().c_str());
        return;
    }
    // Built before the fork, so the child finds the account's configuration ready.
    const AccountSshConfig config(**started, readAll((*started)->known_hosts()));
    // `ask` carries single bytes from parent to child, `answer` carries samples back.
    int ask[2];
    int answer[2];
    if (::pipe(ask) != 0 || ::pipe(answer) != 0) {
        state.SkipWithError("no pipes");
        return;
    }
    // Each side closes the pipe ends it doesn't use. If the child kept a writing end of `ask`, its
    // read would never see the end of the stream.
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ask[1]);
        ::close(answer[0]);
        sshClient(config, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)),
                  ask[0], answer[1]);
    }
    ::close(ask[0]);
    ::close(answer[1]);
    Latencies latencies;
    for (auto _ : state) {
        double sample[2] = {0, 0};
        // One byte asks for one exchange, and the read waits for its sample. The first wait also
        // covers the child's connection and setup, but that isn't in the reported time.
        if (::write(ask[1], "x", 1) != 1 ||
            ::read(answer[0], sample, sizeof sample) != sizeof sample) {
            state.SkipWithError("the ssh client failed");
            break;
        }
        // The child's own measurement becomes the iteration's time, in seconds: 2500 microseconds
        // are 0.0025. The pipe's overhead stays out of it.
        state.SetIterationTime(sample[0] / 1e6);
        latencies.micros.push_back(sample[0]);
        latencies.bytes += static_cast<std::size_t>(sample[1]);
    }
    ::close(ask[1]);
    ::close(answer[0]);
    // With both pipes closed the child's loop ends, so this wait returns and leaves no zombie
    // behind.
    int status = 0;
    ::waitpid(child, &status, 0);
    latencies.report(state);
}

/// Peak resident memory of `pid` since its last reset, in bytes; resets it for the next read.
double peakResident(pid_t pid, bool reset) {
    const std::string proc = "/proc/" + std::to_string(pid);
    if (reset) {
        // Writing 5 to `clear_refs` sets the kernel's high-water mark back to the current resident
        // size. The temporary stream is flushed at the end of the statement, so the reset is done
        // on return.
        std::ofstream(proc + "/clear_refs") << "5";
        return 0;
    }
    std::ifstream in(proc + "/status");
    for (std::string line; std::getline(in, line);) {
        // The kernel gives the value in kB, and `stod` skips the blanks before it and stops at the
        // unit: "2048 kB" becomes 2,097,152 bytes.
        if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) * 1024;
    }
    // An unreadable process gives 0, which the callers' `max` ignores.
    return 0;
}

/// A kitty graphics transmission of image 7: `width` x `height` RGBA, zlib-compressed, in
/// chunks of 4096 base64 bytes.
std::string imageSequence(std::uint32_t width, std::uint32_t height) {
    std::vector<std::uint8_t> pixels(std::size_t{width} * height * 4);
    // A row of 4096 pixels is 16384 bytes, and 16384 % 251 is 69, so each row starts 69 steps
    // further in the pattern than the row above.
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<std::uint8_t>(i % 251);
    // The worst-case size, so the compression can't run out of room. `compress2` then replaces it
    // with the real length, to which the buffer is cut.
    uLongf packedSize = compressBound(pixels.size());
    std::vector<std::uint8_t> packed(packedSize);
    compress2(packed.data(), &packedSize, pixels.data(), pixels.size(), 6);
    packed.resize(packedSize);
    const std::string encoded = ombrix::base64::encode(std::span<const std::uint8_t>(packed));
    std::string out;
    for (std::size_t at = 0; at < encoded.size(); at += 4096) {
        // True for the chunk that reaches the end. With 10000 bytes the chunks start at 0, 4096
        // and 8192, and the third is last; with exactly 8192 it is the second, so no empty chunk
        // follows.
        const bool last = at + 4096 >= encoded.size();
        out += "\x1b_G";
        // The format, size and image number go with the first chunk; later ones carry just the `m`
        // flag, where 1 means that more follows.
        if (at == 0)
            out += "a=t,q=2,i=7,f=32,o=z,s=" + std::to_string(width) +
                   ",v=" + std::to_string(height) + ",";
        out += last ? "m=0;" : "m=1;";
        out += encoded.substr(at, 4096);
        out += "\x1b\\";
    }
    return out;
}

void BM_ImageThroughRelay(benchmark::State& state) {
    constexpr std::uint32_t width = 4096;
    constexpr std::uint32_t height = 2048;
    // 4096 * 2048 * 4 = 33,554,432 bytes, the 32 MiB the transfer must deliver.
    constexpr std::size_t count = std::size_t{width} * height * 4;
    Scratch scratch;
    const std::string file = scratch.root + "/image.kitty";
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // shell is told to `cat` it.
    std::ofstream(file, std::ios::binary) << imageSequence(width, height);
    auto relay = std::make_unique<WorkspaceClientConnection>(std::nullopt, helper, scratch.env);
    (void)relay->exchange({{"op", "create"}, {"name", "image"}, {"shell", "/bin/sh"}}, 1 << 20, 1);
    (void)call(*relay, {{"op", "input"}, {"id", 0}, {"text", "cat " + file + "\r"}});
    const auto arrived = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The shell's output is read in the background, so the image is asked for until it can be
    // fetched in full. These attempts lie before the timed loop.
    while (!relay->pixels(7, count)) {
        if (std::chrono::steady_clock::now() > arrived) {
            state.SkipWithError("the image never arrived");
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto relayPid = relay->childProcess();
    double relayPeak = 0;
    double clientPeak = 0;
    for (auto _ : state) {
        // Both marks are reset right before the transfer, so memory used by an earlier step, such
        // as building the image, doesn't count unless it is still resident.
        if (relayPid) peakResident(*relayPid, true);
        peakResident(::getpid(), true);
        const auto pixels = relay->pixels(7, count);
        if (!pixels) {
            state.SkipWithError("the image was refused");
            break;
        }
        benchmark::DoNotOptimize(pixels->data());
        // The largest peak over the iterations is kept. Without a child process the relay's value
        // stays 0.
        if (relayPid) relayPeak = std::max(relayPeak, peakResident(*relayPid, false));
        clientPeak = std::max(clientPeak, peakResident(::getpid(), false));
    }
    state.counters["relay_peak_MiB"] = relayPeak / (1 << 20);
    state.counters["client_peak_MiB"] = clientPeak / (1 << 20);
    // The larger of the two peaks in units of one image: 96 MiB would give 3.
    state.counters["peak_per_image"] = std::max(relayPeak, clientPeak) / count;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * count));
}

BENCHMARK(BM_CallSnapshotDirectSocket)->Args({100, 30})->Args({512, 64})->UseRealTime();
BENCHMARK(BM_CallSnapshotRelay)->Args({100, 30})->Args({512, 64})->UseRealTime();
// Manual time, because the exchange runs in the child and this process sees little more than the
// pipes.
BENCHMARK(BM_CallSnapshotSsh)->Args({100, 30})->Args({512, 64})->UseManualTime();
BENCHMARK(BM_ImageThroughRelay)->Iterations(5)->UseRealTime();

}  // namespace
