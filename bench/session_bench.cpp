// The whole output road: a child writes through the pseudo-terminal into a live session's
// model, paired in each round with a bare reader that discards the same bytes from the same
// kind of pseudo-terminal. The machine's load changes from round to round, so each round's
// ratio is taken on its own and the counters are medians over the rounds. The live side is
// watched as the application watches it, so the snapshots' waits for the model show too.
// Beside the floods: the fixed costs of a run (from "create" to the first byte in the model, and
// from the last byte to the exit the application sees), and the echo round trip of one typed
// byte, each paired with the same program on a bare pseudo-terminal.

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/stream_patterns.h"
#include "engine/core/session.h"
#include "engine/core/session_ops.h"
#include "platform/pty.h"

namespace {

using namespace ombrix;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t cols = 200;
constexpr std::uint64_t rows = 50;
constexpr std::size_t pattern_bytes = 1u << 20;
constexpr int repeats = 24;  // the child writes the pattern this often: 24 MiB a run
constexpr std::size_t total = pattern_bytes * repeats;
constexpr int rounds = 9;

// Whole lines from `line(i)` while they fit, then spaces up to the pattern's size, so that no
// sequence or character is cut where the pattern repeats.
template <class Line>
std::string pattern_of(Line line) {
    std::string p;
    for (unsigned i = 0;; ++i) {
        const std::string next = line(i);
        if (p.size() + next.size() > pattern_bytes) break;
        p += next;
    }
    p.resize(pattern_bytes, ' ');
    return p;
}

std::string cjk_pattern() {
    static const char* pieces[] = {"\xe4\xb8\xad", "\xe6\x96\x87", "e\xcc\x81",
                                   "\xe3\x81\x82", "a\xcc\x88",    "\xea\xb0\x80"};
    return pattern_of([](unsigned line) {
        std::string p;
        for (unsigned c = 0; c < 60; ++c) p += pieces[(line + c) % 6];
        return p + "\r\n";
    });
}

std::string truecolour_pattern() {
    return pattern_of([](unsigned line) {
        std::string p;
        for (unsigned c = 0; c < 160; ++c) {
            const unsigned i = line * 160 + c;
            const unsigned a = i * 37 % 256;
            const unsigned b = i * 91 % 256;
            p += "\x1b[38;2;" + std::to_string(a) + ";" + std::to_string(b) + ";" +
                 std::to_string(255 - a) + ";48;2;" + std::to_string(b) + ";" +
                 std::to_string(255 - b) + ";" + std::to_string(a) + "m";
            p += static_cast<char>('a' + i % 26);
        }
        return p + "\x1b[0m\r\n";
    });
}

struct LiveRun {
    double seconds = -1;
    /// How long each snapshot waited for the model lock, in milliseconds.
    std::vector<double> waits;
};

// A live session of the benchmark's size running `script` in "/".
std::expected<std::shared_ptr<session::Session>, std::string> live_session(
    const std::string& script) {
    session::SessionConfig cfg;
    cfg.shell = script;
    cfg.cwd.emplace("/");
    return session::Session::new_configured(cols, rows, false, 1000, cfg);
}

// One live session taking the whole output, watched as the application watches it: woken by
// the session, it takes at most one snapshot a frame (16 ms). The run ends at the session's
// last wake, which announces the exit.
LiveRun live_run(const std::string& script) {
    constexpr auto frame = std::chrono::milliseconds(16);
    LiveRun run;
    const auto start = Clock::now();
    auto s = live_session(script);
    if (!s) return run;
    std::optional<std::uint64_t> since;
    auto last_frame = start;
    auto last_wake = start;
    for (;;) {
        const auto wait =
            std::chrono::ceil<std::chrono::milliseconds>(last_frame + frame - Clock::now());
        pollfd fd{(*s)->app_wake->read_fd(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::max<std::int64_t>(wait.count(), 0))) > 0) {
            (*s)->app_wake->drain();
            last_wake = Clock::now();
        }
        const auto asked = Clock::now();
        if (asked < last_frame + frame) continue;
        last_frame = asked;
        auto guard = (*s)->state();
        run.waits.push_back(
            std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
        if (!guard) break;
        model::Model& m = ***guard;
        if (m.exited) break;
        auto built = m.build_snapshot(since, true, true);
        if (built && std::holds_alternative<model::Built>(*built)) {
            const auto& b = std::get<model::Built>(*built);
            since = b.out.revision;
            (void)m.commit_snapshot(b.commit);
        }
    }
    run.seconds = std::chrono::duration<double>(last_wake - start).count();
    return run;
}

// A bare pseudo-terminal of the same size running `script` as a live session runs it, with the
// same argument ("-l", given to a shell without integration) and the same terminal variables.
struct Bare {
    pty::Pair pair;
    pty::Child child;

