/*
 * Opens folders as terminal windows at once and takes programs through a confirmation, a new
 * window and a wait for the shell prompt before typing their command line. open() sorts the URLs
 * and, until finishPendingOpens() has run, merges them into pendingOpen_; presentOpens() later
 * queues a step for each program. An accepted program passes from openRunnable() to run() to
 * sendLaunchLine(), whose timer calls tick() until the line is typed or given up. Its key sits
 * first in confirming_, then in launching_, which keeps out a second request for it. Alerts and
 * steps share one queue, driven by showNext().
 */
#include "app/shell/OpenRequests.h"

#include <QApplication>
#include <QMessageBox>
#include <QMimeDatabase>
#include <QPushButton>

#include <algorithm>
#include <functional>
#include <memory>
#include <utility>

#include "app/view/widgets/TerminalView.h"
#include "platform/clock.h"
#include "platform/error.h"

namespace ombrix::app {

namespace {

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string text(const QString& value) {
    return value.toStdString();
}

}  // namespace

// One launch from sendLaunchLine() until the deferred sweep in finish(). It lives behind a
// unique_ptr because the timer's handler holds its raw address, which must survive growth of
// launches_.
struct OpenRequests::Launch {
    std::string line;
    std::string path;
    QString key;
    // The file as it was before the confirmation was shown; run() and tick() compare the file on
    // disk with it again.
    DefaultTerminal::FileIdentity identity;
    QPointer<TerminalView> view;
    std::optional<std::string> expectedDirectory;
    // The view's input count when the wait began; any other count at typing time means input has
    // reached the view since.
    std::int64_t expectedInputCount = 0;
    DefaultTerminal::LaunchClock clock;
    QTimer timer;
    bool finished = false;
};

// When `step` is set, showNext() runs it and ignores the other fields; otherwise they describe a
// message box.
struct OpenRequests::Alert {
    /// A step to run instead of an alert.
    std::function<void()> step;
    QString title;
    QString text;
    QStringList buttons;
    std::function<void(const QString&)> answer;
};

OpenRequests::OpenRequests(Application& app, Clock clock, QObject* parent)
    : QObject(parent),
      app_(app),
      clock_(clock ? std::move(clock) : Clock(&ombrix::clock::uptime_seconds)) {}

OpenRequests::~OpenRequests() {
    // The box belongs to the alert host or to nobody, never to this object, so it has to be
    // disposed of here. Its answer is dropped, since the connections end with this object.
    if (alert_) alert_->deleteLater();
}

QMessageBox* OpenRequests::currentAlert() const {
    return alert_;
}

void OpenRequests::open(const QList<QUrl>& urls, bool fromDesktop) {
    std::vector<DefaultTerminal::OpenItem> items;
    for (const QUrl& url : urls) {
        // A URL that is no local file stays in the list as an empty item, so documentOpen() still
        // gets to see it.
        items.push_back(
            {url.isLocalFile() ? std::optional(text(url.toLocalFile())) : std::nullopt});
    }
    // Lists the file's own MIME type first and then all its ancestors, so a match on a general
    // type also covers the types derived from it.
    const DefaultTerminal::ContentTypeLookup lookup = [](const std::string& path) {
        const QMimeType type = QMimeDatabase().mimeTypeForFile(qs(path));
        DefaultTerminal::ContentTypes types{text(type.name())};
        for (const QString& ancestor : type.allAncestors()) types.push_back(text(ancestor));
        return types;
    };
    const DefaultTerminal::DocumentOpen request =
        DefaultTerminal::documentOpen(items, DefaultTerminal::openLimit, fromDesktop, lookup);

    for (const std::string& folder : request.folders.directories) {
        try {
            app_.createTerminalWindow(folder);
            // Reached only when the window was created: a folder that throws leaves the flag
            // alone, and the launch can still open a window of its own.
            if (!launched_) openedFolderAtLaunch_ = true;
        } catch (const Error& error) {
            inform(qs(error.message()), {});
        }
    }
    if (launched_) {
        app_.activate();
        presentOpens(request.runnable, request.skippedRunnables + request.folders.skipped, false);
        return;
    }
    if (!pendingOpen_) pendingOpen_.emplace();
    // The folders merged here are already open. finishPendingOpens() reads only the programs and
    // the skipped counts, so they don't open twice.
    pendingOpen_->merge(request, DefaultTerminal::openLimit);
    if (!request.runnable.empty()) openedFolderAtLaunch_ = true;
}

void OpenRequests::finishPendingOpens() {
    launched_ = true;
    if (!pendingOpen_) return;
    // The request is moved out and the member reset before anything is presented, so a second call
    // finds nothing pending and presents nothing again.
    const DefaultTerminal::DocumentOpen pending = std::move(*pendingOpen_);
    pendingOpen_.reset();
    app_.activate();
    presentOpens(pending.runnable, pending.folders.skipped + pending.skippedRunnables, true);
}

void OpenRequests::presentOpens(const std::vector<std::string>& programs, int skipped,
                                bool openWindowIfNone) {
    const int windows = app_.windowCount();
    for (const std::string& path : programs) {
        const QString key = qs(DefaultTerminal::canonicalPath(path));
        // The same program is already being confirmed or launched.
        if (confirming_.contains(key) || launching_.contains(key)) continue;
        // The key must go in before then(), which may run openRunnable() immediately. Its early
        // exits erase the key; inserted afterwards, it would stay behind and block that program
        // from then on.
        confirming_.insert(key);
        then([this, path, key] { openRunnable(path, key); });
    }
    if (skipped > 0) {
        inform(qs(DefaultTerminal::skippedMessage(skipped)),
               qs(DefaultTerminal::skippedInformativeText));
    }
    if (openWindowIfNone) {
        // Both counts must be zero. If one window was open when presenting began and the user
        // closed it during an alert, the earlier count is 1 and no new window appears.
        then([this, windows] {
            if (windows == 0 && app_.windowCount() == 0) app_.openUntitledWindow();
        });
    }
}

void OpenRequests::openRunnable(const std::string& path, const QString& key) {
    const std::string folder = DefaultTerminal::folderOf(path);
    const QString cannotRun = qs(DefaultTerminal::cannotRunTitle);
    // Only tests whether the path can be put into a launch line at all; the result is discarded.
    // run() builds the line that is typed, for the shell the new window really has.
    if (!DefaultTerminal::launchLine(path, DefaultTerminal::LaunchShell::posix)) {
        confirming_.erase(key);
        offerFolder(folder, cannotRun, qs(DefaultTerminal::unsafePathText));
        return;
    }
    const std::string shell = DefaultTerminal::resolvedShell(app_.configuredShell(),
                                                             DefaultTerminal::processEnvironment());
    if (!DefaultTerminal::launchShell(shell)) {
        confirming_.erase(key);
        offerFolder(folder, cannotRun, qs(DefaultTerminal::unsupportedShellText(shell, path)));
        return;
    }
    // Taken before the question is asked, so that the user's "Run" applies to this file and not to
    // one put in its place while the alert was open.
    const std::optional<DefaultTerminal::FileIdentity> identity =
        DefaultTerminal::fileIdentity(path);
    if (!identity) {
        confirming_.erase(key);
        inform(cannotRun, qs(DefaultTerminal::missingFileText));
        return;
    }
    ask(qs(DefaultTerminal::runConfirmationTitle(path)),
        qs(DefaultTerminal::runConfirmationText(path)),
        {QStringLiteral("Run"), QStringLiteral("Open Folder"), QStringLiteral("Cancel")},
        [this, path, key, folder, identity = *identity](const QString& button) {
            // From here the key is free unless run() gets as far as sendLaunchLine(), which puts
            // it in launching_. After a refusal or an early failure the program can be requested
            // again.
            confirming_.erase(key);
            if (button == QLatin1String("Run")) {
                run(path, key, identity);
            } else if (button == QLatin1String("Open Folder")) {
                openFolder(folder);
            }
        });
}

void OpenRequests::run(const std::string& path, const QString& key,
                       const DefaultTerminal::FileIdentity& identity) {
    // A file that has disappeared gives an empty optional, which never equals an identity, so it
    // is reported as changed too.
    if (DefaultTerminal::fileIdentity(path) != identity) {
        inform(qs(DefaultTerminal::fileChangedTitle), qs(DefaultTerminal::fileChangedText));
        return;
    }
    TerminalView* view = nullptr;
    try {
        view = app_.createTerminalWindow(DefaultTerminal::folderOf(path));
    } catch (const Error& error) {
        inform(qs(error.message()), {});
        return;
    }
    if (!view) return;
    // The view's own shell decides the quoting, as it may differ from the configured one checked
    // before the confirmation. If no line can be made for it, the new window stays open and only
    // the typing is given up.
    const std::optional<DefaultTerminal::LaunchShell> shell =
        DefaultTerminal::launchShell(view->shellPath());
    const std::optional<std::string> line =
        shell ? DefaultTerminal::launchLine(path, *shell) : std::nullopt;
    if (!line) {
        inform(qs(DefaultTerminal::cannotRunTitle),
               qs(DefaultTerminal::untypedShellText(view->shellPath())));
        return;
    }
    sendLaunchLine(*line, path, key, identity, view, std::nullopt);
}

void OpenRequests::offerFolder(const std::string& folder, const QString& title,
                               const QString& message) {
    ask(title, message, {QStringLiteral("Open Folder"), QStringLiteral("Cancel")},
        [this, folder](const QString& button) {
            if (button == QLatin1String("Open Folder")) openFolder(folder);
        });
}

void OpenRequests::openFolder(const std::string& folder) {
    try {
        app_.createTerminalWindow(folder);
    } catch (const Error& error) {
        inform(qs(error.message()), {});
    }
}

// --- Alerts, one at a time ------------------------------------------------------------------

void OpenRequests::ask(QString title, QString text, QStringList buttons,
                       std::function<void(const QString&)> answer) {
    auto alert = std::make_unique<Alert>();
    alert->title = std::move(title);
    alert->text = std::move(text);
    alert->buttons = std::move(buttons);
    alert->answer = std::move(answer);
    followUps_.push_back(std::move(alert));
    // While an answer or step is running, the entry is only queued; the showNext() that follows it
    // picks the entry up. Showing it here would put a new alert up in the middle of that answer.
    if (!answering_) showNext();
}

void OpenRequests::then(std::function<void()> step) {
    auto alert = std::make_unique<Alert>();
    alert->step = std::move(step);
    followUps_.push_back(std::move(alert));
    if (!answering_) showNext();
}

void OpenRequests::showNext() {
    // What an answer or a step queued comes before what was already waiting.
    while (!followUps_.empty()) {
        // insertAt_ rises with each insertion to keep the new entries in their own order: with A
        // and B in followUps_ and C waiting, alerts_ becomes A, B, C.
        alerts_.insert(alerts_.begin() + static_cast<std::ptrdiff_t>(insertAt_),
                       std::move(followUps_.front()));
        followUps_.pop_front();
        ++insertAt_;
    }
    insertAt_ = 0;
    while (!alert_ && !alerts_.empty()) {
        std::unique_ptr<Alert> next = std::move(alerts_.front());
        alerts_.pop_front();
        if (next->step) {
            answering_ = true;
            next->step();
            answering_ = false;
            // The call starts over so that whatever the step queued is moved to the front before
            // the next waiting entry is taken.
            showNext();
            return;
        }
        auto* box = new QMessageBox(QMessageBox::Warning, next->title, next->title,
                                    QMessageBox::NoButton, app_.alertHost());
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->setWindowModality(Qt::ApplicationModal);
        box->setInformativeText(next->text);
        // inform() passes no labels, in which case Qt supplies an OK button itself. Otherwise the
        // first label becomes the default button, such as "Run" in Run, Open Folder, Cancel.
        for (const QString& label : next->buttons) {
            const bool cancel = label == QLatin1String("Cancel");
            QPushButton* button =
                box->addButton(label, cancel ? QMessageBox::RejectRole : QMessageBox::AcceptRole);
            if (box->buttons().size() == 1) box->setDefaultButton(button);
        }
        // An alert ends once: answered, or destroyed with the window it stood over, which
        // counts as no button and lets the queue go on after that window is gone.
        auto conclude = std::make_shared<std::function<void(const QString&)>>(
            [this, answer = std::move(next->answer)](const QString& button) {
                answering_ = true;
                if (answer) answer(button);
                answering_ = false;
                showNext();
            });
        connect(box, &QMessageBox::finished, this, [this, box, conclude] {
            const QAbstractButton* clicked = box->clickedButton();
            const QString button = clicked ? clicked->text() : QString();
            // Cleared before the answer runs, because the box still exists at this point and
            // showNext() shows nothing while alert_ is set.
            alert_ = nullptr;
            // Emptying the shared function makes the answer run once: when the closed box is later
            // deleted, the destroyed handler finds nothing left to call.
            if (auto run = std::exchange(*conclude, nullptr)) run(button);
        });
        connect(box, &QObject::destroyed, this, [this, conclude] {
            if (!*conclude) return;
            // Queued because the box, and perhaps its host window, is still being torn down; the
            // answer may open windows or the next alert.
            QMetaObject::invokeMethod(
                this,
                [conclude] {
                    if (auto run = std::exchange(*conclude, nullptr)) run(QString());
                },
                Qt::QueuedConnection);
        });
        alert_ = box;
        box->show();
    }
}

// --- Launch lines ---------------------------------------------------------------------------

void OpenRequests::sendLaunchLine(const std::string& line, const std::string& path,
                                  const QString& key, const DefaultTerminal::FileIdentity& identity,
                                  TerminalView* view,
                                  const std::optional<std::string>& expectedDirectory) {
    auto launch = std::make_unique<Launch>();
    launch->line = line;
    launch->path = path;
    launch->key = key;
    launch->identity = identity;
    launch->view = view;
    launch->expectedDirectory = expectedDirectory;
    // `view` must not be null here. This count is the baseline that tick() compares with just
    // before typing.
    launch->expectedInputCount = view->inputCount();
    launch->clock = {0, clock_()};
    launching_.insert(key);
    // Qt's timers also fire while a modal alert runs; the tick leaves that time out itself.
    launch->timer.setInterval(static_cast<int>(DefaultTerminal::launchTickSeconds * 1000));
    Launch* raw = launch.get();
    connect(&launch->timer, &QTimer::timeout, this, [this, raw] { tick(*raw); });
    launch->timer.start();
    launches_.push_back(std::move(launch));
}

void OpenRequests::tickLaunches() {
    // Indexing with a fresh size check copes with launches added during a tick. finish() never
    // removes entries directly, so the positions hold.
    for (std::size_t i = 0; i < launches_.size(); ++i) {
        if (!launches_[i]->finished) tick(*launches_[i]);
    }
}

void OpenRequests::tick(Launch& launch) {
    if (launch.finished) return;
    TerminalView* view = launch.view;
    // The pane was closed or its shell ended, so there is nothing left to type into and the launch
    // ends without an alert.
    if (!view || view->stopped()) {
        finish(launch);
        return;
    }
    DefaultTerminal::LaunchObservation seen;
    seen.now = clock_();
    seen.modal = QApplication::activeModalWidget() != nullptr;
    seen.shellIntegrated = view->shellIntegrated();
    seen.expectedDirectory = launch.expectedDirectory;
    if (!seen.modal) {
        // An unreadable state only means the prompt is not ready yet.
        try {
            seen.state = view->session()->shellState();
        } catch (const Error&) {
        }
    }
    const DefaultTerminal::LaunchStep step = DefaultTerminal::launchTick(launch.clock, seen);
    if (step.kind == DefaultTerminal::LaunchStep::Kind::Wait) return;
    // Finishing first stops the timer and frees the key before any alert or typing, so a line is
    // sent at most once. `launch` stays usable below because finish() leaves its removal to the
    // event loop.
    finish(launch);
    const QString title = qs(DefaultTerminal::launchFailureTitle(launch.path));
    if (step.kind == DefaultTerminal::LaunchStep::Kind::Stop) {
        inform(title, qs(step.text));
        return;
    }
    // A ready prompt is not enough: user input, text being composed or a changed file since the
    // wait began can still refuse the line. For example, a count of 3 at the start and 4 now sets
    // inputChanged.
    DefaultTerminal::LaunchTyping typing;
    typing.inputChanged = view->inputCount() != launch.expectedInputCount;
    typing.composing = !view->composition().text.empty();
    typing.state = std::move(seen.state);
    typing.expectedDirectory = launch.expectedDirectory;
    typing.identity = launch.identity;
    typing.currentIdentity = DefaultTerminal::fileIdentity(launch.path);
    if (const std::optional<std::string> refusal = DefaultTerminal::launchRefusal(typing)) {
        inform(title, qs(*refusal));
        return;
    }
    view->send(DefaultTerminal::launchInput(launch.line), false, false);
}

void OpenRequests::finish(Launch& launch) {
    launch.finished = true;
    launch.timer.stop();
    launching_.erase(launch.key);
    // The timer may be the one calling: drop finished launches once it has returned.
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Sweeps every finished launch, so when several end before this runs, the first call
            // removes them all and the later ones find nothing.
            std::erase_if(launches_, [](const std::unique_ptr<Launch>& l) { return l->finished; });
        },
        Qt::QueuedConnection);
}

}  // namespace ombrix::app
