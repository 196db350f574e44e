/*
 * Joins one terminal session to a Qt widget: typed and pasted input goes to the session in order,
 * and screen snapshots come back to be rasterised and shown by the OpenGL presenter or painted
 * from a CPU bitmap. Wakes, timers and frame ticks ask one refresh gate for a poll; poll() fetches
 * a snapshot off the main thread, applySnapshot() stores it and gathers its damage, redraw()
 * starts a raster pass, and rasterFinished() publishes the result. At most one fetch and one pass
 * run at a time, with flags remembering requests that came meanwhile. Workspace sessions take
 * engine calls through a bounded queue, local ones partly at once. After shutdown() sets
 * `stopped_`, late completions drop their results.
 */
#include "app/view/widgets/TerminalView.h"

#include <QAccessible>
#include <QApplication>
#include <QFocusEvent>
#include <QImage>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QOpenGLContext>
#include <QPaintEvent>
#include <QPainter>
#include <QWindow>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <utility>

#include "app/bridge/OmbrixError.h"
#include "app/bridge/WorkspaceApproval.h"
#include "app/preferences/TerminalTheme.h"
#include "app/rendering/GLPresenterWidget.h"
#include "app/rendering/GlyphFonts.h"
#include "app/support/UserDefaults.h"
#include "app/view/widgets/InputMethodWatcher.h"
#include "app/view/widgets/KeyboardLayout.h"
#include "app/view/widgets/TerminalAccessible.h"
#include "app/view/widgets/TerminalClipboard.h"
#include "app/view/widgets/TerminalPointerInput.h"
#include "app/view/widgets/TerminalWakeSource.h"
#include "platform/log.h"
#include "platform/process.h"

namespace ombrix::app {

namespace {

std::string messageOf(const std::exception_ptr& error) {
    return sentenceOf(error, "Unknown core failure");
}

/// A value of the three bytes for painting.
QColor qcolor(RGB rgb) {
    return QColor(rgb[0], rgb[1], rgb[2]);
}

}  // namespace

// ---- construction and settings ----

TerminalView::TerminalView(Options options, QWidget* parent)
    : QWidget(parent),
      preferences_(options.initial),
      preferenceDefaults_(options.defaults),
      profileID_(options.profile),
      clock_(options.clock),
      rasterizer_(GridRasterizer::Layer::All, true, GlyphFonts::systemPreferredLanguages()),
      textComposer_(GlyphFonts::systemPreferredLanguages()) {
    playAlertSound = [] { QApplication::beep(); };
    const DefaultTerminal::Environment environment = DefaultTerminal::processEnvironment();
    const TerminalPreferences& initial = options.initial;
    // This is the view's own record of where the shell starts: the preference, else HOME, else the
    // root. The session is given the raw preference further down, which may be empty.
    if (!initial.directory.empty()) {
        startingDirectory_ = initial.directory;
    } else if (const auto home = environment.find("HOME"); home != environment.end()) {
        startingDirectory_ = home->second;
    } else {
        startingDirectory_ = "/";
    }
    shellPath_ = DefaultTerminal::resolvedShell(initial.shell, environment);

    // Stays empty for a workspace session, a headless one, or when the preference is off;
    // `shellIntegrated_` then becomes false. An unknown shell or absent resources have the same
    // result.
    std::optional<std::string> integration;
    if (!options.workspaceSession && initial.shellIntegration && !options.headless) {
        integration = integrationDirectory(
            initial.shell, options.resources ? options.resources : installedResources(),
            environment);
    }
    shellIntegrated_ = integration.has_value();
    // The widget is not shown yet, so Qt holds the resize event back until it is. Nothing here
    // reaches the session, which does not exist at this point.
    resize(900, 600);

    if (options.workspaceSession) {
        session_ = options.workspaceSession;
    } else {
        TerminalSession::Creation creation;
        // A provisional grid: resizeTerminal() sends the measured one once the view has its real
        // size and font.
        creation.cols = 100;
        creation.rows = 30;
        creation.headless = options.headless;
        // Restored text raises the scrollback to at least 500: a setting of 100 becomes 500, one
        // of 10000 stays as it is.
        creation.scrollback = options.restoredText ? std::max<std::int64_t>(initial.scrollback, 500)
                                                   : initial.scrollback;
        creation.shell = initial.shell;
        creation.directory = initial.directory;
        creation.shellIntegrationDirectory = integration;
        creation.folderHistory = initial.folderHistory;
        creation.restoredText = options.restoredText;
        // The engine is dereferenced without a test, so the options must carry one whenever they
        // carry no workspace session.
        session_ = TerminalSession::create(creation, *options.engine);
    }
    fontSize_ = initial.fontSize;

    // The first settings decide whether the pane exists; a local session made above is closed
    // by its own destructor when they fail.
    syncCoreSettings();

    preferencesObservation_ = NotificationCenter::defaultCenter().addObserver(
        std::string(TerminalPreferences::terminalPreferencesChanged), [view = QPointer(this)] {
            // Posted on the saving thread; the pane follows on its own.
            if (dispatch::main_queue().is_current()) {
                if (view) view->preferencesChanged();
                return;
            }
            // Off the main thread the pointer to the view is merely copied. Whether the view still
            // exists is tested on the main queue, the thread on which widgets are destroyed, so it
            // cannot vanish between the test and the call.
            dispatch::main_queue().async([view] {
                if (view) view->preferencesChanged();
            });
        });
    // The callbacks hold a bare `this` because the view owns `keys_`. The snapshot pointer they
    // hand out lasts until applySnapshot() stores the next screen, so it must be asked for again
    // rather than kept.
    keys_ = std::make_unique<TerminalKeyInput>(
        TerminalKeyInput::Host{
            .snapshot = [this] { return snapshot_ ? &*snapshot_ : nullptr; },
            .send = [this](const std::string& text, bool paste,
                           bool report) { send(text, paste, report); },
            .redraw = [this] { redraw(false); },
            .copy =
                [this] {
                    if (onCopy) onCopy();
                },
            .paste =
                [this] {
                    if (onPaste) onPaste();
                },
            .focused = [this] { return paneFocused(); },
            .cellSize = [this] { return QSizeF(cellSize().width, cellSize().height); },
            .errorSound = [this] { errorSound(); },
            .optionAsAlt = [this] { return preferences_.optionAsAlt; },
        },
        KeyboardLayout::shared(), &InputMethodWatcher::shared());
    attachPointerAndClipboard();
    setObjectName("ombrix-terminal");
    TerminalAccessible::install();
    setFocusPolicy(Qt::StrongFocus);
    // Qt no longer clears the background before a paint, so paintEvent() has to fill the whole
    // rectangle itself, even when it has no bitmap yet.
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_InputMethodEnabled);
    chooseRenderer(options);

    // Every pane's backup timer ticks at the same instants, so that idle panes wake the program
    // once a period together rather than once each.
    const auto period =
        backupTimerPeriod(session_->workspace() ? PaneSession::Workspace : PaneSession::Local);
    timer_ = std::make_unique<dispatch::Timer>(
        dispatch::main_queue(), dispatch::aligned_delay(clock_->now(), period), period,
        [view = QPointer(this)] {
            if (view) view->timerTick();
        },
        *clock_);
    startWakeSource();
}

// The timers and the wake source go while the rest of the view is still whole, since their
// callbacks reach into it. The session may outlive the view: queued jobs share ownership of it and
// finish their work first.
TerminalView::~TerminalView() {
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    if (watchedHandle_) watchedHandle_->removeEventFilter(this);
    timer_.reset();
    wakeSource_.reset();
    automaticRefresh_.reset();
}

