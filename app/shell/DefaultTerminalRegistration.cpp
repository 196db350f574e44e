/*
 * Reads and changes the default handler of two file types by running xdg-mime on a worker thread.
 * Refreshing and setting share one path: the worker changes what it was asked to, then queries
 * every type and returns an outcome by value. The object's members are touched only back on its
 * own thread, where the outcome is stored and `changed` is emitted. A setting run reports its
 * failures after that.
 */
#include "app/shell/DefaultTerminalRegistration.h"

#include <QAction>
#include <QFutureWatcher>
#include <QProcess>
#include <QtConcurrent/QtConcurrentRun>

#include <utility>

#include "app/shell/DesktopEntry.h"
#include "app/view/DefaultTerminal.h"

namespace ombrix::app {

namespace {

/// xdg-mime may wait on the desktop's own tools; a hung one must not hold the item forever.
constexpr int xdgMimeTimeoutMs = 30'000;

// A status of 0 is success; -1 covers a program that did not start, did not finish in time or
// crashed.
struct Run {
    int status = -1;
    QString output;
    /// xdg-mime's own message, or ours when it did not run or finish.
    QString message;
};

// Blocks until the program ends or times out, so it belongs on the worker, not on the main thread.
Run xdgMime(const QStringList& arguments) {
    QProcess process;
    process.start(QStringLiteral("xdg-mime"), arguments);
    if (!process.waitForStarted())
        return {-1, {}, QStringLiteral("xdg-mime could not be started.")};
    if (!process.waitForFinished(xdgMimeTimeoutMs)) {
        process.kill();
        // Waits for the killed process to end before `process` is destroyed.
        process.waitForFinished();
        return {-1, {}, QStringLiteral("xdg-mime did not finish within 30 seconds.")};
    }
    Run run;
    run.output = QString::fromUtf8(process.readAllStandardOutput()).trimmed();
    // The exit code means something only after a normal exit, so a crash is mapped to -1.
    run.status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    run.message = QString::fromUtf8(process.readAllStandardError()).trimmed();
    // The message falls back from error output to standard output to a made-up sentence, so it is
    // never empty. A silent exit with code 3 gives "xdg-mime ended with status 3."
    if (run.message.isEmpty()) run.message = run.output;
    if (run.message.isEmpty()) {
        run.message = QStringLiteral("xdg-mime ended with status %1.").arg(run.status);
    }
    return run;
}

}  // namespace

const QStringList& DefaultTerminalRegistration::types() {
    static const QStringList list{QString::fromLatin1(DefaultTerminal::unixExecutableType),
                                  QString::fromLatin1(DefaultTerminal::shellScriptType)};
    return list;
}

DefaultTerminalRegistration::DefaultTerminalRegistration(QString shareDir, QString executable,
                                                         QObject* parent)
    : QObject(parent), shareDir_(std::move(shareDir)), executable_(std::move(executable)) {}

DefaultTerminalRegistration::~DefaultTerminalRegistration() = default;

// A type counts as done only if its handler is our entry and that entry is ours. With `ours_` true
// and one of the two types handled by another program, only that one is returned; with `ours_`
// false, or before any query has finished, both are.
QStringList DefaultTerminalRegistration::typesToChange() const {
    QStringList result;
    for (const QString& type : types()) {
        const auto handler = handlers_.find(type);
        const bool byUs = ours_ && handler != handlers_.end() &&
                          handler->second == QLatin1String(DesktopEntry::desktopId);
        if (!byUs) result.push_back(type);
    }
    return result;
}

void DefaultTerminalRegistration::refresh() {
    if (running_ > 0) {
        // Any number of refreshes during a run collapse into one follow-up query, started when the
        // last run ends.
        queryAgain_ = true;
        return;
    }
    run({});
}

// Does nothing while a setting run is under way or when no type needs changing. It may start
// beside a running query, which is why `running_` is a count and not a flag.
void DefaultTerminalRegistration::setAsDefaultTerminal() {
    if (setting_) return;
    QStringList types = typesToChange();
    if (types.isEmpty()) return;
    setting_ = true;
    // Emitted after `setting_` is raised, so listeners see the busy state before the work starts.
    emit changed();
    run(std::move(types));
}

void DefaultTerminalRegistration::run(QStringList toSet) {
    const bool registration = !toSet.isEmpty();
    ++running_;
    auto* watcher = new QFutureWatcher<Outcome>(this);
    // Connected before the future is set, so a worker that finishes quickly cannot be missed.
    connect(watcher, &QFutureWatcher<Outcome>::finished, this, [this, watcher, registration] {
        // Lowered before `finish` emits its signals, so a listener that calls `refresh` from there
        // can start a query directly when no other run is left.
        --running_;
        finish(watcher->result(), registration);
        watcher->deleteLater();
        if (queryAgain_ && running_ == 0) {
            queryAgain_ = false;
            run({});
        }
    });
    // The worker holds its own copies: it may still run while the program's statics go away.
    watcher->setFuture(QtConcurrent::run([shareDir = shareDir_, executable = executable_,
                                          toSet = std::move(toSet), toQuery = types()] {
        Outcome outcome;
        // A plain query never writes the desktop entry; it is installed only when setting, and
        // only if the present one is not ours.
        if (!toSet.isEmpty() && !DesktopEntry::isOurs(executable)) {
            if (auto error = DesktopEntry::install(shareDir, executable)) {
                outcome.failures.push_back(*error);
            }
        }
        // Failures are collected rather than ending the loop, so one refused type does not keep
        // the other from being set.
        for (const QString& type : toSet) {
            const Run set =
                xdgMime({QStringLiteral("default"), QLatin1String(DesktopEntry::desktopId), type});
            if (set.status != 0) outcome.failures.push_back(set.message);
        }
        // Queried after the changes, so the outcome holds what the system now reports rather than
        // what was requested.
        for (const QString& type : toQuery) {
            const Run query = xdgMime({QStringLiteral("query"), QStringLiteral("default"), type});
            outcome.handlers[type] = query.status == 0 ? query.output : QString();
        }
        outcome.ours = DesktopEntry::isOurs(executable);
        return outcome;
    }));
}

void DefaultTerminalRegistration::finish(const Outcome& outcome, bool registration) {
    handlers_ = outcome.handlers;
    ours_ = outcome.ours;
    known_ = true;
    // Only the setting run clears this; a query that finishes meanwhile leaves it raised.
    if (registration) setting_ = false;
    emit changed();
    if (registration && !outcome.failures.isEmpty()) {
        emit failed(QStringLiteral("Ombrix could not be set as the default terminal.\n\n") +
                    outcome.failures.join(u'\n'));
    }
}

void DefaultTerminalRegistration::connectAction(QAction* action) {
    action_ = action;
    connect(action, &QAction::triggered, this, &DefaultTerminalRegistration::setAsDefaultTerminal);
    const auto validate = [this] {
        if (action_) action_->setEnabled(canSet());
    };
    // With the action as context, the connection ends when the action is destroyed. The direct
    // call after it sets the initial state, as `changed` may not fire for a while.
    connect(this, &DefaultTerminalRegistration::changed, action, validate);
    validate();
}

}  // namespace ombrix::app
