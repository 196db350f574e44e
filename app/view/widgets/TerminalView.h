// The widget of one pane: it creates and owns the pane's engine session, paces and applies its
// snapshots, draws them (in software here, or through a GPU presenter), sends input, publishes the
// pane's status and shuts the session down in order. Key, pointer and clipboard handling live in
// their own classes beside it and reach the pane through the accessors below.
#pragma once

#include <QImage>
#include <QPointer>
#include <QWidget>

#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/UUID.h"
#include "app/bridge/CoreBridge.h"
#include "app/bridge/Snapshot.h"
#include "app/bridge/TerminalSession.h"
#include "app/preferences/RenderAppearance.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/rendering/Bitmap.h"
#include "app/rendering/FrameRefresh.h"
#include "app/rendering/GridDamage.h"
#include "app/rendering/GridRasterizer.h"
#include "app/rendering/ImageStore.h"
#include "app/rendering/RenderValues.h"
#include "app/rendering/TextComposer.h"
#include "app/support/NotificationCenter.h"
#include "app/view/AgentActivityReport.h"
#include "app/view/AgentAttention.h"
#include "app/view/AgentCommandHost.h"
#include "app/view/AgentTaskPane.h"
#include "app/view/Composition.h"
#include "app/view/DefaultTerminal.h"
#include "app/view/PaneStatus.h"
#include "app/view/widgets/PaneStatusPublisher.h"
#include "app/view/widgets/TerminalAccessibility.h"
#include "app/view/widgets/TerminalGeometry.h"
#include "app/view/widgets/TerminalKeyInput.h"
#include "platform/dispatch.h"
#include "platform/timer.h"

namespace ombrix::app {

class GLPresenterWidget;
class TerminalClipboard;
class TerminalPointerInput;
class TerminalWakeSource;
class UserDefaults;

/// Lives on the GUI thread, with the main queue bound to its loop; its engine work runs on three
/// serial queues of its own (snapshot, raster, input), whose completions come back to the main
/// queue and do nothing once the view is gone or shut down.
class TerminalView final : public QWidget {
public:
    /// What a pane is made with.
    struct Options {
        /// No shell integration; passed to the engine.
        bool headless = false;
        /// Draw in software from the start, as after a failure of the GPU path (a software
        /// OpenGL driver chooses the CPU path without one).
        bool forceSoftware = false;
        /// Make the GPU presenter fail to compile its shaders (tests of the fallback).
        bool forceShaderFailure = false;
        /// The pane's effective settings.
        TerminalPreferences initial;
        /// Where changed preferences are reloaded from; the standard defaults when null.
        UserDefaults* defaults = nullptr;
        /// The profile laid over reloaded preferences.
        std::optional<UUID> profile;
        /// Saved scrollback to show again.
        std::optional<std::string> restoredText;
        /// A persistent workspace's session; no engine session is created then.
        std::shared_ptr<TerminalSession> workspaceSession;
        /// The app's data folder (`share/ombrix`), where shell integration is looked for; the
        /// one beside the running program when not given.
        std::optional<std::filesystem::path> resources;
        /// The engine the session is created in.
        const EngineFunctions* engine = &EngineFunctions::linked();
        /// The clock the refresh pacing, the backup timer and the bell run on.
        dispatch::TimerClock* clock = &dispatch::system_timer_clock();
    };

    /// Creates the engine session and brings its settings in line with `options.initial`. Throws
    /// `OmbrixError` with the bridge's or the engine's sentence when "create" or the first
    /// settings fail; a session created before the failure is closed.
    explicit TerminalView(Options options, QWidget* parent = nullptr);
    /// Closes a session that was not shut down (in the background).
    ~TerminalView() override;