// Picks the start-up script by the exact file name of the resolved shell: /usr/bin/zsh gives "zsh"
// and thus ".zshenv", while fish gives none and the result is empty. The directory is returned,
// not the script; finding the script merely proves that the directory is usable. A file system
// error counts as not found.
std::optional<std::string> TerminalView::integrationDirectory(
    const std::string& shell, const std::optional<std::filesystem::path>& resources,
    const DefaultTerminal::Environment& environment) {
    const std::string program = DefaultTerminal::resolvedShell(shell, environment);
    const std::string name = std::filesystem::path(program).filename().string();
    std::string script;
    if (name == "bash") script = "bashrc";
    if (name == "zsh") script = ".zshenv";
    if (script.empty() || !resources) return std::nullopt;
    const std::filesystem::path directory = *resources / "shell-integration";
    std::error_code error;
    if (!std::filesystem::is_regular_file(directory / script, error)) return std::nullopt;
    return directory.string();
}

// Finds the resources from the running program's own path, whatever the working directory is:
// /usr/bin/program leads to /usr and then /usr/share/ombrix. A program started from a build tree
// without that layout gets an empty result.
std::optional<std::filesystem::path> TerminalView::installedResources() {
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error) return std::nullopt;
    const std::filesystem::path share = program.parent_path().parent_path() / "share" / "ombrix";
    if (!std::filesystem::is_directory(share, error)) return std::nullopt;
    return share;
}

// Opens the faces in the background before a pane needs them and keeps them for the life of the
// program. It is all or nothing: if one of the four styles cannot be opened, the job returns
// before storing the others. A full run stores eight faces, a plain and a cascading one per style.
void TerminalView::prepareFonts(const TerminalPreferences& preferences) {
    dispatch::global_queue().async(
        [name = preferences.fontName, size = preferences.fontSize, cjk = preferences.cjkFont] {
            // The list is allocated once and not freed, so no destructor runs at exit while a
            // queue might still be adding to it. The lock is needed because jobs on the global
            // queue can overlap.
            static std::mutex lock;
            static std::vector<std::shared_ptr<const Font>>* kept =
                new std::vector<std::shared_ptr<const Font>>;
            const std::vector<std::string> languages = GlyphFonts::systemPreferredLanguages();
            std::vector<std::shared_ptr<const Font>> faces;
            // What the cell geometry, the rasteriser and the text composer each open.
            for (const FontStyle style :
                 {FontStyle::Regular, FontStyle::Bold, FontStyle::Italic, FontStyle::BoldItalic}) {
                const std::optional<FontFile> file = resolveFontFile(name, style);
                std::shared_ptr<const Font> face = file ? Font::open(*file, size) : nullptr;
                if (!face) return;
                // The cascading face is built from `*face` first; the next line moves `face` away
                // and leaves it null.
                faces.push_back(GlyphFonts::cascadeFont(*face, cjk, languages));
                faces.push_back(std::move(face));
            }
            // Taken after the slow font opening, so that overlapping jobs wait for each other just
            // for the insertion.
            std::lock_guard guard(lock);
            kept->insert(kept->end(), faces.begin(), faces.end());
        });
}

// Worked out from the current preferences at each call. canPublishRaster() relies on this: it
// compares the result with the appearance a pass was started with, and so notices a theme or
// cursor style that changed while the pass ran.
RenderAppearance TerminalView::renderAppearance() const {
    return TerminalTheme::resolved(preferences_.theme).appearance(preferences_.cursorStyle);
}

// Sends the chrome switch and the theme to the engine. For a local session a failure is thrown to
// the caller, which lets the constructor fail; for a workspace it arrives later in the completion
// and is shown as a status. During construction there is no presenter yet, so chooseRenderer()
// sets the clear colour again.
void TerminalView::syncCoreSettings() {
    const app_json::Value chrome = {{"enabled", preferences_.programChrome}};
    const app_json::Value theme = TerminalTheme::resolved(preferences_.theme).request();
    if (presenter_) presenter_->setClearColor(renderAppearance().background);
    if (!session_->workspace()) {
        session_->call("program_chrome", chrome);
        session_->call("theme", theme);
        return;
    }
    // A workspace session refuses engine calls on the main thread: both go as one job.
    enqueueWorkspace(
        [chrome, theme](TerminalSession& session) {
            session.call("program_chrome", chrome);
            session.call("theme", theme);
            return Data();
        },
        [this](const RequestResult& result) {
            if (!result) return showFailure(result.error());
            poll();
        });
}

void TerminalView::chooseRenderer(const Options& options) {
    // Without a GPU device the application made no share context: the pane draws on the CPU
    // path as a machine without OpenGL does, with nothing to report. Forcing the GPU off still
    // reports it.
    if (!options.forceSoftware &&
        !GLPresenter::environmentForces("OMBRIX_FORCE_METAL_UNAVAILABLE") &&
        !QOpenGLContext::globalShareContext() && !GLPresenterWidget::gpuDevicePresent())
        return;
    // The presenter becomes a child of this widget, which is why the owning pointer is released:
    // Qt's parent ownership takes over. If creation throws, `presenter_` remains null and the pane
    // carries on with CPU drawing.
    try {
        // The host honours OMBRIX_FORCE_METAL_UNAVAILABLE (exactly "1") itself.
        presenter_ =
            GLPresenterWidget::create(options.forceSoftware, options.forceShaderFailure, this)
                .release();
    } catch (const std::exception& error) {
        renderFailed(error.what());
        return;
    }
    // Failures after creation come through this handler and end in the same fallback as a failed
    // creation. The guarded pointer covers a report that arrives after the view has gone.
    presenter_->setFailureHandler([view = QPointer(this)](const std::string& message) {
        if (view) view->renderFailed(message);
    });
    presenter_->setClearColor(renderAppearance().background);
    presenter_->setGeometry(rect());
}

// Reloads the preferences for this pane's profile. A zoomed font survives unrelated changes: with
// a preference of 13 zoomed to 16, a new theme leaves 16, but a new preference of 14 replaces it.
// An engine failure is shown and the new preferences still apply to the drawing.
void TerminalView::preferencesChanged() {
    if (stopped_) return;
    UserDefaults& defaults = preferenceDefaults_ ? *preferenceDefaults_ : UserDefaults::standard();
    TerminalPreferences next = TerminalPreferences::load(defaults).effective(profileID_);
    if (next.fontSize != preferences_.fontSize) fontSize_ = next.fontSize;
    preferences_ = std::move(next);
    try {
        syncCoreSettings();
    } catch (const std::exception& error) {
        show(error);
    }
    // Theme and font can affect any cell, so the damage is reset to mean the whole screen instead
    // of the rows changed since the last pass.
    gridDamage_ = GridDamage{};
    resizeTerminal();
    redraw(false);
}

// ---- geometry ----

const TerminalGeometry::FontLayout& TerminalView::fontLayout() const {
    // The layout is measured again when the font name or the zoomed size differs from the cached
    // one. The returned reference points into the cache, so a caller must not hold it across a
    // font change.
    if (!cachedFont_ || cachedFont_->name != preferences_.fontName ||
        cachedFont_->size != fontSize_) {
        cachedFont_ = TerminalGeometry::fontLayout(preferences_.fontName, fontSize_);
    }
    return *cachedFont_;
}

// Without a native window the ratio is taken as 2. If the real window turns out to have another
// one, canPublishRaster() refuses bitmaps made for the old ratio and a fresh pass follows.
double TerminalView::backingScale() const {
    const QWindow* handle = window()->windowHandle();
    return handle ? handle->devicePixelRatio() : 2.0;
}

// Changes this pane's size and leaves the saved preference alone, which is passed along as the
// base size. The redraw is needed even when the grid comes out the same, because the glyphs
// differ.
void TerminalView::changeFont(std::optional<double> delta) {
    fontSize_ = TerminalGeometry::changedFontSize(fontSize_, delta, preferences_.fontSize);
    resizeTerminal();
    redraw(false);
}

