// Sixteen shells each streaming 64 MiB, every one watched by a client polling snapshots as a
// pane does: through the workspace daemon's protocol (a real connection to `serve_client`)
// beside local engine sessions polled directly, so the protocol's cost shows as a ratio of the
// aggregate throughput. One iteration each; run by hand.

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/stream_patterns.h"
#include "engine/core/lib.h"
#include "engine/core/session.h"
#include "engine/workspace/io.h"
#include "engine/workspace/registry.h"
#include "engine/workspace/workspace.h"

namespace {

using namespace ombrix;
using namespace std::chrono_literals;
using bench::dense_pattern;
using bench::plain_pattern;

// Both variants start this many shells at once, with one polling thread for each.
constexpr int shells = 16;
// 64 << 20 is 67,108,864 bytes. It only feeds the throughput sums: the writer scripts get their 64
// as a separate literal, so the two have to change together.
constexpr std::size_t per_shell = 64u << 20;
// The pause follows each reply, so the real polling period is 8 ms plus the time of the exchange.
constexpr auto poll_interval = 8ms;

// A session whose state can't be had counts as exited, which lets the polling loops end instead of
// spinning on it. The guard is held until the flag has been read.
bool exited(session::Session& s) {
    auto guard = s.state();
    return !guard || (**guard)->exited;
}

// Puts the payload's length in front of it as four bytes, highest first: 300 bytes (0x012C) give
// 0, 0, 1, 44. The payload must be shorter than 4 GiB for the length to fit.
std::string frame_of(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
    return out.append(payload);
}

// One request and its reply, strictly in turn. A short send counts as failure, and MSG_NOSIGNAL
// makes a closed peer an error result instead of a signal that would end the process.
bool round_trip(int fd, std::string_view body) {
    const std::string bytes = frame_of(body);
    if (::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
        return false;
    auto reply = workspace::read_frame(fd, workspace::max_reply_frame, std::chrono::seconds(20));
    // Both the read itself and the frame inside it must be there. The reply's text isn't parsed,
    // so true means that a frame came back.
    return reply && *reply;
}

/// One client of the daemon: creates its workspace, then polls compact binary snapshots until
/// the shell has exited.
void workspace_client(const std::shared_ptr<workspace::Table>& table, int index,
                      const std::string& script, std::atomic<bool>& failed) {
    // The client keeps pair[0]; pair[1] goes to the server thread, whose UniqueFd owns it from
    // then on.
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
        failed = true;
        return;
    }
    // The descriptor and the table pointer are captured by value, so the thread holds its own
    // share of the table.
    std::thread server(
        [fd = pair[1], table] { (void)workspace::serve_client(pty::UniqueFd(fd), table); });
    const int fd = pair[0];
    // The clients share one table, so each needs a name of its own: w0 to w15.
    const std::string name = "w" + std::to_string(index);
    // The script goes into the JSON text as it is, so it must hold nothing that JSON would need
    // escaped.
    if (!round_trip(fd, R"({"version":1,"op":"create","name":")" + name + R"(","shell":")" +
                            script + R"(","cwd":"/"})"))
        failed = true;
    std::shared_ptr<session::Session> session;
    {
        // The session is taken straight from the table so that the loop below can see the shell
        // exit without asking over the protocol. The lock covers just the lookup; the shared
        // pointer keeps the session alive afterwards.
        std::lock_guard lock(table->mutex);
        if (auto found = table->entries.find(name); found != table->entries.end() && found->second)
            session = found->second->session;
    }
    const std::string poll =
        R"({"version":1,"op":"call","request":{"op":"snapshot","id":0,"compact":true,"cells":"binary"}})";
    // Without a session the loop is skipped. `failed` is shared by the clients, so one failure
    // stops the polling of the others too.
    while (session && !failed && !exited(*session)) {
        if (!round_trip(fd, poll)) failed = true;
        std::this_thread::sleep_for(poll_interval);
    }
    (void)round_trip(fd, R"({"version":1,"op":"end"})");
    ::close(fd);
    // The socket is closed before the join: a server thread still reading then meets the end of
    // the stream and can return.
    server.join();
}

void through_daemon(benchmark::State& state, const std::string& pattern) {
    const std::string script = bench::writer_script("daemon", pattern, 64);
    for (auto _ : state) {
        // A new table for each iteration, so the names w0 to w15 are free again.
        auto table = std::make_shared<workspace::Table>();
        std::atomic<bool> failed{false};
        std::vector<std::thread> clients;
        // `i` is copied because the loop goes on changing it. The rest is captured by reference,
        // which holds because the threads are joined before those variables go away.
        for (int i = 0; i < shells; ++i)
            clients.emplace_back([&, i] { workspace_client(table, i, script, failed); });
        for (auto& c : clients) c.join();
        if (failed) state.SkipWithError("a workspace client failed");
    }
    // One iteration counts 1 * 16 * 67,108,864 bytes, which is 1 GiB.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * shells * per_shell));
}

void local_sessions(benchmark::State& state, const std::string& pattern) {
    const std::string script = bench::writer_script("local", pattern, 64);
    for (auto _ : state) {
        std::vector<std::thread> clients;
        std::atomic<bool> failed{false};
        for (int i = 0; i < shells; ++i) {
            // Each thread creates, polls and destroys its own session, so no table or socket is
            // involved.
            clients.emplace_back([&] {
                session::SessionConfig cfg;
                cfg.shell = script;
                cfg.cwd = "/";
                auto s = session::Session::new_configured(100, 30, false, 5000, cfg);
                if (!s) {
                    failed = true;
                    return;
                }
                while (!exited(**s)) {
                    // A failed snapshot is noted but doesn't end the loop; the thread stays until
                    // its shell has exited.
                    if (!lib::snapshot_inner(**s, std::nullopt, true, false, true)) failed = true;
                    std::this_thread::sleep_for(poll_interval);
                }
            });
        }
        for (auto& c : clients) c.join();
        if (failed) state.SkipWithError("a local session failed");
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * shells * per_shell));
}

void BM_WorkspacesPlain(benchmark::State& state) {
    through_daemon(state, plain_pattern());
}
void BM_WorkspacesDense(benchmark::State& state) {
    through_daemon(state, dense_pattern());
}
void BM_LocalSessionsPlain(benchmark::State& state) {
    local_sessions(state, plain_pattern());
}
void BM_LocalSessionsDense(benchmark::State& state) {
    local_sessions(state, dense_pattern());
}

// Real time is needed because the work happens in other threads: the benchmark's own thread mostly
// waits in `join`, and its CPU time would make the throughput look far too high.
BENCHMARK(BM_WorkspacesPlain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalSessionsPlain)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WorkspacesDense)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LocalSessionsDense)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
