// How long the real `ombrix` program takes to show a shell's drawn prompt, read from the X
// server's pixels on a private desktop (Xvfb, openbox, a session bus, a fresh home): a launch,
// interleaved with xterm's launch of the same login bash in the same font in the same run; and a
// new tab and a new pane of the running program, each from the key press (XTEST Ctrl+Shift+T,
// Ctrl+Shift+D) to the new prompt's pixels. Medians of `samples` runs in milliseconds, as
// counters.
//
//   build/bench/launch_bench [--benchmark_filter=Launch]
//
// A prompt counts as shown when 90% of the pixels where it differs from the same place without
// it (a pane running cat, which prints nothing) have its colours.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/desktop_session.h"

namespace {

using namespace ombrix::bench;
using namespace std::chrono_literals;

constexpr int samples = 40;
constexpr double shownShare = 0.9;
const std::string ombrix = OMBRIX_BIN_DIR "/ombrix";

/// The environment that makes the app run `shell` in its first pane.
std::vector<std::string> withShell(const std::string& shell) {
    return {"SHELL=" + shell};
}

/// A shell that prints nothing (cat, whatever its options), written into the home.
std::string quietShell(const Desktop& desktop) {
    const std::filesystem::path path = desktop.home() / "quiet-shell";
    if (!std::filesystem::exists(path)) {
        std::ofstream(path) << "#!/bin/sh\nexec cat\n";
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    return path.string();
}

/// xterm in the app's font and size, running `shell` as a login shell, as the app starts it.
std::vector<std::string> xterm(const std::string& shell) {
    return {"xterm", "-fa", "DejaVu Sans Mono", "-fs", "14", "-geometry", "+0+0", "-e",
            shell,   "-l"};
}

/// Starts `program` with `shell`, waits until its window's pixels settle and returns them;
/// the program is stopped again.
Pixels settledWindow(Desktop& desktop, std::vector<std::string> argv,
                     const std::vector<std::string>& environment, Area& window) {
    const pid_t pid = desktop.start(argv, environment);
    std::optional<Area> area;
    if (!Desktop::waitFor([&] { return (area = desktop.windowOf(pid)).has_value(); }))
        throw std::runtime_error(argv[0] + " showed no window");
    window = *area;
    desktop.settle(window, 600ms);
    Pixels shot = desktop.pixels(window);
    desktop.stop(pid);
    return shot;
}

/// The prompt of a launch: where a program running bash differs from the same program running
/// cat, and what it looks like there.
struct Prompt {
    Area band;
    TextMark mark;
};

Prompt calibrate(Desktop& desktop, const std::vector<std::string>& withBash,
                 const std::vector<std::string>& withCat, const std::vector<std::string>& bashEnv,
                 const std::vector<std::string>& catEnv) {
    Area window, again;
    const Pixels drawn = settledWindow(desktop, withBash, bashEnv, window);
    const Pixels blank = settledWindow(desktop, withCat, catEnv, again);
    if (window.x != again.x || window.y != again.y)
        throw std::runtime_error("the window moved between launches");
    const std::optional<Area> changed = TextMark::changed(drawn, blank);
    if (!changed) throw std::runtime_error(withBash[0] + " drew no prompt");
    // The prompt's start only: at most two cells high and 200 pixels wide, left of what the
    // app shows at a row's right end for a while (the pane's size).
    Area band = *changed;
    band.height = std::min(band.height, 20);
    band.width = std::min(band.width, 200);
    auto crop = [&](const Pixels& from) {
        Pixels out{band, {}};
        for (int y = 0; y < band.height; ++y)
            for (int x = 0; x < band.width; ++x)
                out.values.push_back(from.at(band.x - from.area.x + x, band.y - from.area.y + y));
        return out;
    };
    return {band, TextMark::between(crop(drawn), crop(blank))};
}

/// Milliseconds from starting `argv` until `prompt` shows; the program is stopped again and
/// its prompt gone when this returns.
double timeLaunch(Desktop& desktop, const std::vector<std::string>& argv,
                  const std::vector<std::string>& environment, const Prompt& prompt) {
    const auto start = Clock::now();
    const pid_t pid = desktop.start(argv, environment);
    if (!Desktop::waitFor(
            [&] { return prompt.mark.shown(desktop.pixels(prompt.band)) >= shownShare; }))
        throw std::runtime_error(argv[0] + " showed no prompt within 20 s");
    const double ms = millisecondsBetween(start, Clock::now());
    desktop.stop(pid);
    Desktop::waitFor([&] { return prompt.mark.shown(desktop.pixels(prompt.band)) < 0.5; });
    return ms;
}

void report(benchmark::State& state, const char* name, std::vector<double> values) {
    state.counters[std::string(name) + "_median_ms"] = median(values);
    state.counters[std::string(name) + "_min_ms"] = values.front();
    state.counters[std::string(name) + "_max_ms"] = values.back();
}

/// Runs `body` once for the benchmark, a failure ending it with its sentence.
void once(benchmark::State& state, const std::function<void()>& body) {
    for (auto _ : state) {
        try {
            body();
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
        }
    }
}

/// Launches of the app and of xterm, taken in turn.
void Launch(benchmark::State& state) {
    once(state, [&] {
        Desktop desktop(1280, 800);
        const std::string quiet = quietShell(desktop);
        const Prompt ombrixPrompt =
            calibrate(desktop, {ombrix}, {ombrix}, withShell("/bin/bash"), withShell(quiet));
        const Prompt xtermPrompt = calibrate(desktop, xterm("/bin/bash"), xterm(quiet), {}, {});
        std::vector<double> app, peer, ratio;
        for (int i = 0; i < samples; ++i) {
            peer.push_back(timeLaunch(desktop, xterm("/bin/bash"), {}, xtermPrompt));
            app.push_back(timeLaunch(desktop, {ombrix}, withShell("/bin/bash"), ombrixPrompt));
            ratio.push_back(app.back() / peer.back());
        }
        report(state, "ombrix", app);
        report(state, "xterm", peer);
        state.counters["ratio_median"] = median(ratio);
    });
}

/// The running app: its window and the band of its first pane's first row.
struct RunningApp {
    explicit RunningApp(Desktop& desktop) : desktop(desktop) {
        prompt = calibrate(desktop, {ombrix}, {ombrix}, withShell("/bin/bash"),
                           withShell(quietShell(desktop)));
        pid = desktop.start({ombrix}, withShell("/bin/bash"));
        if (!Desktop::waitFor(
                [&] { return prompt.mark.shown(desktop.pixels(prompt.band)) >= shownShare; }))
            throw std::runtime_error("no prompt");
        window = *desktop.windowOf(pid);
        if (!Desktop::waitFor([&] { return desktop.active(pid); }))
            throw std::runtime_error("the window never took the focus");
        desktop.settle(window, 500ms);
    }
    ~RunningApp() { desktop.stop(pid); }

    Desktop& desktop;
    Prompt prompt;
    Area window;
    pid_t pid = 0;
};

/// Times `press` (a key chord) until a new prompt shows in `band`, from `blank` (what the band
/// shows before); `undo` brings the window back, and `ready` says when it is back.
std::vector<double> timeNewPrompt(Desktop& desktop, const Area& band,
                                  const std::vector<std::uint8_t>& press,
                                  const std::function<void()>& undo) {
    desktop.settle(band);
    const Pixels blank = desktop.pixels(band);
    desktop.chord(press);
    desktop.settle(band, 800ms);
    const TextMark mark = TextMark::between(desktop.pixels(band), blank);
    if (mark.marks.empty()) throw std::runtime_error("the key showed nothing new");
    std::vector<double> times;
    for (int i = 0; i < samples; ++i) {
        undo();
        if (!Desktop::waitFor([&] { return mark.shown(desktop.pixels(band)) < 0.5; }))
            throw std::runtime_error("the new prompt did not go");
        desktop.settle(band);
        const auto start = Clock::now();
        desktop.chord(press);
        if (!Desktop::waitFor([&] { return mark.shown(desktop.pixels(band)) >= shownShare; }))
            throw std::runtime_error("no new prompt within 20 s");
        times.push_back(millisecondsBetween(start, Clock::now()));
    }
    undo();
    return times;
}

void NewTab(benchmark::State& state) {
    once(state, [&] {
        Desktop desktop(1280, 800);
        RunningApp app(desktop);
        // The first tab's top row goes blank, so that the new tab's prompt is new there.
        desktop.type("clear;echo\n");
        Desktop::waitFor(
            [&] { return app.prompt.mark.shown(desktop.pixels(app.prompt.band)) < 0.5; });
        report(state, "new_tab",
               timeNewPrompt(desktop, app.prompt.band, {keys::leftCtrl, keys::leftShift, keys::t},
                             [&] { desktop.type("exit\n"); }));
    });
}

void NewPane(benchmark::State& state) {
    once(state, [&] {
        Desktop desktop(1280, 800);
        RunningApp app(desktop);
        // The new pane takes the window's right half; its prompt lies on the first pane's row,
        // at its left end (the pane's size, shown for a moment after the split, at the right).
        const Area band{app.window.x + app.window.width / 2, app.prompt.band.y, 200,
                        app.prompt.band.height};
        report(state, "new_pane",
               timeNewPrompt(desktop, band, {keys::leftCtrl, keys::leftShift, keys::d},
                             [&] { desktop.type("exit\n"); }));
    });
}

BENCHMARK(Launch)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(NewTab)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(NewPane)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
