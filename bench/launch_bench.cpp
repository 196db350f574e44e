// How long the app takes to show a shell's drawn prompt, read from the X server's pixels on a
// private Xvfb, beside xterm running the same bash with the same prompt in the same run: the
// launch of the program, and a new tab and a new pane of a window in this process.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <QImage>
#include <QProcess>
#include <QScreen>
#include <QThread>

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "app/shell/OmbrixApplication.h"
#include "app/support/QtMainQueue.h"
#include "app/windows/TerminalWindow.h"

namespace {

using namespace ombrix::app;

/// A private X server for the run, and the application object on it.
class Display {
public:
    static Display& get() {
        static Display* display = new Display;
        return *display;
    }

    /// Pixels of the band [x, x + w) × [y, y + h) of the screen that differ from the band's
    /// first pixel (its background): drawn text.
    int drawn(int x, int y, int w, int h) const {
        const QImage band = QGuiApplication::primaryScreen()->grabWindow(0, x, y, w, h).toImage();
        if (band.isNull()) return 0;
        const QRgb background = band.pixel(band.width() - 1, band.height() - 1);
        int count = 0;
        for (int row = 0; row < band.height(); ++row)
            for (int column = 0; column < band.width(); ++column)
                count += band.pixel(column, row) != background;
        return count;
    }

    /// Seconds until `done()` holds, the loop running meanwhile; throws after 30 s.
    template <class Done>
    double until(const QElapsedTimer& clock, Done done) const {
        while (!done()) {
            if (clock.elapsed() > 30'000) throw std::runtime_error("no prompt within 30 s");
            QApplication::processEvents(QEventLoop::AllEvents, 2);
        }
        return static_cast<double>(clock.nsecsElapsed()) / 1e9;
    }

private:
    Display() {
        int report[2];
        if (::pipe(report) != 0) throw std::runtime_error("no pipe");
        const pid_t xvfb = ::fork();
        if (xvfb == 0) {
            ::dup2(report[1], 3);
            // As large as a new window, which is centred on it: its pane's first row lies where
            // xterm's does, at the top left.
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1000x650x24", "-nolisten",
                     "tcp", nullptr);
            ::_exit(127);
        }
        ::close(report[1]);
        std::string number;
        char c;
        while (::read(report[0], &c, 1) == 1 && c != '\n') number.push_back(c);
        ::close(report[0]);
        server = xvfb;
        const std::string name = ":" + number;
        ::setenv("DISPLAY", name.c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // No session bus: the program runs alone, as it does without one.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::setenv("SHELL", "/bin/bash", 1);
        std::atexit([] { ::kill(get().server, SIGTERM); });
        application = new QApplication(argc, argv);
        queue = new QtMainQueue;
        binding = new ombrix::dispatch::MainQueueBinding(*queue);
    }

    pid_t server = -1;
    int argc = 1;
    char name_[16] = "launch-bench";
    char* argv[2] = {name_, nullptr};
    QApplication* application = nullptr;
    QtMainQueue* queue = nullptr;
    ombrix::dispatch::MainQueueBinding* binding = nullptr;
};

/// The prompt's first characters are drawn in the band where its row begins, left of where the
/// cursor stands.
constexpr int promptPixels = 20;

/// Where the first four characters of a terminal's first row lie on the screen.
struct Band {
    int x, y, w, h;
};

/// The band of a pane whose left edge is at `left`: under the 28-point title row, inside the
/// grid's 8-point inset, four 9-point cells of the 14-point font.
Band paneBand(int left) {
    return {left + 8, 28 + 8, 36, 17};
}

/// Starts `program` and times it to the prompt drawn in `band`.
void launch(benchmark::State& state, const QString& program, const QStringList& arguments,
            Band band) {
    Display& display = Display::get();
    for (auto _ : state) {
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
        process.setProcessEnvironment(environment);
        QElapsedTimer clock;
        clock.start();
        process.start(program, arguments);
        auto drawn = [&] { return display.drawn(band.x, band.y, band.w, band.h); };
        state.SetIterationTime(display.until(clock, [&] { return drawn() > promptPixels; }));
        process.terminate();
        process.waitForFinished(10'000);
        // The next launch starts on an empty screen.
        display.until(clock, [&] { return drawn() == 0; });
    }
}

void xtermLaunch(benchmark::State& state) {
    launch(state, QStringLiteral("xterm"),
           {QStringLiteral("-geometry"), QStringLiteral("+0+0"), QStringLiteral("-e"),
            QStringLiteral("/bin/bash")},
           {2, 2, 24, 13});
}

void ombrixLaunch(benchmark::State& state) {
    launch(state, QStringLiteral(OMBRIX_BIN_DIR "/ombrix"), {}, paneBand(0));
}

/// Times a new tab or pane of a window in this process to its drawn prompt.
void inWindow(benchmark::State& state, bool pane) {
    Display& display = Display::get();
    TerminalView::Options options;
    options.resources = std::filesystem::path(OMBRIX_BIN_DIR) / ".." / "share" / "ombrix";
    OmbrixApplication app(QDBusConnection::sessionBus(), options);
    TerminalWindow& window = app.createTerminalWindow(std::nullopt, false, std::nullopt);
    window.move(0, 0);
    QElapsedTimer clock;
    clock.start();
    auto drawn = [&](int left) {
        const Band band = paneBand(left);
        return display.drawn(band.x, band.y, band.w, band.h);
    };
    display.until(clock, [&] { return drawn(0) > promptPixels; });
    for (auto _ : state) {
        // A second pane takes the window's right half; a tab covers the first one's prompt.
        const int x = pane ? 500 : 0;
        state.PauseTiming();
        if (pane) {
            while (window.panes().size() > 1) window.remove(window.panes().back()->terminal());
        } else {
            window.selectTab(0);
            while (window.tabs().size() > 1) window.remove(window.panes().back()->terminal());
        }
        display.until(clock, [&] { return pane ? drawn(x) == 0 : drawn(0) > promptPixels; });
        state.ResumeTiming();
        clock.restart();
        if (pane) {
            window.splitPane();
            state.SetIterationTime(display.until(clock, [&] { return drawn(x) > promptPixels; }));
        } else {
            window.newTab(std::nullopt, false);
            // The new tab shows an empty pane first, then its prompt.
            display.until(clock, [&] { return drawn(0) <= promptPixels; });
            state.SetIterationTime(display.until(clock, [&] { return drawn(0) > promptPixels; }));
        }
    }
    for (TerminalPane* p : window.panes()) p->terminal().shutdown();
}

void ombrixNewTab(benchmark::State& state) {
    inWindow(state, false);
}
void ombrixNewPane(benchmark::State& state) {
    inWindow(state, true);
}

BENCHMARK(xtermLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ombrixLaunch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ombrixNewTab)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(ombrixNewPane)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
