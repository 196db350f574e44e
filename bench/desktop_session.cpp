/*
 * Builds a private X desktop out of child processes and drives it over one xcb connection. The
 * constructor starts the X server, then the session bus, then the window manager, and each start
 * adds to the environment that later children receive. Programs are then started and found through
 * the window manager's root properties; keys go in as fake input, and screen pixels come back for
 * comparison with a TextMark. Most waiting goes through waitFor, which polls against a deadline.
 * Services and programs are kept in separate lists, because the programs must end before the
 * server they draw on.
 */
#include "bench/desktop_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <xcb/xcbext.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace ombrix::bench {

namespace {

using namespace std::chrono_literals;

/// Starts `argv` with `environment`, descriptor 3 the write end of a pipe, stdout and stderr
/// into `log`; returns its pid and the first line it writes to descriptor 3 (nothing is read
/// when `report` is false).
std::pair<pid_t, std::string> spawn(const std::vector<std::string>& argv,
                                    const std::vector<std::string>& environment,
                                    const std::filesystem::path& directory,
                                    const std::filesystem::path& log, bool report) {
    int pipe[2];
    // Both ends close on exec, so the started program does not inherit them. The copy that dup2
    // puts on descriptor 3 does not take over that flag and stays open for the report.
    if (::pipe2(pipe, O_CLOEXEC) != 0) throw std::runtime_error("cannot make a pipe");
    // exec takes mutable char pointers, so the strings are copied and the pointers refer to these
    // copies, which must not change afterwards. Everything is built before the fork, leaving the
    // child only to use it.
    std::vector<std::string> args = argv;
    std::vector<std::string> env = environment;
    std::vector<char*> argp, envp;
    for (std::string& a : args) argp.push_back(a.data());
    argp.push_back(nullptr);
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("cannot fork");
    // The child leads its own process group, so a Ctrl+C in the benchmark's terminal is not
    // delivered to it. It leaves with _exit when a step fails, which skips the parent's exit
    // handlers and buffered output.
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(pipe[1], 3);
        // O_APPEND keeps the output of earlier runs when a program of the same name is started
        // again.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        if (::chdir(directory.c_str()) != 0) ::_exit(126);
        // Replaced before execvp, which therefore looks the program up on the PATH of the new
        // environment, not on the benchmark's own.
        environ = envp.data();
        ::execvp(argp[0], argp.data());
        ::_exit(127);
    }
    ::close(pipe[1]);
    // The parent has closed its write end above; otherwise a child that dies without reporting
    // would leave this read waiting forever instead of giving end of file and an empty line.
    std::string line;
    if (report) {
        char c;
        while (::read(pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
    }
    ::close(pipe[0]);
    if (report && line.empty()) throw std::runtime_error(argv[0] + " did not start");
    return {pid, line};
}

// Creates the atom when the server does not know it yet, so asking before the window manager is up
// still gives a usable value. A failed request gives XCB_ATOM_NONE.
xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(reply);
    return value;
}

// Reads at most 4096 values of 32 bits. A missing property has format 0 and one of another type
// comes without its value, so both give an empty list, as a failed request does.
std::vector<std::uint32_t> cardinals(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                                     xcb_atom_t type) {
    xcb_get_property_reply_t* reply =
        xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 4096), nullptr);
    std::vector<std::uint32_t> out;
    if (reply && reply->format == 32) {
        const auto* values = static_cast<const std::uint32_t*>(xcb_get_property_value(reply));
        out.assign(values, values + xcb_get_property_value_length(reply) / 4);
    }
    std::free(reply);
    return out;
}

// Letters in a keyboard row have consecutive evdev codes: 'd' is at offset 2 of the second row, so
// 30 + 2 = 32, the same as keys::d. strchr also finds the terminating zero, hence the test of `c`.
// Characters without an entry throw.
std::uint8_t keyOf(char c) {
    static const char* const rows[] = {"qwertyuiop", "asdfghjkl", "zxcvbnm"};
    static const std::uint8_t firsts[] = {16, 30, 44};
    for (int r = 0; r < 3; ++r)
        if (const char* at = std::strchr(rows[r], c); at && c)
            return static_cast<std::uint8_t>(firsts[r] + (at - rows[r]));
    if (c >= '1' && c <= '9') return static_cast<std::uint8_t>(2 + (c - '1'));
    switch (c) {
    case '0': return 11;
    case '-': return 12;
    case ';': return 39;
    case ' ': return 57;
    case '\n': return keys::returnKey;
    default: throw std::invalid_argument(std::string("no key for '") + c + "'");
    }
}

}  // namespace

