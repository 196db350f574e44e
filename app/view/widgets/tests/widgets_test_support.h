// The GUI fixture of the view's widget tests, shared with the keyboard, pointer and window tests:
// a private X server (Xvfb, wide enough for a 224-column pane) with its own session bus, the
// application object on it with the main queue bound to its loop, a window holding one live
// pane, and screenshots read back from the X server. Fonts come from the build's own fontconfig
// file; HOME and the XDG folders are the test program's own.
#pragma once

#include <QImage>
#include <QWidget>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/view/PaneStatus.h"
#include "app/view/widgets/TerminalView.h"

class QApplication;
class QLabel;

namespace ombrix::app::testing {

/// The X server, session bus and application of this test program, started by the first call
/// and kept until it exits (Qt allows one application object, on one platform, per process).
class GuiSession {
public:
    /// The session; throws when Xvfb cannot be started.
    static GuiSession& get();

    /// The display Xvfb serves (":12").
    [[nodiscard]] const std::string& display() const { return displayName; }

    /// Runs the event loop until `done()` holds or, as a guard against a hang only, `limit`
    /// passes; returns whether `done()` held.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds limit = std::chrono::seconds(30));
    /// Runs the event loop for `time` (letting late events arrive).
    void runFor(std::chrono::milliseconds time);
    /// Runs the event loop until what was posted to it before the call (events and main-queue
    /// items alike) has been delivered: a test that expects nothing more from work already
    /// queued asks after this.
    void runPosted();

    /// The pixels the X server shows for `widget` (its area of the root window).
    [[nodiscard]] QImage grab(const QWidget& widget);
    /// The same once the picture has stopped changing: two grabs 50 ms apart that agree (the
    /// last one when none do within `limit`, a guard only).
    [[nodiscard]] QImage settledGrab(const QWidget& widget,
                                     std::chrono::milliseconds limit = std::chrono::seconds(10));
    /// What `grab` takes, once two takes 50 ms apart agree (as above).
    [[nodiscard]] QImage settled(const std::function<QImage()>& grab,
                                 std::chrono::milliseconds limit = std::chrono::seconds(10));

    struct Processes;

private:
    GuiSession();

    std::string displayName;
    std::unique_ptr<Processes> processes;
    std::unique_ptr<QApplication> application;
};

/// What a test pane runs by default: bash with the build's shell integration, a pinned font.
[[nodiscard]] TerminalView::Options paneOptions();

/// Starts the GUI session before the widget that needs it is constructed.
struct GuiStarted {
    GuiStarted() { GuiSession::get(); }
};

/// A window holding one pane, its statuses listed under it the way a pane's capsule shows them.
class PaneHost final : private GuiStarted, public QWidget {
public:
    /// Creates the pane (throws what the view throws) in a window of `size` points, not shown.
    explicit PaneHost(TerminalView::Options options = paneOptions(), QSize size = {900, 600});
    ~PaneHost() override;

    [[nodiscard]] TerminalView& view() { return *pane; }
    /// Every status the pane published, oldest first.
    [[nodiscard]] const std::vector<PaneStatus>& statuses() const { return published; }
    /// Shows the window, gives the pane the focus and waits until the window is exposed.
    void showAndFocus();

    /// Types `text` into the pane through its input road.
    void type(const std::string& text);
    /// Waits until the pane's screen holds `text`; false when it does not within `limit`.
    bool waitForScreen(const std::string& text,
                       std::chrono::milliseconds limit = std::chrono::seconds(30));
    /// Waits until the shell answers a command typed into the pane.
    bool waitForShell();
    /// The pane's visible rows as lines of text without trailing blanks.
    [[nodiscard]] std::string screen() const;

private:
    TerminalView* pane = nullptr;
    QLabel* statusLine = nullptr;
    std::vector<PaneStatus> published;
};

/// The pane's current snapshot drawn by the CPU rasteriser as the view draws it, in device
/// pixels; a null image without a snapshot.
[[nodiscard]] QImage cpuRendering(TerminalView& view);

/// The share of pixels of two same-sized images with a colour channel that differs by more
/// than `tolerance` (1 for different sizes). The GPU's text blends may differ by one.
[[nodiscard]] double differingShare(const QImage& a, const QImage& b, int tolerance = 0);

}  // namespace ombrix::app::testing