// Can be called after anything that may alter the size, since it sends just what differs from the
// last accepted values. No grid, as with a view too small to hold one, means nothing is sent. A
// value is recorded after its call has succeeded, so a failed one is tried again next time.
void TerminalView::resizeTerminal() {
    if (stopped_ || !session_) return;
    const Size cell = cellSize();
    const auto grid = TerminalGeometry::grid({double(width()), double(height())}, cell);
    if (!grid) return;
    const TerminalGeometry::CellPixels pixels = TerminalGeometry::cellPixels(cell, backingScale());
    if (session_->workspace()) return resizeWorkspace(*grid, pixels);

    if (pixels != lastCellPixels_) {
        try {
            session_->call("cell_size", {{"width", pixels.width}, {"height", pixels.height}});
            lastCellPixels_ = pixels;
        } catch (const std::exception&) {
            // Tried again at the next resize.
        }
    }
    if (grid != lastGrid_) {
        // The new size counts as local interaction, which feeds the refresh interval. A paused
        // wake source is resumed so that output caused by the resize can wake the view.
        lastLocalInteraction_ = uptime();
        if (wakeSource_) wakeSource_->resume();
        try {
            session_->call("resize", {{"cols", grid->cols}, {"rows", grid->rows}});
            lastGrid_ = grid;
        } catch (const std::exception& error) {
            show(error);
        }
    }
}

// Sizes arriving during a request are dropped, not queued. Suppose 100 by 30 is under way while
// the view grows to 110 and then 120 columns: both calls return early, the completion records 100
// by 30, and its resizeTerminal() measures the view afresh and sends 120. The chain ends when
// nothing differs any more.
void TerminalView::resizeWorkspace(TerminalGeometry::Grid grid,
                                   TerminalGeometry::CellPixels pixels) {
    // One resize at a time: sizes that arrive meanwhile are sent by the one its completion
    // starts.
    if (workspaceResizePending_ || session_->workspaceDisconnected()) return;
    const bool gridChanged = grid != lastGrid_;
    const bool pixelsChanged = pixels != lastCellPixels_;
    if (!gridChanged && !pixelsChanged) return;
    // Must be set before the job is handed over: with a full queue enqueueWorkspace() runs the
    // completion before it returns, and that clears the flag. Set afterwards, it would stay true
    // and block later resizes.
    workspaceResizePending_ = true;
    enqueueWorkspace(
        [grid, pixels, gridChanged, pixelsChanged](TerminalSession& session) {
            if (pixelsChanged)
                session.call("cell_size", {{"width", pixels.width}, {"height", pixels.height}});
            if (gridChanged) session.call("resize", {{"cols", grid.cols}, {"rows", grid.rows}});
            return Data();
        },
        [this, grid, pixels](const RequestResult& result) {
            // Cleared on failure too, so that a later resize can try again. The recorded sizes
            // stay untouched then, and no retry starts from here, which would otherwise repeat a
            // failing request without end.
            workspaceResizePending_ = false;
            if (!result) return showFailure(result.error());
            lastCellPixels_ = pixels;
            lastGrid_ = grid;
            resizeTerminal();
            poll();
        });
}

// ---- refresh sources ----

double TerminalView::uptime() const {
    // Seconds on the view's clock. The origin has no meaning of its own, so the values serve for
    // differences and deadlines on this same clock.
    return std::chrono::duration<double>(clock_->now().time_since_epoch()).count();
}

// Made on first use and shared by wakes, the backup timer, frame ticks and focus changes, so that
// their requests are paced together. The interval comes from a callback, which lets visibility,
// focus and the time since the last interaction alter it without rebuilding the object.
FrameRefresh& TerminalView::automaticRefresh() {
    if (!automaticRefresh_) {
        const QPointer<TerminalView> view(this);
        automaticRefresh_ = std::make_unique<FrameRefresh>(
            [view] {
                if (!view) return 0.25;
                return paneRefreshInterval({view->paneVisible(), view->paneFocused(),
                                            view->uptime() - view->lastLocalInteraction_});
            },
            [view] {
                if (view) view->poll();
            },
            *clock_);
    }
    return *automaticRefresh_;
}

// The source watches a duplicate of the session's descriptor. If the session offers none, there is
// no wake source and the view depends on the timer and frame ticks for its polls.
void TerminalView::startWakeSource() {
    const auto fd = session_->duplicateNotifyFD();
    if (!fd) return;
    wakeSource_ = std::make_unique<TerminalWakeSource>(*fd, [view = QPointer(this)] {
        if (view) view->wakeFromCore();
    });
}

// Handles a wake by emptying the pipe and asking for a paced refresh. When the other end has
// closed, the source is removed before updatePolling() runs, since the choice of fast polling
// depends on whether a source exists.
void TerminalView::wakeFromCore() {
    if (stopped_ || !wakeSource_ || wakeSource_->paused()) return;
    if (wakeSource_->drain() == TerminalWakeSource::Drain::Closed) wakeSource_.reset();
    if (paneVisible()) updatePolling();
    if (stopped_) return;
    automaticRefresh().request();
    // While a refresh waits for its interval, further wakes would only wake the loop: the
    // source sleeps until the poll drains the pipe.
    if (automaticRefresh().deadline() && wakeSource_ && !wakeSource_->paused())
        wakeSource_->pause();
}

// Acts on a paused source alone; a running one is drained by its own wake. Draining comes before
// resuming, as old bytes would otherwise wake the loop again at once. poll() does this before it
// fetches, so output that arrives after the drain causes a new wake instead of being missed.
void TerminalView::drainWakeSource() {
    if (!wakeSource_ || !wakeSource_->paused()) return;
    if (wakeSource_->drain() == TerminalWakeSource::Drain::Closed) {
        wakeSource_.reset();
        return;
    }
    wakeSource_->resume();
}

// Begins a short series of extra polls after a workspace has accepted input, to catch the echo
// early. New input restarts the window and the delay, and drops a timer still waiting from the
// previous series.
void TerminalView::startEchoBurst() {
    echoBurstUntil_ = uptime() + echoBurstWindow;
    echoBurstDelay_ = echoBurstFirstDelay;
    echoBurst_.reset();
}

// Called after each fetch, with `unchanged` true when it brought neither a snapshot nor an error.
// While that holds, each round waits twice as long as the last, d, 2d, 4d, up to the longest
// delay.
void TerminalView::continueEchoBurst(bool unchanged) {
    // A change (the echo, most likely) ends the burst: what follows comes with the frames of
    // fast polling. So does a failure, and so does the end of the window.
    if (!unchanged || stopped_ || uptime() >= echoBurstUntil_) {
        // A moment earlier than any clock reading, so the window counts as over until
        // startEchoBurst() opens it again.
        echoBurstUntil_ = -1e300;
        echoBurst_.reset();
        return;
    }
    if (echoBurst_) return;
    echoBurst_ = std::make_unique<dispatch::Timer>(
        dispatch::main_queue(), echoBurstDelay_, std::nullopt,
        [view = QPointer(this)] {
            if (!view || view->stopped_) return;
            // Cleared before the request, because the fetch that follows may need to arm the next
            // timer and an existing one would stop it from doing so.
            view->echoBurst_.reset();
            view->automaticRefresh().request();
        },
        *clock_);
    echoBurstDelay_ = std::min(2 * echoBurstDelay_, echoBurstLongestDelay);
}

// The fallback when no wake comes. It also gives a visible pane with a known native window another
// chance to enter fast polling, and requests a refresh for hidden panes too, whose pace the
// interval callback sets.
void TerminalView::timerTick() {
    if (paneVisible() && !fastPolling_ && watchedHandle_) updatePolling();
    if (!stopped_) automaticRefresh().request();
}

