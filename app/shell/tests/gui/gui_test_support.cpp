/*
 * Gives the GUI tests one shared desktop and reads back what happened on it. The first call of
 * Desktop::get() brings up the session and openbox, and waits until the manager really maps
 * windows; the later helpers rely on that. Input goes out through xdotool processes while the Qt
 * loop keeps turning in runUntil, so the app under test, living in this same process, can react to
 * it. Process checks read /proc directly, and AccessibilityDriver talks to a Python child over its
 * standard input and output, one JSON line each way.
 */
#include "app/shell/tests/gui/gui_test_support.h"

#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QProcess>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "app/windows/TerminalWindow.h"

namespace ombrix::app::testing {

std::set<pid_t> childrenOf(pid_t parent, const std::string& command) {
    std::set<pid_t> children;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Process folders are named by digits alone; entries such as "self" or "meminfo" are
        // skipped, which also keeps std::stoi below from failing on them.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold spaces or ")", so fields are
        // counted from the last ")". From "42 (a) b) S 7 1" the stream gets "S 7 1": state S,
        // parent 7. A process that ended since the listing yields an empty line and is skipped.
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        // The kernel cuts this name to 15 characters, so a longer `command` matches nothing.
        std::string comm;
        std::getline(std::ifstream(entry.path() / "comm"), comm);
        if (ppid == parent && comm == command) children.insert(std::stoi(name));
    }
    return children;
}

bool isRunning(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // The stat file goes away with the process, so a failed read means it has ended. A zombie
    // still has one, with the state letter Z two places after the last ")".
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && line.size() > close + 2 && line[close + 2] != 'Z';
}

bool sharesNear(const std::vector<TerminalPane*>& panes, double share, double tolerance) {
    const std::vector<double> shares = TerminalWindow::fractions(panes);
    // The sizes are compared first because all_of holds for an empty list. With a share of 0.5 and
    // a tolerance of 0.02, 0.49 passes and 0.45 does not.
    return shares.size() == panes.size() &&
           std::ranges::all_of(shares, [&](double s) { return std::abs(s - share) <= tolerance; });
}

Desktop& Desktop::get() {
    // Deliberately never deleted: tests hold references to it, and no destructor has to run in
    // some order at exit.
    static Desktop* desktop = new Desktop;
    return *desktop;
}

Desktop::Desktop() {
    // The session must exist first, since openbox inherits this process's environment.
    GuiSession::get();
    // No key or mouse bindings: every key and Alt+drag reaches the app.
    const std::filesystem::path config = std::filesystem::path(::getenv("HOME")) / "openbox.xml";
    // The stream is a temporary, closed at the end of this statement, so the configuration is
    // complete on disk before openbox reads it.
    std::ofstream(config) << "<?xml version=\"1.0\"?>\n"
                             "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                             "  <focus><focusNew>yes</focusNew></focus>\n"
                             "  <keyboard></keyboard><mouse></mouse>\n"
                             "</openbox_config>\n";
    // Static because QProcess kills its program when destroyed; openbox has to outlive this
    // constructor.
    static QProcess openbox;
    openbox.start(QStringLiteral("openbox"),
                  {QStringLiteral("--config-file"), QString::fromStdString(config.string())});
    if (!openbox.waitForStarted(10'000)) throw std::runtime_error("openbox did not start");
    // The window manager serves once it has taken the root window's selection.
    const QString screen = QStringLiteral("_NET_SUPPORTING_WM_CHECK");
    runUntil([&] {
        QProcess probe;
        probe.start(QStringLiteral("xprop"), {QStringLiteral("-root"), screen});
        probe.waitForFinished(5'000);
        return probe.readAllStandardOutput().contains("window id");
    });
    // A window mapped while it still starts may stay unmapped for good, its request lost: a
    // probe window is shown again until the manager has put it on the screen.
    QWidget probe;
    probe.resize(40, 40);
    // Each round gives the window two seconds to be exposed. Hiding it withdraws it, so that the
    // next show() sends a fresh map request instead of doing nothing.
    runUntil([&] {
        probe.show();
        if (runUntil([&] { return probe.windowHandle()->isExposed(); }, std::chrono::seconds(2)))
            return true;
        probe.hide();
        return false;
    });
}

namespace {

xcb_atom_t internAtom(xcb_connection_t* connection, const char* name) {
    // The 0 asks the server to create the atom if it does not exist yet. The reply is allocated by
    // xcb and freed here; a null one becomes XCB_ATOM_NONE.
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t atom = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return atom;
}

}  // namespace

void Desktop::syncWindowManager() {
    // Work already posted may still send X requests; running it first puts them ahead of the
    // question below, which goes over Qt's own connection for the same reason.
    runPosted();
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    ASSERT_NE(x11, nullptr) << "the desktop runs on X";
    xcb_connection_t* connection = x11->connection();
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(connection)).data->root;
    // A window of its own that is never mapped: a window manager answers the request for its
    // frame extents by setting them on it, in turn with all it was sent before.
    const xcb_window_t probe = xcb_generate_id(connection);
    xcb_create_window(connection, XCB_COPY_FROM_PARENT, probe, root, 0, 0, 1, 1, 0,
                      XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
    const xcb_atom_t extents = internAtom(connection, "_NET_FRAME_EXTENTS");
    xcb_client_message_event_t request{};
    request.response_type = XCB_CLIENT_MESSAGE;
    request.format = 32;
    request.window = probe;
    request.type = internAtom(connection, "_NET_REQUEST_FRAME_EXTENTS");
    // The window manager is the client that holds substructure redirection on the root window, so
    // an event sent there with this mask reaches it.
    xcb_send_event(connection, 0, root,
                   XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&request));
    xcb_flush(connection);
    const bool answered = runUntil([&] {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            connection, xcb_get_property(connection, 0, probe, extents, XCB_ATOM_ANY, 0, 4),
            nullptr);
        // A property that is not set yet comes back with type XCB_ATOM_NONE, so any other type is
        // the manager's answer; the values themselves do not matter.
        const bool set = reply && reply->type != XCB_ATOM_NONE;
        std::free(reply);
        return set;
    });
    xcb_destroy_window(connection, probe);
    xcb_flush(connection);
    EXPECT_TRUE(answered) << "the window manager never answered";
    runPosted();
}

std::string Desktop::xdotool(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    // Not waitForFinished, which would block the loop: the app could not handle the input, nor the
    // window changes that a command with --sync waits for. If xdotool cannot start, the state is
    // NotRunning too and the result is empty.
    runUntil([&] { return process.state() == QProcess::NotRunning; });
    return process.readAllStandardOutput().trimmed().toStdString();
}

QMessageBox* Desktop::visibleMessageBox() {
    QMessageBox* found = nullptr;
    runUntil([&] {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible())
                found = box;
        return found != nullptr;
    });
    return found;
}