    /// The pane's engine session; valid for the life of the view.
    [[nodiscard]] const std::shared_ptr<TerminalSession>& session() const { return session_; }
    /// The last applied snapshot; nothing before the first.
    [[nodiscard]] const std::optional<Snapshot>& snapshot() const { return snapshot_; }
    [[nodiscard]] const RendererHealth& health() const { return health_; }
    [[nodiscard]] const TerminalPreferences& preferences() const { return preferences_; }
    /// The directory the shell started in.
    [[nodiscard]] const std::string& startingDirectory() const { return startingDirectory_; }
    /// The profile the pane was created with.
    [[nodiscard]] const std::optional<UUID>& profileID() const { return profileID_; }
    /// The shell program that runs in the pane.
    [[nodiscard]] const std::string& shellPath() const { return shellPath_; }
    /// Whether a shell-integration directory was given to the engine.
    [[nodiscard]] bool shellIntegrated() const { return shellIntegrated_; }
    /// Number of user inputs sent.
    [[nodiscard]] std::int64_t inputCount() const { return inputCount_; }
    void countInput() { ++inputCount_; }
    /// True once `shutdown` ran; the view then sends and schedules nothing.
    [[nodiscard]] bool stopped() const { return stopped_; }
    /// The pane's terminal-entity identifier for the desktop actions; none for workspace panes.
    [[nodiscard]] const std::optional<std::string>& appEntityIdentifier() const {
        return appEntityIdentifier_;
    }
    void setAppEntityIdentifier(std::string identifier) {
        appEntityIdentifier_ = std::move(identifier);
    }
    /// The last status handed to `onPaneStatus`.
    [[nodiscard]] const std::optional<PaneStatus>& lastStatus() const {
        return statuses_.lastStatus();
    }
    /// The input-method text being composed, drawn at the cursor.
    [[nodiscard]] const Composition& composition() const { return keys_->composition(); }
    /// The key side: keys, input-method text and focus reports.
    [[nodiscard]] TerminalKeyInput& keyInput() { return *keys_; }
    /// The pointer side: mouse reports, the selection, links and the wheel.
    [[nodiscard]] TerminalPointerInput& pointerInput() { return *pointerInput_; }
    /// The clipboard side: copy, paste, the program's clipboard writes and drops.
    [[nodiscard]] TerminalClipboard& clipboard() { return *clipboard_; }
    /// Copies the selection's text; pastes the clipboard's (what `onCopy` and `onPaste` do
    /// unless the window sets them otherwise).
    void copy();
    void paste();

    /// The agent's current activity in this pane; changed only by `updateAgentActivity`.
    [[nodiscard]] const std::optional<AgentActivityReport>& agentActivity() const {
        return agentActivity_;
    }
    /// Raised by the agent activity code each time it applies a report to this pane.
    [[nodiscard]] std::uint64_t agentActivityRevision() const { return agentActivityRevision_; }
    void advanceAgentActivityRevision() { ++agentActivityRevision_; }
    /// The pane's attention mark.
    [[nodiscard]] AgentAttention& agentAttention() { return agentAttention_; }
    /// The pane's role in an agent task.
    std::optional<AgentTaskPane> agentTask;

    /// Whether frames go to the GPU presenter (until its first failure).
    [[nodiscard]] bool drawsOnGPU() const { return presenter_ != nullptr; }
    /// The software path's last frame; nothing before the first or on the GPU path.
    [[nodiscard]] std::shared_ptr<const Bitmap> softwareFrame() const { return bitmap_; }

    /// The colours and cursor style frames are drawn with now ("system" follows the desktop).
    [[nodiscard]] RenderAppearance renderAppearance() const;
    /// The pane's font and cell size, cached until the font setting or size changes.
    [[nodiscard]] const TerminalGeometry::FontLayout& fontLayout() const;
    [[nodiscard]] Size cellSize() const { return fontLayout().cell; }
    /// Device pixels per point: the window's, 2 without a window.
    [[nodiscard]] double backingScale() const;

    /// Called on the main thread, each only when set (see the pane and window).
    std::function<void()> onExit;
    std::function<void()> onWillShutdown;
    std::function<void(const PaneStatus&)> onPaneStatus;
    std::function<void()> onFocusChange;
    std::function<void(const std::string&)> onTitle;
    std::function<void()> onBell;
    std::function<void(const std::optional<ChromeDocument>&)> onChrome;
    std::function<void()> onAgentActivity;
    /// The bell and error sound; the desktop's beep by default.
    std::function<void()> playAlertSound;
    /// Ctrl+Shift+C and Ctrl+Shift+V: copy the selection, paste the clipboard.
    std::function<void()> onCopy;
    std::function<void()> onPaste;
    /// Speaks a state change of the pane to assistive technology. Qt 6.4 delivers no
    /// announcements on Linux, so nothing is set by default; the sentences are exact.
    std::function<void(const std::string&)> announce;