// One frame tick of fast polling. Each tick asks the window for the next, so the chain lasts as
// long as this method renews it; clearing `fastPolling_` is enough to end it, and a tick already
// under way then does nothing.
void TerminalView::linkTick() {
    if (!fastPolling_) return;
    if (stopped_ || !paneVisible()) {
        fastPolling_ = false;
        return;
    }
    automaticRefresh().request();
    if (watchedHandle_) watchedHandle_->requestUpdate();
}

// Qt's window() returns the widget itself when it has no parent. Such a view counts as its own
// window once it has a native handle; before that it is a detached pane and has no host.
QWidget* TerminalView::hostWindow() const {
    QWidget* top = window();
    if (top != this) return top;
    return windowHandle() ? top : nullptr;
}

// Decides whether drawing is worthwhile, and remembers in `shownWindow_` the window it was last
// seen in. A visible window must also be exposed. A window not on screen still counts if this pane
// has not yet been seen in it, so content can be prepared before the first show; once seen and
// then hidden, the same window gives false.
bool TerminalView::paneVisible() {
    QWidget* host = hostWindow();
    if (!host) return false;
    if (host != this && !isVisibleTo(host)) return false;
    if (host == this && isHidden() && shownWindow_ != host) return false;
    if (host->isMinimized()) return false;
    if (host->isVisible()) {
        shownWindow_ = host;
        const QWindow* handle = host->windowHandle();
        return handle && handle->isExposed();
    }
    return !shownWindow_ || shownWindow_ != host;
}

bool TerminalView::paneFocused() const {
    return isActiveWindow() && hasFocus();
}

// Frees the retained frames at the step from visible to hidden, not on later calls while hidden.
// Fast polling is then chosen from whether the screen is animating, whether wakes are available
// and how long ago something changed.
void TerminalView::updatePolling() {
    const bool visible = paneVisible();
    if (renderingWasVisible_ && !visible) releaseRetainedFrames();
    renderingWasVisible_ = visible;
    const bool animating = snapshot_ && snapshot_->animating.value_or(false);
    setFastPolling(wantsFastPolling(animating, wakeSource_ != nullptr, uptime() - lastChange_));
}

void TerminalView::setFastPolling(bool on) {
    // The display link is the window's frame clock: each update request brings one tick.
    if (on && !stopped_ && paneVisible()) {
        watchWindow();
        // Just the first tick is requested here; linkTick() asks for those after it. Without a
        // native window no tick could arrive, so `fastPolling_` stays false.
        if (!fastPolling_ && watchedHandle_) watchedHandle_->requestUpdate();
        fastPolling_ = watchedHandle_ != nullptr;
        return;
    }
    fastPolling_ = false;
}

// Keeps the event filters on the window that currently holds the pane and on its native handle,
// moving them when the pane is reparented or the handle is created late. Repeated calls with
// nothing changed do nothing. When the view is its own window it installs no filter on itself, as
// its show and hide handlers already cover that case.
void TerminalView::watchWindow() {
    QWidget* host = hostWindow();
    if (watchedWindow_ != host) {
        if (watchedWindow_) watchedWindow_->removeEventFilter(this);
        watchedWindow_ = host;
        if (host && host != this) host->installEventFilter(this);
    }
    QWindow* handle = host ? host->windowHandle() : nullptr;
    if (watchedHandle_ != handle) {
        if (watchedHandle_) {
            watchedHandle_->removeEventFilter(this);
            // The lambda connected below would otherwise stay tied to the old window and resize
            // the terminal when that one changes screen.
            QObject::disconnect(watchedHandle_, nullptr, this, nullptr);
        }
        watchedHandle_ = handle;
        if (handle) {
            handle->installEventFilter(this);
            // Another screen may have another pixel ratio: the cell's pixel size follows it.
            connect(handle, &QWindow::screenChanged, this, [this] {
                if (stopped_) return;
                resizeTerminal();
                redraw(false);
            });
        }
    }
}

// Observes the window's events and lets them through: the base class returns false, so painting
// and activation go on as usual. An update request is a frame tick; exposure, showing, hiding and
// state changes bring the polling up to date first, then fetch and draw if the pane can be seen.
bool TerminalView::eventFilter(QObject* watched, QEvent* event) {
    if (watched == watchedHandle_ && event->type() == QEvent::UpdateRequest) linkTick();
    if (watched == watchedHandle_ && event->type() == QEvent::Expose && !stopped_) {
        updatePolling();
        if (paneVisible()) {
            poll();
            redraw(false);
        }
    }
    if (watched == watchedWindow_ && !stopped_ &&
        (event->type() == QEvent::WindowStateChange || event->type() == QEvent::Hide ||
         event->type() == QEvent::Show)) {
        updatePolling();
        if (paneVisible()) {
            poll();
            redraw(false);
        }
    }
    if (watched == watchedWindow_ && event->type() == QEvent::WindowActivate && !stopped_ &&
        hasFocus()) {
        // Noted before the request, because the refresh interval is computed from the time since
        // the last interaction.
        lastLocalInteraction_ = uptime();
        automaticRefresh().request();
    }
    return QWidget::eventFilter(watched, event);
}

// ---- the widget's life ----

bool TerminalView::event(QEvent* event) {
    // Moving to another parent can bring another window, size and pixel ratio. Without a host the
    // frames are freed here directly, and `renderingWasVisible_` is cleared so that
    // updatePolling() does not free them a second time.
    if (event->type() == QEvent::ParentChange && !stopped_) {
        watchWindow();
        if (!hostWindow()) {
            fastPolling_ = false;
            releaseRetainedFrames();
            renderingWasVisible_ = false;
        } else {
            updatePolling();
        }
        resizeTerminal();
        poll();
        if (hostWindow()) redraw(false);
    }
    return QWidget::event(event);
}

void TerminalView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    // The presenter is in no layout, so its geometry has to follow by hand. The redraw covers
    // sizes that leave the grid alone: a few more pixels may give the same columns but need a
    // bitmap of another size.
    if (presenter_) presenter_->setGeometry(rect());
    resizeTerminal();
    redraw(false);
}

void TerminalView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (stopped_) return;
    // The window's native handle may exist only from now on. It must be found before
    // updatePolling(), and the scale it supplies is needed by the resize and the drawing.
    watchWindow();
    updatePolling();
    resizeTerminal();
    poll();
    redraw(false);
}

void TerminalView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!stopped_) updatePolling();
}

void TerminalView::focusInEvent(QFocusEvent* event) {
    QWidget::focusInEvent(event);
    lastLocalInteraction_ = uptime();
    if (!stopped_) automaticRefresh().request();
    keys_->focusIn();
    if (onFocusChange) onFocusChange();
}

void TerminalView::focusOutEvent(QFocusEvent* event) {
    QWidget::focusOutEvent(event);
    keys_->focusOut();
    if (onFocusChange) onFocusChange();
}

void TerminalView::keyPressEvent(QKeyEvent* event) {
    if (!stopped_) keys_->keyPress(*event);
}

void TerminalView::keyReleaseEvent(QKeyEvent* event) {
    if (!stopped_) keys_->keyRelease(*event);
}

void TerminalView::inputMethodEvent(QInputMethodEvent* event) {
    if (!stopped_) keys_->inputMethod(*event);
}

QVariant TerminalView::inputMethodQuery(Qt::InputMethodQuery query) const {
    return keys_->inputMethodQuery(query);
}

