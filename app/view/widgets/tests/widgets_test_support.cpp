/*
 * Starts a private X server and session bus, points the environment at them and creates the
 * application there, then offers event-loop waits, screenshots and a window with a live pane.
 * GuiSession::get() does the starting once, and PaneHost triggers it through its first base class.
 * The waits rest on runUntil(), which keeps delivering events while it checks a condition, so they
 * belong on the application's thread. Pictures come either from the X server through grab() or
 * from the CPU rasteriser, both as RGB32, and differingShare() compares them.
 */
#include "app/view/widgets/tests/widgets_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QLabel>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "app/rendering/GlyphFonts.h"
#include "app/rendering/GridRasterizer.h"
#include "app/support/QtMainQueue.h"

namespace ombrix::app::testing {

namespace {

/// Starts `argv` with the write end of a fresh pipe as descriptor 3 and reads one line from
/// it: the display number or bus address the program reports there once it serves.
std::pair<pid_t, std::string> spawnReporting(std::vector<std::string> argv) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    if (pid == 0) {
        ::dup2(report[1], 3);
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 1);
        ::dup2(null, 2);
        // execvp takes a null-terminated array of mutable pointers. These point into the child's
        // own copy of `argv`, which stays alive until the exec.
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(report[1]);
    // Read byte by byte up to the newline. The parent has closed its write end, so a child that
    // dies early ends the loop at end of file instead of blocking it, and the empty line then
    // raises the error below.
    std::string line;
    char c;
    while (::read(report[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    ::close(report[0]);
    if (line.empty()) throw std::runtime_error(argv[0] + " did not start");
    return {pid, line};
}

std::vector<pid_t> started;

void stopStarted() {
    // SIGTERM only asks for the exit; waitpid blocks until it has happened and reaps the process.
    for (const pid_t pid : started) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
    }
}

// QApplication keeps references to the argument count and array, so they have to live as long as
// it does and cannot be locals of the constructor.
int argc = 1;
char name[] = "view-widget-tests";
char* argv[] = {name, nullptr};

}  // namespace

// `binding` is built on `queue`, so it is declared after it and would be destroyed first.
struct GuiSession::Processes {
    std::filesystem::path runtime;
    std::unique_ptr<QtMainQueue> queue;
    std::unique_ptr<dispatch::MainQueueBinding> binding;
};

// When the constructor throws, the static stays uninitialised and the next call tries again.
GuiSession& GuiSession::get() {
    // Kept until the program exits: Qt allows one application object per process.
    static GuiSession* session = new GuiSession;
    return *session;
}

GuiSession::GuiSession() : processes(std::make_unique<Processes>()) {
    // Registered before the first process starts: if the bus fails to start and the constructor
    // throws, Xvfb is already in `started` and is still stopped at exit.
    std::atexit(stopStarted);
    // Wide enough for 224 columns of the pinned 14-point font (9 pixels each) and a window frame.
    const auto [xvfb, number] = spawnReporting({"Xvfb", "-displayfd", "3", "-screen", "0",
                                                "2560x1440x24", "-nolisten", "tcp", "-noreset"});
    started.push_back(xvfb);
    displayName = ":" + number;
    const auto [bus, address] = spawnReporting(
        {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"});
    started.push_back(bus);

    processes->runtime = std::filesystem::path(::getenv("HOME")) / "runtime";
    std::filesystem::create_directories(processes->runtime);
    // An XDG runtime directory has to be accessible to its owner alone.
    std::filesystem::permissions(processes->runtime, std::filesystem::perms::owner_all);
    ::setenv("DISPLAY", displayName.c_str(), 1);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", processes->runtime.c_str(), 1);
    ::setenv("QT_QPA_PLATFORM", "xcb", 1);
    ::setenv("QT_SCALE_FACTOR", "1", 1);
    ::unsetenv("QT_SCREEN_SCALE_FACTORS");

    // The panes' OpenGL widgets share one context group, as in the app.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The environment and the attribute above must be set by now, because Qt chooses its platform,
    // display and scaling while this object is constructed.
    application = std::make_unique<QApplication>(argc, argv);
    processes->queue = std::make_unique<QtMainQueue>();
    processes->binding = std::make_unique<dispatch::MainQueueBinding>(*processes->queue);
}

bool GuiSession::runUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    // The ticker only keeps the waiting loop from sleeping past the guard.
    QTimer ticker;
    ticker.start(10);
    const QDeadlineTimer guard(limit.count());
    // The condition is tested before the guard, so one that already holds returns true without
    // running any events, even with a limit of zero.
    while (!done()) {
        if (guard.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
    return true;
}

void GuiSession::runFor(std::chrono::milliseconds time) {
    const QDeadlineTimer until(time.count());
    // The guard is a second longer than the time asked for, so the condition ends the wait and not
    // the guard.
    runUntil([&] { return until.hasExpired(); }, time + std::chrono::seconds(1));
}

void GuiSession::runPosted() {
    // One thread's posted events are delivered in the order they were posted, and the main
    // queue posts its items as events: a marker posted now comes after all of them.
    bool delivered = false;
    QMetaObject::invokeMethod(
        application.get(), [&delivered] { delivered = true; }, Qt::QueuedConnection);
    runUntil([&] { return delivered; });
}

QImage GuiSession::settledGrab(const QWidget& widget, std::chrono::milliseconds limit) {
    return settled([&] { return grab(widget); }, limit);
}

QImage GuiSession::settled(const std::function<QImage()>& grab, std::chrono::milliseconds limit) {
    QImage last = grab();
    const QDeadlineTimer guard(limit.count());
    while (!guard.hasExpired()) {
        runFor(std::chrono::milliseconds(50));
        QImage next = grab();
        // Each take is compared with the one just before it, not with the first: takes A, B, B
        // return the third after about 100 ms.
        if (next == last) return next;
        last = std::move(next);
    }
    return last;
}

QImage GuiSession::grab(const QWidget& widget) {
    const QPoint origin = widget.mapToGlobal(QPoint(0, 0));
    // Window 0 is the root window, so the picture shows what is on the screen there, including
    // other windows that cover the widget.
    return QGuiApplication::primaryScreen()
        ->grabWindow(0, origin.x(), origin.y(), widget.width(), widget.height())
        .toImage()
        .convertToFormat(QImage::Format_RGB32);
}

TerminalView::Options paneOptions() {
    TerminalView::Options options;
    options.initial.shell = "/bin/bash";
    options.initial.fontName = "DejaVu Sans Mono";
    options.initial.fontSize = 14;
    options.resources = std::filesystem::path(OMBRIX_BUILD_DIR) / "share" / "ombrix";
    return options;
}

PaneHost::PaneHost(TerminalView::Options options, QSize size) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    pane = new TerminalView(std::move(options), this);
    statusLine = new QLabel(this);
    statusLine->setObjectName("pane-status");
    layout->addWidget(pane, 1);
    layout->addWidget(statusLine);
    // Set after the view has been constructed, so `published` holds statuses from that point on.
    pane->onPaneStatus = [this](const PaneStatus& status) {
        published.push_back(status);
        statusLine->setText(QString::fromStdString(status.display));
    };
    resize(size);
    move(0, 0);
}

// Qt deletes the pane in the QWidget destructor, when `published` is already gone. Shutting down
// here keeps the vector and the label valid for statuses published meanwhile.
PaneHost::~PaneHost() {
    // The pane shuts down before it goes, as its window would do it.
    pane->shutdown();
}

void PaneHost::showAndFocus() {
    show();
    activateWindow();
    pane->setFocus();
    // Keys sent through the X server before the window holds the focus would go nowhere.
    GuiSession::get().runUntil(
        [this] { return windowHandle() && windowHandle()->isExposed() && pane->hasFocus(); });
}

void PaneHost::type(const std::string& text) {
    pane->write([text](TerminalSession& session) { session.input(text, false); });
}

std::string PaneHost::screen() const {
    std::string text;
    if (!pane->snapshot()) return text;
    for (const std::string& line : pane->snapshot()->lines) {
        // A blank row has no last non-blank character and becomes a bare newline; "ab  " becomes
        // "ab\n". Since each row ends in a newline, a search text ending in one matches only at a
        // row's end.
        const auto end = line.find_last_not_of(' ');
        text += (end == std::string::npos ? std::string() : line.substr(0, end + 1)) + "\n";
    }
    return text;
}

bool PaneHost::waitForShell() {
    // The answer differs from the typed line, so only the shell's output matches.
    type("echo shell-$((20+22))-ready\r");
    return waitForScreen("shell-42-ready\n");
}

bool PaneHost::waitForScreen(const std::string& text, std::chrono::milliseconds limit) {
    return GuiSession::get().runUntil([&] { return screen().find(text) != std::string::npos; },
                                      limit);
}

QImage cpuRendering(TerminalView& view) {
    if (!view.snapshot()) return {};
    GridRasterizer rasterizer(GridRasterizer::Layer::All, true,
                              GlyphFonts::systemPreferredLanguages());
    const TerminalGeometry::FontLayout& font = view.fontLayout();
    GridRasterizer::Request request;
    // Borrowed from the view, so the view's snapshot must stay in place until render() returns.
    request.snapshot = &*view.snapshot();
    request.size = {double(view.width()), double(view.height())};
    request.scale = view.backingScale();
    request.fontName = font.name;
    request.fontSize = font.size;
    request.cjkFontName = view.preferences().cjkFont;
    request.cell = font.cell;
    request.composition = view.composition().text;
    request.appearance = view.renderAppearance();
    const GridRasterizer::Frame frame = rasterizer.render(request);
    // This image only wraps the frame's memory. The conversion below changes the format and so
    // makes a copy that outlives `frame`.
    const QImage image(frame.bitmap->data(), frame.bitmap->width(), frame.bitmap->height(),
                       frame.bitmap->stride(), QImage::Format_ARGB32_Premultiplied);
    return image.convertToFormat(QImage::Format_RGB32);
}

double differingShare(const QImage& a, const QImage& b, int tolerance) {
    // Two null images have equal sizes, so they are caught here too, before the division by the
    // pixel count.
    if (a.size() != b.size() || a.isNull()) return 1;
    std::int64_t differing = 0;
    for (int y = 0; y < a.height(); ++y) {
        // Rows are read as four-byte pixels, so both images must be in a 32-bit format, as grab()
        // and cpuRendering() return them.
        const auto* left = reinterpret_cast<const QRgb*>(a.constScanLine(y));
        const auto* right = reinterpret_cast<const QRgb*>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            // Blue, green and red in turn, without alpha. The break counts a pixel once however
            // many channels differ: 0x102030 against 0x112131 adds one at tolerance 0 and nothing
            // at tolerance 1.
            for (int shift : {0, 8, 16}) {
                if (std::abs(int((left[x] >> shift) & 0xFF) - int((right[x] >> shift) & 0xFF)) >
                    tolerance) {
                    ++differing;
                    break;
                }
            }
        }
    }
    return double(differing) / (double(a.width()) * a.height());
}

}  // namespace ombrix::app::testing