    int fd() const { return pair.master.get(); }
    void wait() {
        while (child.try_wait().value_or(std::uint32_t{0}) == std::nullopt)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
};

std::optional<Bare> bare_start(const std::string& script) {
    auto pair = pty::open({static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols)});
    if (!pair) return std::nullopt;
    std::vector<std::string> env = pty::current_environment();
    pty::set_env(env, "TERM", "xterm-256color");
    pty::set_env(env, "COLORTERM", "truecolor");
    pty::set_env(env, "TERM_PROGRAM", "Ombrix");
    auto child = pty::spawn(*pair, {script, {"-l"}, env, "/"});
    if (!child) return std::nullopt;
    pair->slave.reset();
    return Bare{std::move(*pair), std::move(*child)};
}

// Seconds for a reader that discards everything to take the same output.
double bare_run(const std::string& script) {
    const auto start = Clock::now();
    auto bare = bare_start(script);
    if (!bare) return -1;
    std::vector<char> buffer(0x10000);
    for (;;) {
        const ssize_t n = ::read(bare->fd(), buffer.data(), buffer.size());
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        break;  // end of output: EIO once the child closed the slave
    }
    bare->wait();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// One round of a live run and a bare run of `script`, the order alternating with the round, so
// that neither side always runs on a warmer machine.
template <class Live, class Bare>
auto paired(int round, const std::string& script, Live live, Bare bare) {
    if (round % 2 == 0) {
        auto l = live(script);
        return std::pair{std::move(l), bare(script)};
    }
    auto b = bare(script);
    return std::pair{live(script), std::move(b)};
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void road(benchmark::State& state, const std::string& name, const std::string& pattern) {
    const std::string script = bench::writer_script(name, pattern, repeats);
    std::vector<double> live;
    std::vector<double> bare;
    std::vector<double> ratio;
    std::vector<double> waits;
    std::vector<double> snapshots;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const auto [run, b] = paired(round, script, live_run, bare_run);
            const double l = run.seconds;
            waits.insert(waits.end(), run.waits.begin(), run.waits.end());
            snapshots.push_back(static_cast<double>(run.waits.size()));
            if (l <= 0 || b <= 0) {
                state.SkipWithError("could not start the writer");
                return;
            }
            live.push_back(static_cast<double>(total) / l / 1e6);
            bare.push_back(static_cast<double>(total) / b / 1e6);
            ratio.push_back(b / l);
        }
    }
    state.counters["live_MBps"] = median(live);
    state.counters["bare_MBps"] = median(bare);
    state.counters["vs_bare"] = median(ratio);
    state.counters["snapshots"] = median(snapshots);
    std::sort(waits.begin(), waits.end());
    state.counters["wait_p99_ms"] = waits.empty() ? 0 : waits[waits.size() * 99 / 100];
}

double ms_between(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Waits up to a second for the session's next wake; false when none came.
bool next_wake(session::Session& s) {
    pollfd fd{s.app_wake->read_fd(), POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) return false;
    s.app_wake->drain();
    return true;
}

struct Fixed {
    double first_byte_ms = -1;  ///< from "create" (or the bare open) to the first byte
    double exit_ms = -1;        ///< from the last byte to the end of the output being seen
};

// The program of the fixed costs: a first byte at once, a last one 20 ms later, then the exit.
constexpr std::string_view fixed_program = "printf x\nsleep 0.02\nprintf y";

// A live session of `script`, watched through its wakes; the cursor's column tells how many of
// the two bytes the model holds.
Fixed live_fixed(const std::string& script) {
    Fixed f;
    const auto start = Clock::now();
    auto s = live_session(script);
    if (!s) return f;
    std::optional<Clock::time_point> last;
    while (next_wake(**s)) {
        auto guard = (*s)->state();
        if (!guard) break;
        const model::Model& m = ***guard;
        const auto now = Clock::now();
        const std::uint64_t col = m.active_screen().cursor.col;
        if (f.first_byte_ms < 0 && col > 0) f.first_byte_ms = ms_between(start, now);
        if (!last && col > 1) last = now;
        if (m.exited) {
            if (last) f.exit_ms = ms_between(*last, now);
            break;
        }
    }
    return f;
}

// The same program on a bare pseudo-terminal, read by a blocking reader.
Fixed bare_fixed(const std::string& script) {
    Fixed f;
    const auto start = Clock::now();
    auto bare = bare_start(script);
    if (!bare) return f;
    std::size_t seen = 0;
    std::optional<Clock::time_point> last;
    char buffer[0x10000];
    for (;;) {
        const ssize_t n = ::read(bare->fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        const auto now = Clock::now();
        if (n <= 0) {
            if (last) f.exit_ms = ms_between(*last, now);
            break;
        }
        if (seen == 0) f.first_byte_ms = ms_between(start, now);
        seen += static_cast<std::size_t>(n);
        if (!last && seen > 1) last = now;
    }
    bare->wait();
    return f;
}

void BM_RoadFixedCosts(benchmark::State& state) {
    const std::string script = bench::shell_script("fixed", std::string(fixed_program));
    constexpr int runs = 31;
    std::vector<double> first, bare_first, added_first, exit, bare_exit, added_exit;
    for (auto _ : state) {
        for (int round = 0; round < runs; ++round) {
            const auto [live, bare] = paired(round, script, live_fixed, bare_fixed);
            if (live.exit_ms < 0 || bare.exit_ms < 0) {
                state.SkipWithError("the two-byte program did not run");
                return;
            }
            first.push_back(live.first_byte_ms);
            bare_first.push_back(bare.first_byte_ms);
            added_first.push_back(live.first_byte_ms - bare.first_byte_ms);
            exit.push_back(live.exit_ms);
            bare_exit.push_back(bare.exit_ms);
            added_exit.push_back(live.exit_ms - bare.exit_ms);
        }
    }
    state.counters["first_byte_ms"] = median(first);
    state.counters["bare_first_byte_ms"] = median(bare_first);
    state.counters["added_first_byte_ms"] = median(added_first);
    state.counters["exit_ms"] = median(exit);
    state.counters["bare_exit_ms"] = median(bare_exit);
    state.counters["added_exit_ms"] = median(added_exit);
}

constexpr int echoes = 200;

/// Round trips of one typed byte, and how long of each the call that wrote it took.
struct Echoes {
    std::vector<double> trips;
    std::vector<double> writes;
};

// Round trips of one typed byte through a live session to a raw `cat` and back, each ending
// when a snapshot shows the byte (the cursor one column further on).
Echoes live_echo(const std::string& script) {
    Echoes out;
    auto& trips = out.trips;
    auto s = live_session(script);
    if (!s) return out;
    std::optional<std::uint64_t> since;
    // The script prints "." once the terminal is raw.
    std::uint64_t col = 1;
    auto shown = [&](std::uint64_t want) {
        while (next_wake(**s)) {
            auto guard = (*s)->state();
            if (!guard) return false;
            model::Model& m = ***guard;
            auto built = m.build_snapshot(since, true, true);
            if (!built) return false;
            if (!std::holds_alternative<model::Built>(*built)) continue;
            const auto& b = std::get<model::Built>(*built);
            since = b.out.revision;
            (void)m.commit_snapshot(b.commit);
            if (b.out.cursor_col == want) return true;
        }
        return false;
    };
    if (!shown(col)) return out;
    for (int i = 0; i < echoes; ++i) {
        if (col + 1 >= cols) {
            // A fresh line before the last column, so that no byte waits on a wrap.
            if (!session::input_bytes(**s, "\r") || !shown(0)) return {};
            col = 0;
        }
        const char byte = static_cast<char>('a' + i % 26);
        const auto start = Clock::now();
        if (!session::input_bytes(**s, std::string_view(&byte, 1))) return {};
        out.writes.push_back(ms_between(start, Clock::now()));
        if (!shown(++col)) return {};
        trips.push_back(ms_between(start, Clock::now()));
    }
    return out;
}

// The same round trips on a bare pseudo-terminal: write the byte, read until it comes back.
Echoes bare_echo(const std::string& script) {
    Echoes out;
    auto& trips = out.trips;
    auto bare = bare_start(script);
    if (!bare) return out;
    const int fd = bare->fd();
    auto echoed = [&](char want) {
        char got = 0;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 1000) <= 0) return false;
            const ssize_t n = ::read(fd, &got, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return false;
            if (got == want) return true;
        }
    };
    if (!echoed('.')) return out;
    for (int i = 0; i < echoes; ++i) {
        const char byte = static_cast<char>('a' + i % 26);
        const auto start = Clock::now();
        if (::write(fd, &byte, 1) != 1) break;
        out.writes.push_back(ms_between(start, Clock::now()));
        if (!echoed(byte)) break;
        trips.push_back(ms_between(start, Clock::now()));
    }
    ::kill(static_cast<pid_t>(*bare->child.pid()), SIGKILL);
    bare->wait();
    return out;
}

void BM_RoadEcho(benchmark::State& state) {
    const std::string script = bench::shell_script("echo", "stty raw -echo\nprintf .\nexec cat");
    std::vector<double> live, bare, ratio, input, bare_write;
    for (auto _ : state) {
        for (int round = 0; round < rounds; ++round) {
            const auto [l, b] = paired(round, script, live_echo, bare_echo);
            if (l.trips.size() != echoes || b.trips.size() != echoes) {
                state.SkipWithError("the echoing program did not answer");
                return;
            }
            live.push_back(median(l.trips));
            bare.push_back(median(b.trips));
            ratio.push_back(live.back() / bare.back());
            input.push_back(median(l.writes));
            bare_write.push_back(median(b.writes));
        }
    }
    state.counters["echo_ms"] = median(live);
    state.counters["bare_echo_ms"] = median(bare);
    state.counters["vs_bare"] = median(ratio);
    // The input call against the bare write of the same byte.
    state.counters["input_ms"] = median(input);
    state.counters["bare_write_ms"] = median(bare_write);
}

void BM_RoadAscii(benchmark::State& s) {
    road(s, "ascii", bench::plain_pattern());
}
void BM_RoadDense(benchmark::State& s) {
    road(s, "dense", bench::dense_pattern());
}
void BM_RoadCjk(benchmark::State& s) {
    road(s, "cjk", cjk_pattern());
}
void BM_RoadTruecolourBg(benchmark::State& s) {
    road(s, "truecolour", truecolour_pattern());
}

}  // namespace

BENCHMARK(BM_RoadAscii)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoadDense)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoadCjk)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoadTruecolourBg)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoadFixedCosts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoadEcho)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