// May be called more than once: the closing happens on the first call, and each completion runs
// when it has finished, on a background queue and not on the main thread. With nothing to close,
// the group is empty and the completion is due straight away.
void TerminalView::shutdown(std::function<void()> completion) {
    if (!stopped_) {
        if (onWillShutdown) {
            // Moved out and cleared before the call, so a listener that calls shutdown() again is
            // not called a second time. It runs before `stopped_` is set and can therefore still
            // use the view.
            auto willShutdown = std::move(onWillShutdown);
            onWillShutdown = nullptr;
            willShutdown();
        }
        stopped_ = true;
        if (automaticRefresh_) automaticRefresh_->stop();
        timer_.reset();
        accessibilityValueTimer_.reset();
        echoBurst_.reset();
        fastPolling_ = false;
        wakeSource_.reset();
        if (auto work = session_->prepareClose()) {
            // Entered before the job is queued, so that the notification below cannot fire ahead
            // of it. The matching leave comes after the catch and is reached when closing fails as
            // well.
            shutdownGroup_->enter();
            dispatch::global_queue().async([work = std::move(*work), group = shutdownGroup_] {
                try {
                    work();
                } catch (const std::exception& error) {
                    log::error("pty", std::string("PTY close failed: ") + error.what());
                }
                group->leave();
            });
        }
    }
    shutdownGroup_->notify(dispatch::global_queue(), [completion = std::move(completion)] {
        if (completion) completion();
    });
}

// ---- input ----

void TerminalView::send(const std::string& text, bool paste, bool report) {
    if (stopped_) return;
    // A workspace pane types nothing before its first screen has arrived.
    if (session_->workspace() && !snapshot_) return;
    // Mouse and other reports go the same way as typing but are not counted as input, and further
    // down they do not affect the agent's state.
    if (!report) ++inputCount_;
    lastLocalInteraction_ = uptime();
    // A paused source would not notice the echo of this input, so it is emptied and set running
    // again.
    if (wakeSource_ && wakeSource_->paused()) drainWakeSource();
    auto work = [text, paste](TerminalSession& session) { session.input(text, paste); };
    if (!report && !text.empty() && agentActivity_) {
        // ESC, Ctrl+C and their kitty forms interrupt a working agent.
        const bool interrupt =
            text == "\x1b" || text == "\x03" || text == "\x1b[27u" || text == "\x1b[99;5u";
        const auto state = agentActivity_->state;
        if (state == AgentActivityReport::State::Waiting ||
            (state == AgentActivityReport::State::Working && interrupt)) {
            // The agent's state follows once the engine has accepted the input, and only if the
            // revision is still the one captured here. If the activity was ended meanwhile, as by
            // the shell's exit, the late acceptance leaves it alone. Ordinary text to a working
            // agent does not come this way, since it changes nothing.
            write(std::move(work), [this, interrupt, revision = agentActivityRevision_] {
                if (agentActivityRevision_ == revision) noteAgentInput(interrupt);
            });
            lastChange_ = uptime();
            return updatePolling();
        }
    }
    write(std::move(work));
    lastChange_ = uptime();
    updatePolling();
}

// Runs `work` on the input queue and then `accepted` on the main thread, provided the work did not
// throw and the view is neither gone nor stopped. A failure is shown in the status instead.
// Workspace input also starts the echo burst and a poll; a local session relies on its wakes and
// on fast polling.
void TerminalView::write(std::function<void(TerminalSession&)> work,
                         std::function<void()> accepted) {
    if (stopped_) return;
    if (session_->workspace()) {
        enqueueWorkspace(
            [work = std::move(work)](TerminalSession& session) {
                work(session);
                return Data();
            },
            [this, accepted = std::move(accepted)](const RequestResult& result) {
                if (!result) return showFailure(result.error());
                if (accepted) accepted();
                startEchoBurst();
                poll();
            });
        return;
    }
    // The job holds the session, not the view: it runs even when the pane goes meanwhile.
    inputQueue_.async([session = session_, work = std::move(work), accepted = std::move(accepted),
                       view = QPointer(this)]() mutable {
        try {
            work(*session);
        } catch (const std::exception& error) {
            dispatch::main_queue().async([view, message = std::string(error.what())] {
                if (view && !view->stopped_) view->showFailure(message);
            });
            return;
        }
        if (!accepted) return;
        dispatch::main_queue().async([view, accepted = std::move(accepted)] {
            if (view && !view->stopped_) accepted();
        });
    });
}

// Runs `work` off the main thread and gives its outcome to `completion`. A refusal, for a lost
// connection or a full queue, calls the completion before this method returns, so callers must
// have their state ready. Otherwise it runs later on the main thread, or not at all once the view
// is gone or stopped, which is why callers may capture a bare `this`.
void TerminalView::enqueueWorkspace(std::function<Data(TerminalSession&)> work,
                                    std::function<void(RequestResult)> completion) {
    if (session_->workspaceDisconnected())
        return completion(
            std::unexpected("Workspace disconnected. Attach again from the Shell menu."));
    // A stalled connection must not pile up work without bound: the 65th request is refused.
    if (workspaceRequests_ >= maxWorkspaceRequests)
        return completion(std::unexpected("Workspace input queue is full."));
    ++workspaceRequests_;
    inputQueue_.async([session = session_, work = std::move(work),
                       completion = std::move(completion), view = QPointer(this)]() mutable {
        RequestResult result;
        try {
            result = work(*session);
        } catch (const std::exception& error) {
            result = std::unexpected(std::string(error.what()));
        }
        dispatch::main_queue().async(
            [view, completion = std::move(completion), result = std::move(result)]() mutable {
                if (!view) return;
                // Given back before the completion runs, so that one which sends a follow-up, such
                // as the next resize, finds its place free even when the queue was full.
                --view->workspaceRequests_;
                if (!view->stopped_) completion(std::move(result));
            });
    });
}

// For a local session the engine is called right here and the completion runs before the return;
// for a workspace it runs later. Callers must cope with both orders. The operation's name is
// copied for the queue because a string view may not outlive the call.
void TerminalView::terminalRequest(std::string_view operation, app_json::Value params,
                                   std::function<void(RequestResult)> completion) {
    if (session_->workspace()) {
        enqueueWorkspace([operation = std::string(operation), params = std::move(params)](
                             TerminalSession& session) { return session.call(operation, params); },
                         std::move(completion));
        return;
    }
    RequestResult result;
    try {
        result = session_->call(operation, std::move(params));
    } catch (const std::exception& error) {
        result = std::unexpected(std::string(error.what()));
    }
    completion(std::move(result));
}

// ---- agents ----

void TerminalView::updateAgentActivity(std::optional<AgentActivityReport> report) {
    // An equal report stops here, so the listener hears of changes alone.
    if (report == agentActivity_) return;
    agentActivity_ = std::move(report);
    if (onAgentActivity) onAgentActivity();
}

// Applies accepted input to the agent's state. Waiting plus text becomes Working; Waiting or
// Working plus an interrupt ends the activity; Working plus text and the Error state stay as they
// are.
void TerminalView::noteAgentInput(bool interrupt) {
    if (!agentActivity_) return;
    switch (agentActivity_->state) {
    case AgentActivityReport::State::Waiting: {
        agentAttention_.report("working", true, std::nullopt);
        if (interrupt) return updateAgentActivity(std::nullopt);
        // Changed on a copy, because updateAgentActivity() compares the new report with the stored
        // one. Altering the stored one in place would make them equal and the listener would not
        // be told.
        AgentActivityReport working = *agentActivity_;
        working.state = AgentActivityReport::State::Working;
        return updateAgentActivity(std::move(working));
    }
    case AgentActivityReport::State::Working:
        if (interrupt) updateAgentActivity(std::nullopt);
        return;
    case AgentActivityReport::State::Error: return;
    }
}

// Takes input control back from an agent. Through an approval channel the focus moves at once, the
// answer arrives later, and a poll follows even a refusal. A local session answers directly and
// gets the focus only when the call succeeded.
void TerminalView::reclaimAgentControl(bool focus) {
    if (const auto& approval = session_->workspaceApproval()) {
        if (focus) setFocus(Qt::OtherFocusReason);
        approval->reclaim([view = QPointer(this)](std::exception_ptr error) {
            if (!view || view->stopped_) return;
            if (error) view->showFailure(messageOf(error));
            view->poll();
        });
        return;
    }
    // A workspace's control lease is reachable only through its approval channel.
    if (session_->workspace()) return;
    try {
        session_->reclaimControl();
    } catch (const std::exception& error) {
        return show(error);
    }
    if (focus) setFocus(Qt::OtherFocusReason);
    poll();
}

