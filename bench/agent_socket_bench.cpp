// One agent-socket exchange end to end (connect, credentials, frame each way), and the frame
// functions alone on a socket pair: what a hook pays per report.
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <benchmark/benchmark.h>

#include "agent-ipc/local_socket.h"
#include "agent-ipc/testing/test_request_server.h"

using namespace ombrix::agent_ipc;

static void RequestRoundTrip(benchmark::State& state) {
    TestRequestServer server([](const std::string&, const LocalPeer&) {
        return std::string(R"({"version":1,"ok":true,"data":{}})");
    });
    std::string request =
        R"({"version":1,"op":"report","agent":"codex","event":"done","session_id":"s"})";
    for (auto _ : state) benchmark::DoNotOptimize(LocalSocket::request(request, server.path(), 5));
}
BENCHMARK(RequestRoundTrip)->UseRealTime();

static void FrameWriteAndRead(benchmark::State& state) {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    int size = 32768 * 2;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    std::string payload(static_cast<std::size_t>(state.range(0)), 'x');
    for (auto _ : state) {
        LocalSocket::writeFrame(payload, fds[0], 5);
        benchmark::DoNotOptimize(LocalSocket::readFrame(fds[1], 5));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
    ::close(fds[0]);
    ::close(fds[1]);
}
BENCHMARK(FrameWriteAndRead)->Arg(64)->Arg(16384);
