// The command palette's search through the linked engine on every prefix of the command titles
// and on a 512-byte query, and one find-bar keystroke without a match over 20,000 lines of 100
// characters. Both run on the main thread once per keystroke, so each has a frame to spend.
#include <benchmark/benchmark.h>

#include <QApplication>
#include <QLabel>
#include <QLineEdit>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/commands/CommandProvider.h"
#include "app/commands/FindBar.h"
#include "app/windows/WindowFind.h"

namespace {

using namespace ombrix::app;

// Qt keeps references to argc and argv for the application's lifetime, so all three are static.
// The application is created on the first call and never deleted. The offscreen platform is only a
// default: a QT_QPA_PLATFORM already set wins.
QApplication& application() {
    static int argc = 1;
    static char name[] = "commands-bench";
    static char* argv[] = {name, nullptr};
    if (!std::getenv("QT_QPA_PLATFORM")) ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

/// Reports the 99th percentile of `samples` in microseconds.
void reportP99(benchmark::State& state, std::vector<double>& samples) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    // The index rounds down: 1,000 sorted samples give 990, and 100 give 99, which is the maximum
    // itself. An empty list has returned above, so size() - 1 cannot wrap.
    const auto at = std::min(samples.size() - 1, samples.size() * 99 / 100);
    state.counters["p99_us"] = samples[at];
    state.counters["max_us"] = samples.back();
}

void CommandProviderSearch(benchmark::State& state) {
    std::vector<std::string> queries;
    for (NativeCommand c : allNativeCommands()) {
        const std::string_view name = title(c);
        // Prefixes of whole characters: "…" takes three bytes.
        for (std::size_t n = 1; n <= name.size(); ++n) {
            // A cut at n is skipped when byte n continues a character. For a three-byte character
            // starting at offset 5, n = 6 and n = 7 are skipped while 5 and 8 are kept. The size
            // check comes first because n reaches name.size().
            if (n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) continue;
            queries.emplace_back(name.substr(0, n));
        }
    }
    queries.emplace_back(512, 'q');
    CommandProvider provider;
    std::vector<double> samples;
    std::size_t next = 0;
    // Each search is timed by hand because the percentile needs single samples, not the
    // benchmark's average. The queries are taken in turn and start over after the last one.
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        auto entries = provider.search(queries[next]);
        const auto end = std::chrono::steady_clock::now();
        benchmark::DoNotOptimize(entries);
        if (provider.warning()) state.SkipWithError("the engine's ranking failed");
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
        next = (next + 1) % queries.size();
    }
    state.counters["queries"] = static_cast<double>(queries.size());
    reportP99(state, samples);
}
BENCHMARK(CommandProviderSearch);

void FindKeystrokeWithoutMatch(benchmark::State& state) {
    (void)application();
    // The scrollback limit equals the 20,000 lines fed below, in 4 chunks of 5,000.
    auto session =
        TerminalSession::create({.cols = 100, .rows = 24, .headless = true, .scrollback = 20'000});
    const std::string line = std::string(100, 'x') + "\r\n";
    std::string chunk;
    for (int i = 0; i < 5'000; ++i) chunk += line;
    for (int i = 0; i < 4; ++i) (void)session->call("feed", {{"text", chunk}});

    QWidget window;
    // The window owns the bar and the pane as their Qt parent. `find` is declared after the
    // window, so it is destroyed first and its reference to the bar stays valid until then.
    auto* bar = new FindBar(&window);
    auto* pane = new QWidget(&window);
    WindowFind find(
        *bar, {
                  .selectedTerminals = [&] { return std::vector<QWidget*>{pane}; },
                  .allTerminals = [&] { return std::vector<QWidget*>{pane}; },
                  .find =
                      [&](QWidget*, ombrix::app_json::Value members, WindowFind::Completion done) {
                          // `done` runs before this callback returns, with the reply or the
                          // error's text, so the engine's work happens inside the call that asked
                          // for it.
                          try {
                              done(session->call("find", std::move(members)));
                          } catch (const OmbrixError& e) {
                              done(std::unexpected(std::string(e.what())));
                          }
                      },
                  .poll = [](QWidget*) {},
                  .placeBar = [](bool) {},
              });
    find.showFind(pane);
    std::vector<double> samples;
    bool longer = true;
    for (auto _ : state) {
        // A keystroke: the query grows or shrinks by one character and searches again.
        bar->field()->setText(longer ? QStringLiteral("needle!") : QStringLiteral("needle"));
        longer = !longer;
        // The text is set before this clock starts, so the samples hold runSearch alone, while the
        // benchmark's own time per iteration includes setText.
        const auto start = std::chrono::steady_clock::now();
        find.runSearch("latest");
        const auto end = std::chrono::steady_clock::now();
        samples.push_back(std::chrono::duration<double, std::micro>(end - start).count());
    }
    // The lines hold only 'x', so "Not found" is the expected answer to both queries. The check
    // reads what the last iteration left in the bar.
    if (bar->status()->text() != QStringLiteral("Not found"))
        state.SkipWithError("the search did not run to the end");
    reportP99(state, samples);
}
BENCHMARK(FindKeystrokeWithoutMatch)->Unit(benchmark::kMillisecond);

}  // namespace
