// "call snapshot" as a workspace pane polls it, through the app's connection straight to the
// daemon's socket and through the local relay, at 100x30 and 512x64 with binary cells; p50 and
// p99 of one exchange as counters. The relay's goal is to stay within 2x of the direct socket.
// Run by hand: build/bench/workspace_client_bench.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "app/workspace/WorkspaceClientConnection.h"

namespace {

using ombrix::app::WorkspaceClientConnection;
namespace fs = std::filesystem;

const std::string helper = OMBRIX_BIN_DIR "/ombrix-workspace";

/// A private workspace directory and HOME for one run; its daemon is ended at the end.
struct Scratch {
    Scratch() {
        std::string pattern = "/tmp/ombrix-client-bench-XXXXXX";
        root = ::mkdtemp(pattern.data()) ? pattern : "";
        fs::create_directories(root + "/home");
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
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::error_code error;
            const fs::path exe = fs::read_symlink(entry.path() / "exe", error);
            if (error || exe != helper) continue;
            std::string environ;
            if (FILE* f = std::fopen((entry.path() / "environ").c_str(), "r")) {
                char chunk[4096];
                std::size_t got = 0;
                while ((got = std::fread(chunk, 1, sizeof chunk, f)) > 0)
                    environ.append(chunk, got);
                std::fclose(f);
            }
            if (environ.find("OMBRIX_WORKSPACE_DIR=" + root + "/ws") != std::string::npos)
                ::kill(std::stoi(name), SIGKILL);
        }
        std::error_code ignored;
        fs::remove_all(root, ignored);
    }
    std::string root;
    WorkspaceClientConnection::Environment env;
};

std::string call(WorkspaceClientConnection& connection, const ombrix::app_json::Value& request) {
    return connection.exchange({{"op", "call"}, {"request", request}}, 8u << 20, 1);
}

void callSnapshot(benchmark::State& state, bool viaRelay) {
    const auto cols = static_cast<int>(state.range(0));
    const auto rows = static_cast<int>(state.range(1));
    Scratch scratch;
    auto relay = std::make_unique<WorkspaceClientConnection>(std::nullopt, helper, scratch.env);
    (void)relay->hello();  // starts the daemon
    std::unique_ptr<WorkspaceClientConnection> direct;
    if (!viaRelay)
        direct =
            std::make_unique<WorkspaceClientConnection>(scratch.root + "/ws/session.sock", helper);
    WorkspaceClientConnection& connection = viaRelay ? *relay : *direct;
    (void)connection.exchange({{"op", "create"}, {"name", "bench"}, {"shell", "/bin/sh"}}, 1 << 20,
                              1);
    (void)call(connection, {{"op", "resize"}, {"id", 0}, {"cols", cols}, {"rows", rows}});
    (void)call(connection, {{"op", "input"},
                            {"id", 0},
                            {"text",
                             "i=0; while [ $i -lt 400 ]; do echo "
                             "line $i of a full screen of text; "
                             "i=$((i+1)); done\r"}});
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ombrix::app_json::Value snapshot{{"op", "snapshot"}, {"id", 0}, {"cells", "binary"}};

    std::vector<double> micros;
    std::size_t bytes = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const std::string reply = call(connection, snapshot);
        micros.push_back(
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                .count());
        bytes += reply.size();
        benchmark::DoNotOptimize(reply.data());
    }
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

void BM_CallSnapshotDirectSocket(benchmark::State& state) {
    callSnapshot(state, false);
}
void BM_CallSnapshotRelay(benchmark::State& state) {
    callSnapshot(state, true);
}

BENCHMARK(BM_CallSnapshotDirectSocket)->Args({100, 30})->Args({512, 64})->UseRealTime();
BENCHMARK(BM_CallSnapshotRelay)->Args({100, 30})->Args({512, 64})->UseRealTime();

}  // namespace
