// Throughput of the parser and terminal on typical output streams, fed as the model feeds them
// (1024-byte slices, pending fills materialized after each). Every stream also runs through
// libvterm's screen layer in the same program; the "vs_libvterm" counter is our rate divided by
// its rate on the same bytes.

#include <benchmark/benchmark.h>

#include <chrono>
#include <random>
#include <string>

extern "C" {
#include <vterm.h>
}

#include "engine/vt/terminal.h"

namespace {

using ombrix::terminal::EventSink;
using ombrix::terminal::Terminal;

constexpr int cols = 120;
constexpr int rows = 40;
// A lower bound: the generators test the size only between whole lines or frames, so a stream runs
// slightly over 4 MiB and does not end inside a sequence.
constexpr std::size_t stream_bytes = 4 << 20;
constexpr std::size_t slice = 1024;

std::string ascii_lines() {
    // The fixed seed gives the same bytes on each run, which keeps results comparable; each
    // generator has a seed of its own.
    std::mt19937 rng(1);
    std::string out;
    while (out.size() < stream_bytes) {
        // 20 to 119 characters, below the 120 columns, so no line wraps.
        const int n = 20 + static_cast<int>(rng() % 100);
        for (int i = 0; i < n; ++i) out += static_cast<char>(' ' + rng() % 95);
        out += "\r\n";
    }
    return out;
}

std::string dense_cells() {
    std::mt19937 rng(2);
    static const char* attrs[] = {"1", "3", "4", "7", "22", "23", "24", "27"};
    std::string out;
    while (out.size() < stream_bytes) {
        // 119 cells leave the last column free, so the line break comes before any wrap.
        for (int c = 0; c < cols - 1; ++c) {
            out += "\x1b[38;5;" + std::to_string(rng() % 256) + ";48;5;" +
                   std::to_string(rng() % 256) + ";" + attrs[rng() % 8] + "m";
            out += static_cast<char>('!' + rng() % 94);
        }
        out += "\x1b[0m\r\n";
    }
    return out;
}

std::string truecolour() {
    std::mt19937 rng(3);
    std::string out;
    while (out.size() < stream_bytes) {
        int col = 0;
        // The last run starts at column 107 at the latest and adds at most 8 letters and a space,
        // so a line ends by column 116 without wrapping.
        while (col < cols - 12) {
            out += "\x1b[38;2;" + std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) +
                   ";" + std::to_string(rng() % 256) + "m";
            const int n = 3 + static_cast<int>(rng() % 6);
            for (int i = 0; i < n; ++i) out += static_cast<char>('a' + rng() % 26);
            out += ' ';
            col += n + 1;
        }
        out += "\x1b[0m\r\n";
    }
    return out;
}

// A direct foreground and background on every cell, each cell its own colours.
std::string truecolour_bg() {
    std::mt19937 rng(8);
    std::string out;
    auto rgb = [&] {
        return std::to_string(rng() % 256) + ";" + std::to_string(rng() % 256) + ";" +
               std::to_string(rng() % 256);
    };
    while (out.size() < stream_bytes) {
        for (int c = 0; c < cols - 1; ++c) {
            out += "\x1b[38;2;" + rgb() + ";48;2;" + rgb() + "m";
            out += static_cast<char>('a' + rng() % 26);
        }
        out += "\x1b[0m\r\n";
    }
    return out;
}

std::string cjk_combining() {
    std::mt19937 rng(4);
    static const char* pieces[] = {"\xe4\xb8\xad",
                                   "\xe6\x96\x87",
                                   "\xe3\x81\x82",
                                   "\xea\xb0\x80",
                                   "e\xcc\x81",
                                   "a\xcc\x88",
                                   " ",
                                   "\xc3\xa9",
                                   "\xe5\xad\x97",
                                   "n\xcc\x83"};
    std::string out;
    while (out.size() < stream_bytes) {
        int width = 0;
        while (width < cols - 4) {
            const int k = static_cast<int>(rng() % 10);
            out += pieces[k];
            // Pieces 0 to 3 and 8 are wide characters and take two columns; the others, combining
            // pairs included, take one. This test goes by index, so it must change along with the
            // order of `pieces`.
            width += k < 4 || k == 8 ? 2 : 1;
        }
        out += "\r\n";
    }
    return out;
}

std::string cursor_motion() {
    std::mt19937 rng(5);
    std::string out;
    while (out.size() < stream_bytes) {
        // Positions count from 1, hence the added 1: rows 1 to 40, columns 1 to 120. Writing near
        // the right edge may wrap, and the relative moves below may stop at a screen edge.
        out += "\x1b[" + std::to_string(1 + rng() % rows) + ";" + std::to_string(1 + rng() % cols) +
               "H";
        out += "status";
        out += "\x1b[2A\x1b[5C\x1b[K";
        out += "\x1b[" + std::to_string(1 + rng() % 8) + "B\x1b[3D" + "x";
    }
    return out;
}

