// The app's desktop in its GUI tests: the view's private X server and session bus with openbox
// (a minimal configuration that takes no keys or buttons) as window manager, xdotool to drive
// it, and screenshots kept in the build tree for a person to look at.
#pragma once

#include <sys/types.h>

#include <QImage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "app/view/widgets/tests/widgets_test_support.h"

class QMessageBox;
class QWidget;

namespace ombrix::app {
class TerminalPane;
}

namespace ombrix::app::testing {

/// The process ids whose parent is `parent` and whose command is `command`.
[[nodiscard]] std::set<pid_t> childrenOf(pid_t parent, const std::string& command);
/// Alive and not a zombie.
[[nodiscard]] bool isRunning(pid_t pid);
/// Whether each of `panes` takes `share` of its split, give or take `tolerance`: a layout that
/// has settled where a test expects it.
[[nodiscard]] bool sharesNear(const std::vector<TerminalPane*>& panes, double share,
                              double tolerance);

class Desktop {
public:
    /// The desktop of this test program, started by the first call.
    static Desktop& get();

    [[nodiscard]] GuiSession& session() { return GuiSession::get(); }

    /// Runs xdotool with `arguments`, the loop running meanwhile; returns its output, trimmed.
    std::string xdotool(const QStringList& arguments);
    /// How many visible windows named "Ombrix" the process `pid` shows.
    int visibleAppWindows(qint64 pid);
    /// Clicks the centre of `widget` with `button` through the X server.
    void click(const QWidget& widget, int button = 1);
    /// Waits, the loop running, until `done()` holds (30 s at most, as a guard only).
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        return session().runUntil(done, limit);
    }
    void runFor(std::chrono::milliseconds time) { session().runFor(time); }
    /// Runs what was posted to the loop before the call (`GuiSession::runPosted`).
    void runPosted() { session().runPosted(); }
    /// Waits until the window manager has handled everything the X server had for it before the
    /// call (its answer to a request sent after them has come), then runs what reached this
    /// program meanwhile: placements, activations and frames it made are known here after it.
    void syncWindowManager();
    /// The message box on screen once one is (a top-level one, visible); nothing after the
    /// guard's 30 s.
    QMessageBox* visibleMessageBox();

    /// The pane's visible rows as text, each followed by a line feed; empty before its first
    /// snapshot.
    [[nodiscard]] static std::string screen(const TerminalView& view);
    /// Waits until the pane's visible rows hold `text`.
    bool waitForScreen(const TerminalView& view, const std::string& text) {
        return runUntil([&] { return screen(view).find(text) != std::string::npos; });
    }

    /// Writes `image` to `<build>/screenshots/<name>.png` and returns the path.
    std::string save(const QImage& image, const std::string& name);

    /// The environment a program started on this desktop gets: its display and bus, the
    /// tests' home, bash as the shell, and Qt's platform left to the program.
    [[nodiscard]] QProcessEnvironment environment() const;
    /// The same with a home of its own: HOME is `home`, and the XDG configuration, data, cache
    /// and state folders are inside it (made here), so that a program's settings, saved
    /// windows and file associations go nowhere else.
    [[nodiscard]] QProcessEnvironment environmentIn(const std::filesystem::path& home) const;

private:
    Desktop();
};

/// The accessibility driver (data/drive_app.py): an assistive program on the desktop's bus, one
/// JSON request and answer a line.
class AccessibilityDriver {
public:
    /// The driver in the source tree.
    static constexpr const char* script =
        OMBRIX_SOURCE_DIR "/app/shell/tests/gui/data/drive_app.py";

    /// Runs `program` (a copy of `script`, say, that another account can read) with
    /// `environment`, after `prepare` set its process up.
    AccessibilityDriver(Desktop& desktop, const QProcessEnvironment& environment,
                        const std::function<void(QProcess&)>& prepare = {},
                        const std::string& program = script);
    ~AccessibilityDriver();

    /// The answer to `request`; {"error": …} when the driver said so or did not answer.
    nlohmann::json ask(const nlohmann::json& request);

private:
    Desktop& desktop_;
    QProcess process_;
};

}  // namespace ombrix::app::testing