    /// Closes the session once and calls `completion` (on a global queue thread) when every
    /// close started so far has finished; a second call only waits for the same work.
    void shutdown(std::function<void()> completion = {});

    /// Fetches and applies the next snapshot (coalesced with one already in flight).
    void poll();
    /// Builds a frame of the current snapshot; `imageOnly` when only image placements changed.
    void redraw(bool imageOnly = false);
    /// Sends the grid and the cell's pixel size when they differ from what the engine accepted.
    void resizeTerminal();
    /// Adds `delta` points to the font size (9...36), or restores the preferred size.
    void changeFont(std::optional<double> delta);
    /// Reloads the preferences (keeping a zoomed font size) and applies them.
    void preferencesChanged();

    /// The pane's text entry point: keys, committed input-method text, pastes (`paste`, which
    /// the engine brackets when the program asks) and automatic reports (`report`: kitty
    /// releases, modifier and focus reports, which are not counted as typing).
    void send(const std::string& text, bool paste, bool report);

    /// Runs `work` (an engine write) on the input queue in order, then `accepted` on the main
    /// thread; a failure is shown as the pane's status.
    void write(std::function<void(TerminalSession&)> work, std::function<void()> accepted = {});

    /// One engine request's outcome: the reply data or the error's sentence.
    using RequestResult = std::expected<Data, std::string>;
    /// The most workspace requests outstanding at once.
    static constexpr int maxWorkspaceRequests = 64;

    /// One engine operation ("op" and "id" are added): at once on a local pane, through the
    /// request queue on a workspace pane. `completion` runs on the main thread (never after
    /// shutdown for a workspace pane).
    void terminalRequest(std::string_view operation, app_json::Value params,
                         std::function<void(RequestResult)> completion);
    /// Runs `work` on the input queue for a workspace pane, at most 64 at a time; refused at
    /// once ("Workspace input queue is full.", or "Workspace disconnected. Attach again from
    /// the Shell menu.") otherwise. `completion` runs on the main thread unless stopped.
    void enqueueWorkspace(std::function<Data(TerminalSession&)> work,
                          std::function<void(RequestResult)> completion);

    /// Sets the pane's agent activity; `onAgentActivity` is told when it changed.
    void updateAgentActivity(std::optional<AgentActivityReport> report);
    /// The engine accepted the person's input: a waiting agent is working again, an interrupt
    /// ends its activity.
    void noteAgentInput(bool interrupt);
    /// Gives input control back from an agent; `focus` also makes the pane the focus (the
    /// capsule's button does, menu commands do not).
    void reclaimAgentControl(bool focus);
    /// Runs `command` for the agent `actor` in this pane through the command host, with the
    /// approval alert as a sheet on the pane's window (refused without a window or when it
    /// already has a sheet). Throws what the host throws (TerminalViewAgentCommand.cpp).
    [[nodiscard]] Task<AgentCommandHost::Result> runAgentCommand(std::string actor,
                                                                 std::string command);
    /// Sounds the bell (at most once a second of the monotonic clock, when the preferences
    /// want it).
    void ringBell();

    /// Publishes a status through the pane's one door (repeats dropped unless `force`).
    void publishStatus(const std::string& text, PaneStatus::Kind kind,
                       const std::optional<std::string>& display = std::nullopt,
                       bool force = false);
    /// Shows an error's sentence as a failure.
    void show(const std::exception& error);
    /// Switches to software rendering for good, saying why.
    void renderFailed(const std::string& message);