int Desktop::visibleAppWindows(qint64 pid) {
    const std::string ids =
        xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--pid"),
                 QString::number(pid), QStringLiteral("--name"), QStringLiteral("Ombrix")});
    // The ids come one a line with the last line feed trimmed, so "11\n22" has one line feed and
    // counts as 2. Empty output needs its own case, or it would count as 1.
    return ids.empty() ? 0 : 1 + static_cast<int>(std::count(ids.begin(), ids.end(), '\n'));
}

void Desktop::click(const QWidget& widget, int button) {
    // Relative to the top-level's own X window, so that a move of the frame that Qt has not
    // heard of yet does not matter.
    const QWidget* top = widget.window();
    // A 100 by 20 button at (10, 30) in its window has its centre at (49, 9), which maps to (59,
    // 39).
    const QPoint centre = widget.mapTo(top, widget.rect().center());
    xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), QString::number(top->winId()),
             QString::number(centre.x()), QString::number(centre.y()), QStringLiteral("click"),
             QString::number(button)});
}

std::string Desktop::screen(const TerminalView& view) {
    std::string text;
    if (!view.snapshot()) return text;
    // Ending each row with a line feed lets a test look for "\nmenu-42" and match output at the
    // start of a row, not the typed command that contains the word further along. The topmost row
    // has no line feed before it, so such a search does not find it there.
    for (const std::string& line : view.snapshot()->lines) text += line + "\n";
    return text;
}

std::string Desktop::save(const QImage& image, const std::string& name) {
    const std::filesystem::path folder = std::filesystem::path(OMBRIX_BUILD_DIR) / "screenshots";
    std::filesystem::create_directories(folder);
    const std::string path = (folder / (name + ".png")).string();
    image.save(QString::fromStdString(path));
    return path;
}

QProcessEnvironment Desktop::environment() const {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("SHELL"), QStringLiteral("/bin/bash"));
    return environment;
}

QProcessEnvironment Desktop::environmentIn(const std::filesystem::path& home) const {
    QProcessEnvironment environment = this->environment();
    environment.insert(QStringLiteral("HOME"), QString::fromStdString(home.string()));
    // HOME alone would not be enough: XDG variables inherited from the system environment take
    // precedence over the defaults below it. For a home of /tmp/h, XDG_DATA_HOME becomes
    // /tmp/h/.local/share.
    for (const auto& [variable, folder] :
         {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
          std::pair{"XDG_CACHE_HOME", ".cache"}, std::pair{"XDG_STATE_HOME", ".local/state"}}) {
        std::filesystem::create_directories(home / folder);
        environment.insert(QString::fromLatin1(variable),
                           QString::fromStdString((home / folder).string()));
    }
    return environment;
}

AccessibilityDriver::AccessibilityDriver(Desktop& desktop, const QProcessEnvironment& environment,
                                         const std::function<void(QProcess&)>& prepare,
                                         const std::string& program)
    : desktop_(desktop) {
    process_.setProcessEnvironment(environment);
    // Runs after the environment is set and before the start, so it can still change either. The
    // start is not awaited; a program that fails to run shows up as an error from ask().
    if (prepare) prepare(process_);
    process_.start(QStringLiteral("/usr/bin/python3"), {QString::fromStdString(program)});
}

AccessibilityDriver::~AccessibilityDriver() {
    // End of input is what lets a program that reads requests line by line finish by itself. After
    // five seconds it is killed, and the last wait collects it before the QProcess member is
    // destroyed.
    process_.closeWriteChannel();
    if (!process_.waitForFinished(5'000)) process_.kill();
    process_.waitForFinished(5'000);
}

nlohmann::json AccessibilityDriver::ask(const nlohmann::json& request) {
    // dump() without indentation escapes line feeds inside strings, so a request always takes
    // exactly one line.
    process_.write(QByteArray::fromStdString(request.dump() + "\n"));
    // The driver asks the app over the bus; this loop keeps running meanwhile.
    if (!desktop_.runUntil([&] { return process_.canReadLine(); }, std::chrono::seconds(90)))
        return {{"error", "no answer: " + process_.readAllStandardError().toStdString()}};
    // With exceptions off, a line that is not JSON gives a discarded value instead of throwing.
    return nlohmann::json::parse(process_.readLine().toStdString(), nullptr, false);
}

}  // namespace ombrix::app::testing