// ---- status ----

void TerminalView::publishStatus(const std::string& text, PaneStatus::Kind kind,
                                 const std::optional<std::string>& display, bool force) {
    // The last snapshot's control state goes into the status along with the text, so a failure
    // message still carries who controls the input. Before the first snapshot it is empty.
    const std::optional<ControlSummary> control =
        snapshot_ ? snapshot_->control : std::optional<ControlSummary>();
    statuses_.publish(paneStatus(text, kind, display, control), force, onPaneStatus);
}

void TerminalView::show(const std::exception& error) {
    showFailure(error.what());
}

void TerminalView::showFailure(const std::string& message) {
    publishStatus(message, PaneStatus::Kind::Failure, std::nullopt, true);
    errorSound();
}

void TerminalView::errorSound() {
    if (preferences_.errorSound) playSpaced(lastErrorBeep_);
}

void TerminalView::ringBell() {
    if (preferences_.audibleBell) playSpaced(lastBell_);
}

// Lets a sound through at most once a second. After one at 10.0, a request at 10.9 is dropped and
// one at 11.0 plays; dropped requests do not prolong the wait. The caller supplies `last`, and
// bell and error sound have one each, so neither silences the other.
void TerminalView::playSpaced(std::optional<double>& last) {
    // The monotonic clock: a wall clock set back would silence the sound for that long.
    const double now = uptime();
    if (last && now - *last < 1) return;
    last = now;
    if (playAlertSound) playAlertSound();
}

// Switches the pane to CPU drawing after a failure. The failure is kept in `health_`, so later
// snapshots go on reporting it in place of the grid size.
void TerminalView::renderFailed(const std::string& message) {
    const bool presented = presenter_ != nullptr;
    health_.fail(message);
    if (presenter_) {
        presenter_->hide();
        // Deleted later and not here, because the call may come from the presenter's own failure
        // handler. It is hidden at once, since it covers the view that now has to paint.
        presenter_->deleteLater();
        presenter_ = nullptr;
    }
    bitmap_.reset();
    gridDamage_ = GridDamage{};
    publishStatus("Software rendering: " + message, PaneStatus::Kind::Problem, "Software rendering",
                  true);
    log::error("renderer", "OpenGL disabled: " + message);
    update();
    // Starts a CPU pass only when a presenter was lost. If the CPU path itself failed there was
    // none, and a new pass from here could fail the same way again and again.
    if (presented) redraw(false);
}

// ---- the output road ----

void TerminalView::poll() {
    // Starts a fetch unless one is under way or a raster pass is running. Requests during a fetch
    // collapse into a single further poll; those during a pass wait in `pollDeferred_` until the
    // pass has finished.
    if (stopped_) return;
    drainWakeSource();
    if (session_->workspaceDisconnected()) {
        if (!workspaceDisconnectReported_) {
            // Set before the message is shown, so that the repeated polls of a lost workspace
            // report it once and do not sound the error each time.
            workspaceDisconnectReported_ = true;
            showFailure("Workspace disconnected. Attach again from the Shell menu.");
        }
        return;
    }
    if (pollInFlight_) {
        pollAgain_ = true;
        return;
    }
    if (rasterInFlight_) {
        pollDeferred_ = true;
        return;
    }
    pollInFlight_ = true;
    std::optional<std::uint64_t> since;
    // The job gets its own copy of the shown screen, since the main thread may replace `snapshot_`
    // meanwhile. Its revision tells the session what the view already has; an empty answer means
    // nothing new.
    std::optional<Snapshot> base = snapshot_;
    if (base) since = base->revision;
    snapshotQueue_.async([session = session_, base = std::move(base), since, images = imageStore_,
                          view = QPointer(this)]() mutable {
        Fetched fetched;
        try {
            fetched.snapshot = session->snapshot(since, base ? &*base : nullptr);
            // The images are brought up to date before the snapshot goes to the main thread, so
            // that its placements can find their pixels when they are drawn.
            if (fetched.snapshot) images->sync(fetched.snapshot->images, *session);
        } catch (...) {
            fetched.error = std::current_exception();
        }
        dispatch::main_queue().async([view, fetched = std::move(fetched)]() mutable {
            if (!view) return;
            view->pollInFlight_ = false;
            if (view->stopped_) return;
            // Worked out before `fetched` is moved into the next call, which leaves it without
            // usable contents.
            const bool unchanged = !fetched.snapshot && !fetched.error;
            view->applySnapshot(std::move(fetched));
            // Tested again because applySnapshot() calls listeners, for the title or the bell for
            // example, and one of them may shut the view down.
            if (view->stopped_) return;
            view->updatePolling();
            view->continueEchoBurst(unchanged);
            if (view->pollAgain_) {
                view->pollAgain_ = false;
                view->poll();
            }
        });
    });
}

void TerminalView::applySnapshot(Fetched fetched) {
    if (fetched.error) {
        if (session_->workspaceDisconnected()) workspaceDisconnectReported_ = true;
        showFailure(messageOf(fetched.error));
        return;
    }
    if (!fetched.snapshot) return;

    // The old screen is kept until the end of this method, as title, chrome, cursor and
    // announcements are compared with it. The new one is stored before listeners and helpers run,
    // so what they read is current.
    std::optional<Snapshot> previous = std::move(snapshot_);
    snapshot_ = std::move(fetched.snapshot);
    Snapshot& next = *snapshot_;
    // The engine keeps its last selection; the view shows it only while it has one of its own.
    if (!pointerInput_->selectionEnd()) next.clearSelectionMarks();
    if (previous && previous->mouse_mode && !next.mouse_mode) pointerInput_->reportingEnded();
    // Damage adds up over snapshots until a pass takes it, so rows that changed while a pass was
    // running are drawn by the next one.
    gridDamage_.merge(next);
    lastChange_ = uptime();

    publishSnapshotStatus(next);
    keys_->snapshotChanged();
    if (!previous || previous->title != next.title) {
        if (onTitle) onTitle(next.title);
    }
    const auto previousChrome = previous ? previous->chrome : std::optional<ChromeDocument>();
    const auto previousStatus =
        previous ? previous->program_status : std::optional<ProgramStatus>();
    // A change of the program's status alone also calls the listener, although it is passed just
    // the chrome document.
    if ((previousChrome != next.chrome || previousStatus != next.program_status) && onChrome)
        onChrome(next.chrome);
    if (next.bell.value_or(false)) {
        ringBell();
        if (onBell) onBell();
    }

    // True when nothing but image placements can have changed: a partial snapshot, no shift, a
    // list of dirty rows that is present but empty, and an unmoved cursor. A missing list does not
    // count as empty. Leaving out the cursor test would let a plain cursor move go undrawn.
    const bool imageOnly = previous && next.partial.value_or(false) && !next.shift && next.dirty &&
                           next.dirty->empty() && next.cursor == previous->cursor;
    redraw(imageOnly);
    updateAccessibility(previous ? &*previous : nullptr, next);
    clipboard_->applySnapshotWrites(next.clipboard);
}