// The top byte is masked out because a 24-bit depth gives it no meaning. Marks are indexes into
// `values`, so `drawn` is moved into the result only after the loop has read it.
TextMark TextMark::between(Pixels drawn, const Pixels& blank) {
    TextMark mark;
    for (std::size_t i = 0; i < drawn.values.size() && i < blank.values.size(); ++i)
        if ((drawn.values[i] & 0xffffff) != (blank.values[i] & 0xffffff)) mark.marks.push_back(i);
    mark.drawn = std::move(drawn);
    return mark;
}

// The bounds start inverted, so a right edge still at -1 means no pixel differed. Differences at
// (3, 2) and (7, 5) in an area placed at (100, 50) give {103, 52, 5, 4}, in root coordinates. `b`
// must be at least as large as `a`, since at() does not check.
std::optional<Area> TextMark::changed(const Pixels& a, const Pixels& b) {
    int left = a.area.width, top = a.area.height, right = -1, bottom = -1;
    for (int y = 0; y < a.area.height; ++y)
        for (int x = 0; x < a.area.width; ++x)
            if (a.at(x, y) != b.at(x, y)) {
                left = std::min(left, x);
                right = std::max(right, x);
                top = std::min(top, y);
                bottom = std::max(bottom, y);
            }
    if (right < 0) return std::nullopt;
    return Area{a.area.x + left, a.area.y + top, right - left + 1, bottom - top + 1};
}

// With 200 marks of which 150 have the drawn colour, the result is 0.75. No marks or a different
// size gives 0, so an empty mark or a failed capture never passes for visible text.
double TextMark::shown(const Pixels& now) const {
    if (marks.empty() || now.values.size() != drawn.values.size()) return 0;
    std::size_t same = 0;
    for (const std::size_t i : marks)
        same += (now.values[i] & 0xffffff) == (drawn.values[i] & 0xffffff);
    return static_cast<double>(same) / static_cast<double>(marks.size());
}

// mkdtemp writes the chosen name into `pattern`, which must therefore be a writable array.
Desktop::Desktop(int width, int height) {
    char pattern[] = "/tmp/ombrix-bench-XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a home folder");
    home_ = pattern;
    for (const char* sub : {".config", ".local/share", ".cache", "runtime"})
        std::filesystem::create_directories(home_ / sub);
    std::filesystem::permissions(home_ / "runtime", std::filesystem::perms::owner_all);

    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    // Xvfb picks a free display itself and reports its number on descriptor 3 once it is ready:
    // "7" becomes ":7". -noreset keeps the server's state when its last client leaves.
    auto [xvfb, number] =
        spawn({"Xvfb", "-displayfd", "3", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
              environment({}), home_, home_ / "xvfb.log", true);
    services_.push_back(xvfb);
    display_ = ":" + number;
    // --nofork keeps the daemon in the process that was started, so the pid stored here is the one
    // to signal later.
    auto [bus, address] =
        spawn({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
              environment({}), home_, home_ / "dbus.log", true);
    services_.push_back(bus);
    bus_ = address;

    connection_ = xcb_connect(display_.c_str(), nullptr);
    if (xcb_connection_has_error(connection_)) throw std::runtime_error("cannot reach Xvfb");
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;

    // No key or mouse bindings: every key reaches the programs.
    std::ofstream(home_ / "openbox.xml") << "<?xml version=\"1.0\"?>\n"
                                            "<openbox_config xmlns=\"http://openbox.org/3.4/rc\">\n"
                                            "  <focus><focusNew>yes</focusNew></focus>\n"
                                            "  <keyboard></keyboard><mouse></mouse>\n"
                                            "</openbox_config>\n";
    services_.push_back(spawn({"openbox", "--config-file", (home_ / "openbox.xml").string()},
                              environment({}), home_, home_ / "openbox.log", false)
                            .first);
    // A window manager following the EWMH convention sets this property on the root window, so its
    // appearance shows that openbox has taken over.
    const xcb_atom_t check = atom(connection_, "_NET_SUPPORTING_WM_CHECK");
    if (!waitFor([&] { return !cardinals(connection_, root_, check, XCB_ATOM_WINDOW).empty(); }))
        throw std::runtime_error("openbox did not start");
}

Desktop::~Desktop() {
    for (const pid_t pid : programs_) stop(pid);
    if (connection_) xcb_disconnect(connection_);
    // Reverse order of starting: openbox, then the bus, then Xvfb, so the server outlives its
    // clients. Each gets 5 seconds before SIGKILL.
    for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
        ::kill(*it, SIGTERM);
        if (!waitFor([&] { return ::waitpid(*it, nullptr, WNOHANG) != 0; }, 5s)) {
            ::kill(*it, SIGKILL);
            ::waitpid(*it, nullptr, 0);
        }
    }
    // The error_code overload reports a failed removal instead of throwing, which would end the
    // process from a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
}