    /// The shell-integration directory for `shell` (empty: `SHELL`, then the login shell, then
    /// /bin/sh) below `resources`: `shell-integration/` when it holds the shell's script
    /// ("bashrc" for bash, ".zshenv" for zsh); nothing for other shells.
    [[nodiscard]] static std::optional<std::string> integrationDirectory(
        const std::string& shell, const std::optional<std::filesystem::path>& resources,
        const DefaultTerminal::Environment& environment);
    /// `share/ombrix` beside the running program's `bin/`; nothing when it is not there.
    [[nodiscard]] static std::optional<std::filesystem::path> installedResources();
    /// Looks up and opens, on a background queue, the faces and fallback fonts that panes with
    /// `preferences` draw with, so that the first pane's first frame finds them ready; they stay
    /// open for the life of the process.
    static void prepareFonts(const TerminalPreferences& preferences);

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void inputMethodEvent(QInputMethodEvent* event) override;
    [[nodiscard]] QVariant inputMethodQuery(Qt::InputMethodQuery query) const override;
    /// Tab is a key for the program, never a move to the next widget.
    bool focusNextPrevChild(bool) override { return false; }
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// One fetch's outcome: a snapshot, nothing for unchanged, or the error.
    struct Fetched {
        std::optional<Snapshot> snapshot;
        std::exception_ptr error;
    };

    void createSession(const Options& options);
    void syncCoreSettings();
    void resizeWorkspace(TerminalGeometry::Grid grid, TerminalGeometry::CellPixels pixels);
    void showFailure(const std::string& message);
    /// The error sound, when the preferences want it, at most once a second.
    void errorSound();
    /// Plays the alert sound when at least a second passed since `last`, which it then moves.
    void playSpaced(std::optional<double>& last);
    void chooseRenderer(const Options& options);
    /// Makes the pointer and clipboard sides (TerminalViewPointer.cpp).
    void attachPointerAndClipboard();
    void startWakeSource();
    void wakeFromCore();
    /// A workspace pane has no wake pipe, and the host answers its input before the program
    /// has echoed it: after each accepted input the pane asks again soon, at 1, 2, 4, 8 ms and
    /// then every 16 ms, until a change comes or 0.1 s have passed, rather than waiting for the
    /// next frame of its fast polling.
    void startEchoBurst();
    /// Called after each of the pane's fetches; `unchanged` when it brought no new screen.
    void continueEchoBurst(bool unchanged);
    void timerTick();
    void linkTick();
    /// Resumes a paused wake source after draining it; drops it at end of file.
    void drainWakeSource();
    [[nodiscard]] bool paneVisible();
    [[nodiscard]] bool paneFocused() const;
    void updatePolling();
    void setFastPolling(bool on);
    void watchWindow();
    /// Follows the widgets stacked over the view in its parent (the pane's overlays), which
    /// the presenter's native window would hide: their pixels go to it as an overlay.
    void watchOverlays();
    void scheduleOverlay();
    void renderOverlay();
    [[nodiscard]] QWidget* hostWindow() const;
    void releaseRetainedFrames();
    void applySnapshot(Fetched fetched);
    void updateAccessibility(const Snapshot* previous, const Snapshot& next);
    void publishSnapshotStatus(const Snapshot& next);
    /// One raster pass: what it is drawn from, on the raster queue, and what it gave.
    struct RasterPass {
        enum class Kind { Text, Layered, Single };
        Kind kind = Kind::Single;
        std::shared_ptr<const Snapshot> snapshot;
        RenderAppearance appearance;
        int generation = 0;
        GridGeometry grid;
        Size size;
        GridRasterizer::Request bitmap;
        TextComposer::Request text;
        std::optional<TextFrame> textFrame;
        GridRasterizer::Frame frame;
        GridRasterizer::LayeredFrame layers;
        std::exception_ptr error;
    };
    void runRasterPass(RasterPass& pass);
    void rasterFinished(RasterPass pass);
    void publishRaster(RasterPass& pass);
    /// Lays a software frame over the shown one: a whole frame replaces it, a patch moves its
    /// rows and copies the changed ones, and only those rows are repainted.
    void showPatch(const GridRasterizer::Frame& frame);
    [[nodiscard]] bool canPublishRaster(const RenderAppearance& appearance, int generation,
                                        double scale);
    [[nodiscard]] double uptime() const;
    [[nodiscard]] FrameRefresh& automaticRefresh();