// The first change of the lines starts a 250 ms timer and later ones do not restart it. The text
// is read when the timer fires, so a burst of changes yields one event, while steady output still
// gets through instead of pushing the event back for ever.
void TerminalView::updateAccessibility(const Snapshot* previous, const Snapshot& next) {
    if ((!previous || previous->lines != next.lines) && !accessibilityValueTimer_) {
        accessibilityValueTimer_ = std::make_unique<dispatch::Timer>(
            dispatch::main_queue(), std::chrono::milliseconds(250), std::nullopt,
            [view = QPointer(this)] {
                if (!view || view->stopped_) return;
                view->accessibilityValueTimer_.reset();
                if (!QAccessible::isActive()) return;
                QString text;
                if (view->snapshot_) {
                    QStringList lines;
                    for (const std::string& line : view->snapshot_->lines)
                        lines << QString::fromStdString(line);
                    text = lines.join('\n');
                }
                // Built while `accessibleText_` still holds the previous text, since the event
                // reports the replacement of the old text by the new from position 0.
                QAccessibleTextUpdateEvent changed(view, 0, view->accessibleText_, text);
                view->accessibleText_ = text;
                QAccessible::updateAccessibility(&changed);
            },
            *clock_);
    }
    if (!announce || !isActiveWindow()) return;
    if (const auto sentence = accessibilityAnnouncement(previous, next)) announce(*sentence);
}

// Chooses one status by rank: exit first, then a terminal error, a rendering failure, an agent in
// control, the program's own status, its chrome, and last the grid, such as "100 cols × 30 rows".
// A higher state hides the lower ones until a snapshot arrives without it.
void TerminalView::publishSnapshotStatus(const Snapshot& next) {
    using Kind = PaneStatus::Kind;
    if (next.exited) {
        if (!next.error && next.exit_code && !exitHandled_) {
            exitHandled_ = true;
            // Queued, not called here, so a listener that closes the pane does not destroy it in
            // the middle of applySnapshot(). The flag above limits this to one call, and an exit
            // with an error or without a code makes none.
            dispatch::main_queue().async([view = QPointer(this)] {
                if (view && view->onExit) view->onExit();
            });
        }
        agentAttention_.report("idle", false, std::nullopt);
        if (agentActivity_) {
            // Makes input still waiting for acceptance stale, so that its completion in send()
            // cannot act on a later activity.
            ++agentActivityRevision_;
            updateAgentActivity(std::nullopt);
        }
        if (next.error) {
            publishStatus(*next.error, Kind::Problem, "Terminal error");
            return;
        }
        // Code 0 gives "Shell exited (0)"; without a code it reads "Shell exited (closed)".
        publishStatus(
            "Shell exited (" + (next.exit_code ? std::to_string(*next.exit_code) : "closed") + ")",
            Kind::Problem);
        return;
    }
    if (next.error) {
        publishStatus(*next.error, Kind::Problem, "Terminal error");
    } else if (health_.failure) {
        publishStatus("Software rendering: " + *health_.failure, Kind::Problem,
                      "Software rendering");
    } else if (next.control && next.control->agent) {
        publishStatus("Agent controls input", Kind::Agent);
    } else if (const auto reported =
                   next.program_status ? next.program_status->presentation() : std::nullopt) {
        publishStatus(*reported, Kind::Program);
    } else if (const auto chrome = next.chrome ? next.chrome->presentation() : std::nullopt) {
        publishStatus(*chrome, Kind::Program);
    } else {
        publishStatus(std::to_string(next.cols) + " cols × " + std::to_string(next.rows) + " rows",
                      Kind::Geometry);
    }
}

// Starts a raster pass for the current snapshot, or notes that one is wanted. A hidden pane draws
// nothing and marks the whole screen as damaged, so its first pass after coming back is complete.
void TerminalView::redraw(bool imageOnly) {
    if (!snapshot_ || width() <= 0 || height() <= 0 || stopped_) return;
    if (!paneVisible()) {
        gridDamage_ = GridDamage{};
        return;
    }
    const TerminalGeometry::FontLayout& font = fontLayout();
    const double scale = backingScale();
    const GridGeometry grid{int(snapshot_->cols), int(snapshot_->rows), font.cell, scale};
    const bool placed = snapshot_->images && !snapshot_->images->empty();

    // Only the images moved: the presenter redraws its layers without a raster pass.
    if (imageOnly && presenter_ && presenterLayered_ && placed && gridDamage_.rows &&
        gridDamage_.rows->empty() && !rasterInFlight_) {
        try {
            presenter_->showImages(*snapshot_->images, imageStore_->copyTable(), grid);
        } catch (const std::exception& error) {
            gridDamage_ = GridDamage{};
            renderFailed(error.what());
        }
        return;
    }
    // The damage is left in place, and rasterFinished() starts another pass for it. However many
    // redraws are asked for meanwhile, one more pass serves them.
    if (rasterInFlight_) {
        rasterPending_ = true;
        return;
    }
    rasterInFlight_ = true;
    rasterPending_ = false;

    RasterPass pass;
    // With a presenter, images on screen make the pass layered, and text without a composition
    // goes to the text composer. Everything else becomes one CPU bitmap: a composition without
    // images, or a pane with no presenter.
    pass.kind = presenter_ && placed                              ? RasterPass::Kind::Layered
                : presenter_ && keys_->composition().text.empty() ? RasterPass::Kind::Text
                                                                  : RasterPass::Kind::Single;
    // A copy of its own, because a fetch that was already running can replace `snapshot_` while
    // the raster queue still reads this one.
    pass.snapshot = std::make_shared<const Snapshot>(*snapshot_);
    pass.appearance = renderAppearance();
    pass.generation = releaseGeneration_;
    pass.grid = grid;
    pass.size = {double(width()), double(height())};

    GridRasterizer::Request& bitmap = pass.bitmap;
    const bool layered = pass.kind == RasterPass::Kind::Layered;
    // The bitmaps keep rows of their last pass only when that pass was of the same kind.
    if (lastTextFramed_ || layered != lastLayered_) {
        bitmap.damage = std::nullopt;
    } else if (layered && gridDamage_.scroll > 0) {
        // Layered passes are given no scroll distance, so a scrolled screen is drawn whole. After
        // a scroll of 3 with one dirty row, a single bitmap can move its rows and draw that one,
        // but the layers have to be drawn again in full.
        bitmap.damage = std::nullopt;
    } else {
        bitmap.damage = gridDamage_.rows;
        bitmap.scroll = layered ? 0 : gridDamage_.scroll;
    }
    bitmap.size = pass.size;
    bitmap.scale = scale;
    bitmap.fontName = font.name;
    bitmap.fontSize = font.size;
    bitmap.cjkFontName = preferences_.cjkFont;
    bitmap.cell = font.cell;
    bitmap.composition = keys_->composition().text;
    if (!layered) bitmap.images = imageStore_->images();
    bitmap.reuse = presenter_ != nullptr;
    bitmap.appearance = pass.appearance;

    TextComposer::Request& text = pass.text;
    // Partial damage makes sense to the composer only if its last frame is the one on screen.
    // After any other kind of pass the damage stays unset and the text is composed in full.
    text.damage = lastTextFramed_ && pass.kind == RasterPass::Kind::Text
                      ? gridDamage_.rows
                      : std::optional<std::set<std::int64_t>>();
    text.scroll = gridDamage_.scroll;
    text.size = pass.size;
    text.scale = scale;
    text.fontName = font.name;
    text.fontSize = font.size;
    text.cell = font.cell;
    text.cjkFontName = preferences_.cjkFont;
    text.appearance = pass.appearance;
    text.deferPublication = true;

    lastLayered_ = layered;
    // The pass has taken the damage, so an empty set, meaning no rows, takes its place. A default
    // GridDamage means the opposite, the whole screen. Paths that drop a pass set that value, or
    // the rows it carried would stay undrawn.
    gridDamage_ = GridDamage{std::set<std::int64_t>{}, 0};
    rasterQueue_.async([this, pass = std::move(pass), view = QPointer(this)]() mutable {
        runRasterPass(pass);
        dispatch::main_queue().async([view, pass = std::move(pass)]() mutable {
            if (view) view->rasterFinished(std::move(pass));
        });
    });
}