std::vector<std::string> Desktop::environment(const std::vector<std::string>& extra) const {
    const char* path = std::getenv("PATH");
    std::vector<std::string> env = {
        "HOME=" + home_.string(),
        "XDG_CONFIG_HOME=" + (home_ / ".config").string(),
        "XDG_DATA_HOME=" + (home_ / ".local/share").string(),
        "XDG_CACHE_HOME=" + (home_ / ".cache").string(),
        "XDG_RUNTIME_DIR=" + (home_ / "runtime").string(),
        "PATH=" + std::string(path ? path : "/usr/bin:/bin"),
        "SHELL=/bin/bash",
        "LANG=C.UTF-8",
        "USER=bench",
    };
    // The app's own switches (OMBRIX_FORCE_METAL_UNAVAILABLE=1 measures the CPU path).
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).starts_with("OMBRIX_")) env.emplace_back(*e);
    // Both are empty while the constructor starts the first services: Xvfb gets neither, the bus
    // gets only DISPLAY.
    if (!display_.empty()) env.push_back("DISPLAY=" + display_);
    if (!bus_.empty()) env.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_);
    for (const std::string& entry : extra) {
        // The name keeps its '=', so "HOME=/x" replaces "HOME=" but leaves a variable such as
        // "HOMEPAGE=" alone. Of two entries with the same name the later one stays.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        std::erase_if(env, [&](const std::string& e) { return e.starts_with(name); });
        env.push_back(entry);
    }
    return env;
}

// Returns without waiting for the program to come up: a name that cannot be executed shows only as
// a process that soon ends. "/usr/bin/foo" logs to foo.log, and an empty `argv` throws.
pid_t Desktop::start(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment) {
    const std::string name = std::filesystem::path(argv.at(0)).filename().string();
    const pid_t pid =
        spawn(argv, this->environment(environment), home_, home_ / (name + ".log"), false).first;
    programs_.push_back(pid);
    return pid;
}