    std::shared_ptr<TerminalSession> session_;
    std::optional<Snapshot> snapshot_;
    RendererHealth health_;
    bool exitHandled_ = false;
    TerminalPreferences preferences_;
    UserDefaults* preferenceDefaults_ = nullptr;
    std::optional<UUID> profileID_;
    std::string startingDirectory_;
    std::string shellPath_;
    bool shellIntegrated_ = false;
    std::int64_t inputCount_ = 0;
    std::optional<std::string> appEntityIdentifier_;
    double fontSize_ = 14;
    mutable std::optional<TerminalGeometry::FontLayout> cachedFont_;
    std::optional<TerminalGeometry::Grid> lastGrid_;
    std::optional<TerminalGeometry::CellPixels> lastCellPixels_;
    bool workspaceResizePending_ = false;
    int workspaceRequests_ = 0;
    bool workspaceDisconnectReported_ = false;
    PaneStatusPublisher statuses_;
    std::optional<AgentActivityReport> agentActivity_;
    std::uint64_t agentActivityRevision_ = 0;
    AgentAttention agentAttention_;
    /// Monotonic seconds of the last bell and error sound; nothing before the first.
    std::optional<double> lastBell_;
    std::optional<double> lastErrorBeep_;
    /// Tells assistive technology once about the changes of a quarter second.
    std::unique_ptr<dispatch::Timer> accessibilityValueTimer_;
    QString accessibleText_;
    dispatch::TimerClock* clock_;
    std::unique_ptr<TerminalKeyInput> keys_;
    std::unique_ptr<TerminalPointerInput> pointerInput_;
    std::unique_ptr<TerminalClipboard> clipboard_;

    // Output road: one fetch and one raster pass at a time, each with one remembered repeat.
    bool pollInFlight_ = false;
    bool pollAgain_ = false;
    bool pollDeferred_ = false;
    bool rasterInFlight_ = false;
    bool rasterPending_ = false;
    GridDamage gridDamage_;
    int releaseGeneration_ = 0;
    double lastChange_ = 0;
    double lastLocalInteraction_ = -1e300;
    /// The software path's frame on screen: the view's own, written and read on the main
    /// thread only.
    std::shared_ptr<Bitmap> bitmap_;
    /// The GPU path's widget, a child covering the view; null on the software path.
    GLPresenterWidget* presenter_ = nullptr;
    bool presenterLayered_ = false;
    bool lastLayered_ = false;
    bool lastTextFramed_ = false;
    std::shared_ptr<ImageStore> imageStore_ = std::make_shared<ImageStore>();
    NotificationCenter::Observation preferencesObservation_;

    // Refresh sources.
    std::unique_ptr<TerminalWakeSource> wakeSource_;
    std::unique_ptr<dispatch::Timer> timer_;
    std::unique_ptr<FrameRefresh> automaticRefresh_;
    static constexpr double echoBurstWindow = 0.1;
    static constexpr dispatch::Uptime::duration echoBurstFirstDelay = std::chrono::milliseconds(1);
    static constexpr dispatch::Uptime::duration echoBurstLongestDelay =
        std::chrono::milliseconds(16);
    /// Uptime seconds until which unchanged fetches ask again; the delay of the next ask.
    double echoBurstUntil_ = -1e300;
    dispatch::Uptime::duration echoBurstDelay_ = echoBurstFirstDelay;
    std::unique_ptr<dispatch::Timer> echoBurst_;
    bool fastPolling_ = false;
    bool renderingWasVisible_ = false;
    QPointer<QWidget> shownWindow_;
    QPointer<QWidget> overlayParent_;
    std::vector<QPointer<QWidget>> overlayWidgets_;
    QImage overlay_;
    QPoint overlayAt_;
    bool overlaySent_ = false;  ///< the presenter holds `overlay_`
    bool overlayScheduled_ = false;
    bool renderingOverlay_ = false;
    QPointer<QWidget> watchedWindow_;
    QPointer<QWindow> watchedHandle_;

    // Shutdown.
    bool stopped_ = false;
    std::shared_ptr<dispatch::Group> shutdownGroup_ = std::make_shared<dispatch::Group>();

    // Declared last: their destructors wait for queued work, which may use the rasteriser.
    GridRasterizer rasterizer_;
    TextComposer textComposer_;
    dispatch::SerialQueue snapshotQueue_{"com.vantor.ombrix.snapshot"};
    dispatch::SerialQueue rasterQueue_{"com.vantor.ombrix.raster"};
    dispatch::SerialQueue inputQueue_{"com.vantor.ombrix.input"};
};

}  // namespace ombrix::app