void TerminalView::runRasterPass(RasterPass& pass) {
    // On the raster queue: only the rasterisers and the composer are touched here.
    pass.bitmap.snapshot = pass.snapshot.get();
    pass.text.snapshot = pass.snapshot.get();
    try {
        if (pass.kind == RasterPass::Kind::Text) {
            // The composer may decline a screen. The bitmap request was filled in by redraw() as
            // well, so the same pass can go on as a CPU bitmap without returning to the main
            // thread.
            pass.textFrame = textComposer_.compose(pass.text);
            if (pass.textFrame) return;
            pass.kind = RasterPass::Kind::Single;  // not eligible: drawn on the CPU
        }
        if (pass.kind == RasterPass::Kind::Layered) {
            // The two extra rasterisers are made at the first layered pass, so a pane that never
            // shows images does without them. They stay for later passes, which can then reuse
            // their rows.
            if (!rasterizer_.layerPasses) {
                const auto languages = rasterizer_.languages();
                rasterizer_.layerPasses = GridRasterizer::LayerPasses{
                    std::make_unique<GridRasterizer>(GridRasterizer::Layer::Background,
                                                     rasterizer_.batchesGlyphs(), languages),
                    std::make_unique<GridRasterizer>(GridRasterizer::Layer::Foreground,
                                                     rasterizer_.batchesGlyphs(), languages)};
            }
            GridRasterizer::Request layer = pass.bitmap;
            layer.images.clear();
            layer.reuse = true;
            const auto background = rasterizer_.layerPasses->background->render(layer);
            const auto foreground = rasterizer_.layerPasses->foreground->render(layer);
            pass.layers.background = background.bitmap;
            pass.layers.foreground = foreground.bitmap;
            // Joins the two row ranges into one that covers both; an unset range means everything.
            // Ranges 3 to 5 and 8 to 10 give 3 to 10. An empty range, whose ends are equal, is
            // skipped: joined in, 4 to 4 with 8 to 10 would needlessly become 4 to 10.
            if (!background.damage || !foreground.damage) {
                pass.layers.damage = std::nullopt;
            } else if (background.damage->first == background.damage->second) {
                pass.layers.damage = foreground.damage;
            } else if (foreground.damage->first == foreground.damage->second) {
                pass.layers.damage = background.damage;
            } else {
                pass.layers.damage =
                    std::pair(std::min(background.damage->first, foreground.damage->first),
                              std::max(background.damage->second, foreground.damage->second));
            }
            return;
        }
        pass.frame = rasterizer_.render(pass.bitmap);
    } catch (...) {
        // An exception must not leave the queue's job. It travels with the pass to
        // publishRaster(), which reports it on the main thread and switches the renderer.
        pass.error = std::current_exception();
    }
}

// Refuses a pass whose theme, pixel ratio or frame generation has gone out of date while it ran,
// and starts a full one in its place. A deferred poll is taken up here too, because
// rasterFinished() returns after a refusal. If the new pass has started, that poll simply defers
// itself again.
bool TerminalView::canPublishRaster(const RenderAppearance& appearance, int generation,
                                    double scale) {
    if (appearance == renderAppearance() && generation == releaseGeneration_ &&
        scale == backingScale())
        return true;
    gridDamage_ = GridDamage{};
    redraw(false);
    if (pollDeferred_) {
        pollDeferred_ = false;
        poll();
    }
    return false;
}

void TerminalView::rasterFinished(RasterPass pass) {
    // Cleared before anything else, since the redraws and polls below would otherwise take this
    // finished pass for a running one. The kind tested next may differ from the one requested, as
    // a declined text pass ends as a single bitmap.
    rasterInFlight_ = false;
    if (pass.kind != RasterPass::Kind::Text) lastTextFramed_ = false;
    if (stopped_) return;
    if (!canPublishRaster(pass.appearance, pass.generation, pass.grid.scale)) return;
    publishRaster(pass);
    if (rasterPending_) redraw(false);
    if (pollDeferred_) {
        pollDeferred_ = false;
        poll();
    }
}

void TerminalView::publishRaster(RasterPass& pass) {
    if (pass.error) {
        gridDamage_ = GridDamage{};
        return renderFailed(messageOf(pass.error));
    }
    // A pass for another size, or for a pane no longer seen, leaves its rows to the next one.
    const bool needsPresenter = pass.kind != RasterPass::Kind::Single;
    if (pass.size != Size{double(width()), double(height())} || !paneVisible() ||
        (needsPresenter && !presenter_)) {
        gridDamage_ = GridDamage{};
        return;
    }
    try {
        switch (pass.kind) {
        case RasterPass::Kind::Text:
            presenter_->showText(*pass.textFrame, pass.grid);
            // Tells the composer, on the queue where it works, that the frame whose publication
            // was deferred has been shown. It is queued here, ahead of any pass that a later
            // redraw() starts.
            rasterQueue_.async([this] { textComposer_.published(); });
            lastTextFramed_ = true;
            presenterLayered_ = false;
            return;
        case RasterPass::Kind::Layered: {
            // The placements come from the newest snapshot when it has any, as images may have
            // moved during the pass. The pass's own snapshot is the fallback.
            const Snapshot& shown = snapshot_ && snapshot_->images ? *snapshot_ : *pass.snapshot;
            presenter_->showLayers(*pass.layers.background, *pass.layers.foreground,
                                   pass.layers.damage,
                                   shown.images.value_or(std::vector<ImagePlacement>{}),
                                   imageStore_->copyTable(), pass.grid);
            // Lets redraw() handle a later change of images alone without a raster pass, which
            // works only while the layers are what the presenter shows.
            presenterLayered_ = true;
            return;
        }
        case RasterPass::Kind::Single:
            // Kept in the view even with a presenter. Without one, this is the memory that
            // paintEvent() draws from, and update() asks for that paint.
            bitmap_ = std::move(pass.frame.bitmap);
            if (presenter_) {
                presenter_->showBitmap(*bitmap_, pass.frame.damage);
                presenterLayered_ = false;
            }
            update();
            return;
        }
    } catch (const std::exception& error) {
        gridDamage_ = GridDamage{};
        renderFailed(error.what());
    }
}

// Frees bitmaps and textures while the pane is out of sight. The new generation makes
// canPublishRaster() turn away a pass still running, and the cleared flags and damage force the
// next pass to draw everything, as no earlier rows are left to build on. The rasterisers are
// emptied on their own queue, where a running pass finishes first.
void TerminalView::releaseRetainedFrames() {
    ++releaseGeneration_;
    gridDamage_ = GridDamage{};
    bitmap_.reset();
    if (presenter_) presenter_->releaseTextures();
    lastTextFramed_ = false;
    lastLayered_ = false;
    presenterLayered_ = false;
    rasterQueue_.async([this] {
        rasterizer_.releaseFrames();
        textComposer_.releaseFrames();
    });
}

void TerminalView::paintEvent(QPaintEvent*) {
    if (presenter_) return;  // the presenter's widget covers the view
    QPainter painter(this);
    // Painted before the bitmap test, so the pane shows its background colour before the first
    // pass and around a bitmap smaller than the view.
    painter.fillRect(rect(), qcolor(renderAppearance().background));
    if (!bitmap_) return;
    // The bitmap's memory runs top row first, like a QImage's.
    const QImage image(bitmap_->data(), bitmap_->width(), bitmap_->height(), bitmap_->stride(),
                       QImage::Format_ARGB32_Premultiplied);
    // The bitmap is measured in device pixels and the painter in widget units: 1800 pixels at a
    // scale of 2 cover 900 units. The image borrows the bitmap's memory without copying it, so
    // `bitmap_` must stay in place until the drawing is done.
    painter.drawImage(
        QRectF(0, 0, bitmap_->width() / bitmap_->scale(), bitmap_->height() / bitmap_->scale()),
        image);
}

}  // namespace ombrix::app