// A pid that is not in the list is ignored, so stopping twice does nothing the second time.
// waitpid gives 0 only while the child runs; the pid or an error both end the wait.
void Desktop::stop(pid_t pid) {
    const auto it = std::find(programs_.begin(), programs_.end(), pid);
    if (it == programs_.end()) return;
    programs_.erase(it);
    ::kill(pid, SIGTERM);
    if (!waitFor([&] { return ::waitpid(pid, nullptr, WNOHANG) != 0; }, 10s)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

// Once the process has been reaped, waitpid fails with -1, so later calls still answer false.
bool Desktop::running(pid_t pid) {
    return ::waitpid(pid, nullptr, WNOHANG) == 0;
}

Pixels Desktop::pixels(const Area& area) {
    Pixels out{area, {}};
    const xcb_get_image_cookie_t cookie = xcb_get_image(
        connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, std::int16_t(area.x), std::int16_t(area.y),
        std::uint16_t(area.width), std::uint16_t(area.height), ~0u);
    // The request may still sit in xcb's buffer, and polling for the reply does not send it.
    xcb_flush(connection_);
    // A server held by a stuck client (a window manager's grab) would block the reply for
    // good: the benchmark fails instead.
    void* answer = nullptr;
    const auto until = Clock::now() + 10s;
    // Polling gives nonzero when the request is finished, also when it failed, in which case
    // `answer` stays null and the result has no values. The 10 ms waits on the socket bring the
    // loop back to the deadline check.
    while (!xcb_poll_for_reply(connection_, cookie.sequence, &answer, nullptr)) {
        if (Clock::now() > until) throw std::runtime_error("the X server stopped answering");
        pollfd ready{xcb_get_file_descriptor(connection_), POLLIN, 0};
        ::poll(&ready, 1, 10);
    }
    auto* reply = static_cast<xcb_get_image_reply_t*>(answer);
    if (!reply) return out;
    const auto* data = reinterpret_cast<const std::uint32_t*>(xcb_get_image_data(reply));
    out.values.assign(data, data + xcb_get_image_data_length(reply) / 4);
    std::free(reply);
    return out;
}

// Takes the first listed window that carries this pid and is viewable; one not yet mapped is
// passed over, so callers can poll. The window manager may have put the window inside a frame,
// making its own x and y relative to that, so its corner is translated to root coordinates.
std::optional<Area> Desktop::windowOf(pid_t pid) {
    static const xcb_atom_t clients = atom(connection_, "_NET_CLIENT_LIST");
    static const xcb_atom_t wmPid = atom(connection_, "_NET_WM_PID");
    for (const xcb_window_t window : cardinals(connection_, root_, clients, XCB_ATOM_WINDOW)) {
        const auto owner = cardinals(connection_, window, wmPid, XCB_ATOM_CARDINAL);
        if (owner.empty() || owner.front() != static_cast<std::uint32_t>(pid)) continue;
        xcb_get_window_attributes_reply_t* attributes = xcb_get_window_attributes_reply(
            connection_, xcb_get_window_attributes(connection_, window), nullptr);
        const bool viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        std::free(attributes);
        if (!viewable) continue;
        xcb_get_geometry_reply_t* geometry =
            xcb_get_geometry_reply(connection_, xcb_get_geometry(connection_, window), nullptr);
        xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
            connection_, xcb_translate_coordinates(connection_, window, root_, 0, 0), nullptr);
        std::optional<Area> area;
        if (geometry && at) area = Area{at->dst_x, at->dst_y, geometry->width, geometry->height};
        std::free(geometry);
        std::free(at);
        if (area) return area;
    }
    return std::nullopt;
}

bool Desktop::active(pid_t pid) {
    static const xcb_atom_t activeWindow = atom(connection_, "_NET_ACTIVE_WINDOW");
    static const xcb_atom_t wmPid = atom(connection_, "_NET_WM_PID");
    const auto window = cardinals(connection_, root_, activeWindow, XCB_ATOM_WINDOW);
    // The property can exist with the value 0, which means that no window is active.
    if (window.empty() || window.front() == 0) return false;
    const auto owner = cardinals(connection_, window.front(), wmPid, XCB_ATOM_CARDINAL);
    return !owner.empty() && owner.front() == static_cast<std::uint32_t>(pid);
}

// X key codes are evdev codes plus 8: leftCtrl, leftShift and t (29, 42, 20) are sent as 37, 50
// and 28. Releasing in reverse order keeps the modifiers held until the last key is up.
void Desktop::chord(const std::vector<std::uint8_t>& keys) {
    for (const std::uint8_t key : keys)
        xcb_test_fake_input(connection_, XCB_KEY_PRESS, key + 8, XCB_CURRENT_TIME, root_, 0, 0, 0);
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
        xcb_test_fake_input(connection_, XCB_KEY_RELEASE, *it + 8, XCB_CURRENT_TIME, root_, 0, 0,
                            0);
    xcb_flush(connection_);
}

// A character without a key throws from keyOf after the ones before it have already been typed.
void Desktop::type(const std::string& text) {
    for (const char c : text) {
        chord({keyOf(c)});
        std::this_thread::sleep_for(2ms);
    }
}

// The condition is tested before the deadline, so it runs at least once even with a limit of 0. A
// slow `done` can overrun the limit, since it is never interrupted.
bool Desktop::waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(500us);
    }
    return true;
}

// Each change restarts the quiet period and becomes the new picture to compare with. The result of
// waitFor is dropped: an area that keeps changing, such as one with a blinking cursor, returns
// after the default 20 seconds.
void Desktop::settle(const Area& area, std::chrono::milliseconds quiet) {
    Pixels last = pixels(area);
    auto since = Clock::now();
    waitFor([&] {
        Pixels now = pixels(area);
        if (now.values != last.values) {
            last = std::move(now);
            since = Clock::now();
        }
        return Clock::now() - since >= quiet;
    });
}

// {3, 1, 2} gives 2; {4, 1, 3, 2} gives the mean of the middle two, 2.5.
double median(std::vector<double>& values) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace ombrix::bench