std::string scroll_region() {
    std::mt19937 rng(6);
    // Limits scrolling to rows 5 to 35. It is sent once, at the head of the stream, and holds for
    // the rest of it.
    std::string out = "\x1b[5;35r";
    while (out.size() < stream_bytes) {
        // A line feed on the region's bottom row scrolls the region by one line. The cursor stays
        // in column 1 of the emptied row for the text that follows.
        out += "\x1b[35;1H\n";
        const int n = 20 + static_cast<int>(rng() % 80);
        for (int i = 0; i < n; ++i) out += static_cast<char>('a' + rng() % 26);
        // About one line in eight also inserts two lines at row 10 and deletes one at row 20, both
        // inside the region.
        if (rng() % 8 == 0) out += "\x1b[10;1H\x1b[2L\x1b[20;1H\x1b[M";
    }
    return out;
}

std::string sync_frames() {
    std::mt19937 rng(7);
    std::string out;
    while (out.size() < stream_bytes) {
        // Mode 2026 brackets the frame as one synchronized update. Rows get 40 to 109 characters,
        // and the erase after each removes what a longer row of the previous frame left behind.
        out += "\x1b[?2026h\x1b[H";
        for (int r = 0; r < rows; ++r) {
            out += "\x1b[" + std::to_string(r + 1) + ";1H\x1b[3" + std::to_string(rng() % 8) + "m";
            const int n = 40 + static_cast<int>(rng() % 70);
            for (int i = 0; i < n; ++i) out += static_cast<char>(' ' + rng() % 95);
            out += "\x1b[K";
        }
        out += "\x1b[0m\x1b[?2026l";
    }
    return out;
}

void feed_ours(Terminal& t, const std::string& s, EventSink& events) {
    for (std::size_t i = 0; i < s.size(); i += slice) {
        // Emptied before each slice, so events do not pile up over a stream of several thousand
        // slices.
        events.clear();
        // Slices are cut by byte count, so sequences and UTF-8 characters can straddle two calls
        // and the terminal has to carry its state across them. `substr` shortens the last slice by
        // itself.
        t.feed(std::string_view(s).substr(i, slice), 0, events);
    }
}

void feed_vterm(VTerm* vt, const std::string& s) {
    for (std::size_t i = 0; i < s.size(); i += slice)
        vterm_input_write(vt, s.data() + i, std::min(slice, s.size() - i));
}

VTerm* make_vterm() {
    // Rows come first here, while `Terminal::create` takes columns first.
    VTerm* vt = vterm_new(rows, cols);
    vterm_set_utf8(vt, 1);
    // Obtaining the screen is what attaches libvterm's screen layer; without it only its parser
    // and state would be measured. The screen belongs to `vt` and goes with `vterm_free`.
    VTermScreen* screen = vterm_obtain_screen(vt);
    vterm_screen_reset(screen, 1);
    return vt;
}

// libvterm's bytes per second on a stream, measured right after our own run so that both see
// the same machine load.
double vterm_rate(const std::string& s) {
    VTerm* vt = make_vterm();
    feed_vterm(vt, s);  // warm up
    const auto start = std::chrono::steady_clock::now();
    std::size_t bytes = 0;
    double elapsed = 0;
    // Runs whole streams until 0.3 s have passed, at least one, so bytes and time cover the same
    // work. With 0.04 s a stream it stops after the eighth, at 0.32 s.
    do {
        feed_vterm(vt, s);
        bytes += s.size();
        elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } while (elapsed < 0.3);
    vterm_free(vt);
    return static_cast<double>(bytes) / elapsed;
}

void run_ours(benchmark::State& state, const std::string& s) {
    // Made outside the timed loop and kept for all iterations, so each pass starts from the screen
    // and modes the last one left. `run_vterm` treats its terminal the same way.
    auto t = Terminal::create(cols, rows, 10000);
    EventSink events;
    // A clock of our own, because the ratio below needs the elapsed time inside this function.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) feed_ours(*t, s, events);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double bytes = static_cast<double>(state.iterations()) * static_cast<double>(s.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // Our bytes per second over libvterm's on the same stream.
    state.counters["vs_libvterm"] = bytes / elapsed / vterm_rate(s);
}

void run_vterm(benchmark::State& state, const std::string& s) {
    VTerm* vt = make_vterm();
    for (auto _ : state) feed_vterm(vt, s);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
    vterm_free(vt);
}

// `name` is both the generator to call and the suffix of the benchmarks. The static string is
// built on first use, before the timed loop starts, and both benchmarks then read the same bytes.
// A stream whose benchmarks are filtered out is never generated.
#define STREAM(name)                                            \
    const std::string& name##_stream() {                        \
        static const std::string s = name();                    \
        return s;                                               \
    }                                                           \
    void BM_Ombrix_##name(benchmark::State& state) {            \
        run_ours(state, name##_stream());                       \
    }                                                           \
    void BM_Libvterm_##name(benchmark::State& state) {          \
        run_vterm(state, name##_stream());                      \
    }                                                           \
    BENCHMARK(BM_Ombrix_##name)->Unit(benchmark::kMillisecond); \
    BENCHMARK(BM_Libvterm_##name)->Unit(benchmark::kMillisecond);

STREAM(ascii_lines)
STREAM(dense_cells)
STREAM(truecolour)
STREAM(truecolour_bg)
STREAM(cjk_combining)
STREAM(cursor_motion)
STREAM(scroll_region)
STREAM(sync_frames)

}  // namespace
