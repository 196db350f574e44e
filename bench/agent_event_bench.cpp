// The agent event log against the bare system calls it makes per record, in one scratch folder
// so that both run on the same file system: durable and queued appends through the store, the
// caller's cost of a queued append, and a write that rotates or recovers a torn tail.
// An fsync's latency drifts with the disk's other load: compare durable figures from one run
// with --benchmark_enable_random_interleaving=true and a few repetitions.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <benchmark/benchmark.h>

#include "app/agent/AgentEventFiles.h"
#include "app/agent/AgentEventStore.h"
#include "platform/dispatch.h"
#include "platform/task.h"

namespace {

namespace fs = std::filesystem;
using namespace ombrix;
using namespace ombrix::app;

constexpr std::int64_t limit = AgentEventStore::hubSegmentLimit;

/// A fresh folder below $TMPDIR (default /tmp) for one benchmark, removed at its end.
class Scratch {
public:
    Scratch() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/ombrix-events-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
    }
    ~Scratch() { fs::remove_all(root_); }
    /// The log directory inside, as the store makes it (mode 0700).
    std::string log() const { return (root_ / "agent-events").string(); }

private:
    fs::path root_;
};

/// A queued record that failed: the figures would be meaningless.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::abort();
}

app_json::Value fields() {
    return {{"command_sha256", AgentEventStore::digest("git status")}, {"command_bytes", 10}};
}

/// A line as long as the store writes for `fields()`.
std::string sampleLine() {
    Scratch scratch;
    AgentEventFiles files(scratch.log(), limit, "0B7C2C4E-58A1-4C39-9D0E-6A4A2D1F3E77",
                          AgentEventSystem::standard());
    files.write({.event = "execution_requested", .session = "S", .fields = fields()}, false);
    return files.read();
}

/// The calls the store makes for one record, and nothing else: the directory's check, the
/// tail's open, fstat and pread, the append's open, fstat and write, and for a durable record
/// the file's and the directory's fsync.
void bareCalls(const std::string& directory, const std::string& events, const std::string& line,
               bool durable) {
    struct stat info {};
    ::mkdir(directory.c_str(), 0700);
    ::lstat(directory.c_str(), &info);
    const int flags = O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;
    int fd = ::open(events.c_str(), flags, 0600);
    ::fstat(fd, &info);
    char last = 0;
    if (info.st_size > 0) benchmark::DoNotOptimize(::pread(fd, &last, 1, info.st_size - 1));
    ::close(fd);
    fd = ::open(events.c_str(), flags, 0600);
    ::fstat(fd, &info);
    // Kept below the store's limit, as its rotation keeps a segment.
    if (info.st_size + static_cast<off_t>(line.size()) > limit) ::ftruncate(fd, 0);
    benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
    if (!durable) {
        ::close(fd);
        return;
    }
    ::fsync(fd);
    ::close(fd);
    const int dir = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::fsync(dir);
    ::close(dir);
}

void BareQueuedCalls(benchmark::State& state) {
    Scratch scratch;
    const std::string line = sampleLine();
    for (auto _ : state) bareCalls(scratch.log(), scratch.log() + "/events.jsonl", line, false);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareQueuedCalls);

void BareDurableCalls(benchmark::State& state) {
    Scratch scratch;
    const std::string line = sampleLine();
    for (auto _ : state) bareCalls(scratch.log(), scratch.log() + "/events.jsonl", line, true);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BareDurableCalls)->UseRealTime();

/// A store in a scratch folder, with a loop bound as the main queue.
struct StoreFixture {
    Scratch scratch;
    dispatch::LoopQueue mainQueue;
    dispatch::MainQueueBinding binding{mainQueue};
    AgentEventStore store{scratch.log(), limit};
};

void DurableAppend(benchmark::State& state) {
    StoreFixture f;
    for (auto _ : state) {
        Task<void> task =
            f.store.appendDurably("execution_requested", "S", AgentEventProvenance::Host, fields());
        task.start();
        f.mainQueue.run_until([&] { return task.is_done(); });
        task.get();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(DurableAppend)->UseRealTime();

/// Records queued per batch; the store's destructor waits for them, so the time covers writing.
constexpr int batch = 1024;

void QueuedSustained(benchmark::State& state) {
    Scratch scratch;
    dispatch::LoopQueue mainQueue;
    dispatch::MainQueueBinding binding(mainQueue);
    for (auto _ : state) {
        AgentEventStore store(scratch.log(), limit);
        for (int i = 0; i < batch; ++i) {
            store.appendLater("session_opened", "S", AgentEventProvenance::Host, fields(),
                              [](std::string message) { fail(message); });
        }
    }
    mainQueue.run_pending();
    state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(QueuedSustained)->UseRealTime();

void QueuedAppendCallerCost(benchmark::State& state) {
    StoreFixture f;
    for (auto _ : state) {
        f.store.appendLater("session_opened", "S", AgentEventProvenance::Host, fields(),
                            [](std::string message) { fail(message); });
    }
    // Outside the timed loop: waits for the backlog before the store and its folder go.
    benchmark::DoNotOptimize(f.store.exportLog());
    f.mainQueue.run_pending();
}
// A fixed count keeps the backlog, and the file, bounded.
BENCHMARK(QueuedAppendCallerCost)->Iterations(20000)->Repetitions(5)->ReportAggregatesOnly();

/// The files' write alone, then one that first rotates a full segment, then one that first cuts
/// a torn tail: what rotation and recovery add to a record. The seeds are appended, never
/// truncated into place, so that no file system flush of a replaced file is timed.
void FilesWrite(benchmark::State& state) {
    enum Kind { Plain, Rotating, Recovering };
    const Kind kind = static_cast<Kind>(state.range(0));
    Scratch scratch;
    const std::int64_t segmentLimit =
        kind == Rotating ? AgentEventFiles::minimumSegmentLimit : limit;
    AgentEventFiles files(scratch.log(), segmentLimit, "0B7C2C4E-58A1-4C39-9D0E-6A4A2D1F3E77",
                          AgentEventSystem::standard());
    const AgentEventRecord record{.event = "session_opened", .session = "S", .fields = fields()};
    files.write(record, false);
    const std::string events = scratch.log() + "/events.jsonl";
    for (auto _ : state) {
        if (kind != Plain) {
            state.PauseTiming();
            struct stat info {};
            ::stat(events.c_str(), &info);
            // Rotating: fill the segment to 4 bytes short of its limit; recovering: tear it.
            const std::string seed = kind == Rotating
                                         ? std::string(segmentLimit - 5 - info.st_size, 'x') + "\n"
                                         : std::string("0123456789");
            const int fd = ::open(events.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            benchmark::DoNotOptimize(::write(fd, seed.data(), seed.size()));
            ::close(fd);
            state.ResumeTiming();
        }
        files.write(record, false);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(FilesWrite)->ArgName("plain|rotating|recovering")->Arg(0)->Arg(1)->Arg(2);

}  // namespace
