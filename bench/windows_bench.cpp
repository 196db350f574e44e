// The tab strip's refresh of a full window: 8 tabs of 8 panes each (64 engine sessions), the
// pass that runs on every chrome and agent-activity change of any pane.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <QApplication>

#include <memory>

#include "app/commands/FindBar.h"
#include "app/commands/PaletteController.h"
#include "app/support/QtMainQueue.h"
#include "app/windows/TerminalWindow.h"
#include "app/windows/TerminalWindowHost.h"

namespace {

using namespace ombrix::app;

/// Panes without a pseudo-terminal: the sessions exist, no shell runs.
class BenchHost final : public TerminalWindowHost {
public:
    // The host's hooks do nothing or return fixed values, so what the loop below times is the
    // window's own work.
    void registerAgentTerminal(TerminalView&) override {}
    void resumeAgent(TerminalView&) override {}
    void remove(TerminalWindow&) override {}
    TerminalView::Options paneOptions() const override { return {}; }
    TitlebarDoubleClick titlebarDoubleClick() const override { return TitlebarDoubleClick::Zoom; }
    bool reduceMotion() const override { return false; }
    bool increaseContrast() const override { return false; }
    FindBarView* makeFindBar(QWidget* parent) override { return new FindBar(parent); }
    std::unique_ptr<CommandPalette> makePalette(CommandPalette::Execute execute) override {
        return std::make_unique<PaletteController>(nullptr, std::move(execute));
    }
    bool performAppCommand(NativeCommand, TerminalWindow*) override { return false; }
    bool terminationIdle() const override { return true; }
    TerminalWindow* moveTabToNewWindow(QSplitter*, TerminalWindow&,
                                       std::optional<QPointF>) override {
        // Null tells the caller that no second window came of the request.
        return nullptr;
    }
    std::optional<std::string> availableUpdateVersion() const override { return std::nullopt; }
    QWidget* makeUpdateReminder(const std::string&, QWidget*) override { return nullptr; }
};

// The benchmark library may call this function several times while it settles on an iteration
// count. The application, queue and binding are therefore static and made once, while the host and
// window are new for each call.
void refreshTabs(benchmark::State& state) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    // QApplication keeps a reference to `argc` and uses `argv` for its whole life, so both are
    // static like the application itself.
    static int argc = 1;
    static char name[] = "windows-bench";
    static char* argv[] = {name, nullptr};
    // Qt picks its platform plugin here, so the variable has to be set first. The 0 passed to
    // `setenv` leaves a value from the caller's environment in place.
    static QApplication application(argc, argv);
    // Declared before the binding that refers to it, so it is also destroyed after it.
    static QtMainQueue queue;
    static ombrix::dispatch::MainQueueBinding binding(queue);
    // The window holds on to this host, so the host is declared first and outlives it.
    BenchHost host;
    auto window = std::make_unique<TerminalWindow>(host, true, std::nullopt, std::nullopt,
                                                   std::nullopt, true, nullptr);
    window->resize(1000, 650);
    // The window starts with one tab of one pane, so tab 0 skips `newTab`. Seven splits then bring
    // each tab to 8 panes: 8 * 8 = 64.
    for (int tab = 0; tab < 8; ++tab) {
        if (tab > 0) window->newTab(std::nullopt, false);
        for (int pane = 1; pane < 8; ++pane) window->splitPane();
    }
    // Events queued by the setup run now rather than during the timed loop.
    QApplication::processEvents();
    for (auto _ : state) window->refreshTabs();
    // Counts the panes that really exist, so a result other than 64 shows that the setup changed.
    state.counters["panes"] = static_cast<double>(window->panes().size());
    for (TerminalPane* pane : window->panes()) pane->terminal().shutdown();
}
BENCHMARK(refreshTabs)->Unit(benchmark::kMicrosecond);

}  // namespace
