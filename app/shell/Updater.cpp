/*
 * Runs update checks, both timed and asked for, as one session at a time. checkIfDue() and
 * checkForUpdates() lead to fetch(), whose reply passes through finished() to found() or failed();
 * a flag carried along says whether a person is waiting, and without one an error or an empty
 * result is only logged or dropped. A found update stays in update_, shown in the window or left
 * to the delegate's reminder, until windowClosed() ends the session. Timed checks need
 * startUpdater() first; checks asked for do not.
 */
#include "app/shell/Updater.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>

#include <algorithm>

#include "app/bridge/OmbrixError.h"
#include "app/shell/UpdateWindow.h"
#include "app/support/UserDefaults.h"
#include "platform/log.h"

namespace ombrix::app::updates {

namespace {

using std::chrono::system_clock;

constexpr std::string_view category = "updates";
constexpr const char* unreachable = "The update feed could not be downloaded.";
constexpr const char* tooLarge = "The update feed is too large.";
constexpr const char* badAddress = "The update feed's address is not valid.";
/// The timer wakes at least this often, so that a changed wall clock or a sleep is noticed.
constexpr std::chrono::hours longestWait{1};
/// A feed that has not arrived by then counts as unreachable.
constexpr std::chrono::seconds transferLimit{30};

QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

Updater::Updater(UserDriverDelegate& delegate, UserDefaults& defaults, std::string currentVersion,
                 WallClock now, QObject* parent)
    : QObject(parent),
      delegate_(delegate),
      defaults_(defaults),
      currentVersion_(std::move(currentVersion)),
      now_(now ? std::move(now) : WallClock([] { return system_clock::now(); })),
      network_(new QNetworkAccessManager(this)),
      timer_(new QTimer(this)) {
    timer_->setSingleShot(true);
    connect(timer_, &QTimer::timeout, this, &Updater::checkIfDue);
}

Updater::~Updater() {
    // The session ends with the updater, unannounced: its delegate is going too.
    if (window_) {
        window_->disconnect(this);
        delete window_.data();
    }
    if (reply_) {
        // abort() emits finished(), which would otherwise run this object's finished() during its
        // destruction.
        reply_->disconnect(this);
        reply_->abort();
    }
}

bool Updater::checking() const {
    return reply_ != nullptr;
}

UpdateWindow* Updater::window() const {
    return window_;
}

void Updater::startUpdater() {
    if (started_) return;
    started_ = true;
    // On a first start the current time is stored as the last check, so the first timed check
    // comes a full interval later and not at launch. A failed write is logged and the updater runs
    // on.
    if (!lastCheckTime()) {
        try {
            defaults_.setInteger(lastCheckKey, std::chrono::duration_cast<std::chrono::seconds>(
                                                   now_().time_since_epoch())
                                                   .count());
        } catch (const std::exception& error) {
            log::error(category, error.what());
        }
    }
    arm();
}

bool Updater::automaticallyChecksForUpdates() const {
    // Checks are on until a setting says otherwise.
    return defaults_.boolean(automaticChecksKey).value_or(true);
}

void Updater::setAutomaticallyChecksForUpdates(bool enabled) {
    try {
        defaults_.setBool(automaticChecksKey, enabled);
    } catch (const std::exception& error) {
        log::error(category, error.what());
    }
    // Applies the choice at once: turning checks off stops the timer, and turning them on when one
    // is overdue makes it fire without delay. Before startUpdater() this leaves the timer stopped.
    arm();
}

std::optional<system_clock::time_point> Updater::lastCheckTime() const {
    // Seconds from 1970 to the end of 9999; anything else in the file is no time.
    constexpr std::int64_t latest = 253'402'300'799;
    const auto seconds = defaults_.integer(lastCheckKey);
    if (!seconds || *seconds < 0 || *seconds > latest) return std::nullopt;
    return system_clock::time_point(std::chrono::seconds(*seconds));
}

// Sets the timer for the next look at the clock, not necessarily for the next check. With a check
// due in five hours it fires after one; checkIfDue() finds nothing due and arms it again. An
// overdue check gives a negative wait, which is raised to zero.
void Updater::arm() {
    timer_->stop();
    if (!started_ || !automaticallyChecksForUpdates()) return;
    const auto last = lastCheckTime().value_or(now_());
    const auto wait = std::clamp<system_clock::duration>(
        last + checkInterval - now_(), system_clock::duration::zero(), longestWait);
    // Rounded up, so that the timer does not fire a fraction of a millisecond before the check is
    // due.
    timer_->start(std::chrono::ceil<std::chrono::milliseconds>(wait));
}

void Updater::checkIfDue() {
    if (!started_ || !automaticallyChecksForUpdates()) return;
    const auto now = now_();
    const auto last = lastCheckTime();
    // A last check in the future means the clock went back: check now, and the day counts from
    // then.
    const bool due = !last || *last > now || now - *last >= checkInterval;
    // A pending update, an open window or a running request holds a timed check back, so it cannot
    // replace what a person is looking at or has been reminded of.
    if (due && !update_ && !window_ && !reply_) fetch(false);
    // Comes after fetch(), which has stored the new check time that the next wait is counted from.
    arm();
}

// Shows a pending update without a download, joins a request already running, or starts a new one,
// in that order.
void Updater::checkForUpdates() {
    if (update_) {
        if (reminded_) {
            // Cleared first, so the delegate hears of the person's attention once per reminder,
            // even if this is called again.
            reminded_ = false;
            delegate_.didReceiveUserAttention(*update_);
        }
        showUpdate();
        return;
    }
    UpdateWindow& window = showWindow();
    // A scheduled fetch in flight now answers the person.
    if (reply_) {
        // The window already says that it is checking, from its constructor. From here on the
        // result or error is shown, and closing the window cancels the request.
        replyUserInitiated_ = true;
        return;
    }
    // The window may still show the result of an earlier check.
    window.showChecking();
    fetch(true);
}

void Updater::fetch(bool userInitiated) {
    // The time is stored before the download, so a failed attempt counts as a check too and the
    // next timed one waits a full interval.
    try {
        defaults_.setInteger(
            lastCheckKey,
            std::chrono::duration_cast<std::chrono::seconds>(now_().time_since_epoch()).count());
    } catch (const std::exception& error) {
        log::error(category, error.what());
    }
    const QUrl url(qs(defaults_.string(feedURLKey).value_or(std::string(defaultFeedURL))),
                   QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty() ||
        (url.scheme() != QLatin1String("https") && url.scheme() != QLatin1String("http"))) {
        failed(badAddress, userInitiated);
        return;
    }
    QNetworkRequest request(url);
    request.setTransferTimeout(std::chrono::milliseconds(transferLimit).count());
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QStringLiteral("Ombrix/%1").arg(qs(currentVersion_)));
    QNetworkReply* reply = network_->get(request);
    reply_ = reply;
    replyUserInitiated_ = userInitiated;
    connect(reply, &QNetworkReply::readyRead, this, [reply] {
        // Nothing is read before the reply finishes, so the bytes available are all those received
        // so far. The limit thus holds while data arrives, whatever length the server announced.
        if (reply->bytesAvailable() <= feedByteLimit) return;
        // Marked before abort(), because abort() emits finished() and the handler there looks for
        // the mark.
        reply->setProperty("tooLarge", true);
        reply->abort();
    });
    connect(reply, &QNetworkReply::finished, this, [this, reply] { finished(*reply); });
}

void Updater::finished(QNetworkReply& reply) {
    // Deleted later and not here, because this can run inside the reply's own abort(), with its
    // signal handlers still on the stack.
    reply.deleteLater();
    const bool userInitiated = replyUserInitiated_;
    // The request is forgotten before any result is handled, so that a window closed or a check
    // started from there does not see it as running.
    reply_ = nullptr;
    replyUserInitiated_ = false;
    // The two marks are tested before the error, since an aborted reply also carries one and would
    // be reported as unreachable.
    if (reply.property("tooLarge").toBool()) {
        failed(tooLarge, userInitiated);
        return;
    }
    // Cancelled from the window: nothing to tell. (A time-out is a failure like any other.)
    if (reply.property("cancelled").toBool()) return;
    // Zero when no HTTP answer came, which fails the test below.
    const int status = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply.error() != QNetworkReply::NoError || status != 200) {
        // No user name, password or query: they may hold a secret.
        log::error(category,
                   (QStringLiteral("The update feed at %1 failed: %2 (HTTP %3).")
                        .arg(reply.url().toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery),
                             reply.errorString())
                        .arg(status))
                       .toStdString());
        failed(unreachable, userInitiated);
        return;
    }
    const QByteArray bytes = reply.readAll();
    try {
        found(newestUpdate(parseFeed(std::string_view(bytes.constData(),
                                                      static_cast<std::size_t>(bytes.size()))),
                           currentVersion_),
              userInitiated);
    } catch (const OmbrixError& error) {
        failed(error.what(), userInitiated);
    }
}

// For a timed check the delegate may decline the window. The update is then kept with reminded_
// set, the delegate shows its reminder, and a later checkForUpdates() opens the window from
// update_. A check asked for skips the question and is always shown.
void Updater::found(const std::optional<UpdateItem>& update, bool userInitiated) {
    if (!update) {
        if (userInitiated) showWindow().showUpToDate(currentVersion_);
        return;
    }
    bool handle = true;
    if (!userInitiated && delegate_.supportsGentleScheduledUpdateReminders()) {
        const bool focus = QGuiApplication::applicationState() == Qt::ApplicationActive;
        handle = delegate_.shouldHandleShowingScheduledUpdate(*update, focus);
    }
    // Stored before the delegate is told, so that a check it asks for in response finds the update
    // instead of starting a download.
    update_ = update;
    reminded_ = !handle;
    delegate_.willHandleShowingUpdate(handle, *update, UpdateState{userInitiated});
    if (handle) showUpdate();
}

void Updater::failed(const std::string& sentence, bool userInitiated) {
    log::error(category, sentence);
    if (userInitiated) showWindow().showError(sentence);
}

// Needs update_ to be set. When cleaning leaves nothing of the display text, the version used for
// comparing is shown, which is never empty.
void Updater::showUpdate() {
    showWindow().showUpdate(
        cleanedVersion(update_->displayVersionString).value_or(update_->version), currentVersion_);
}

// Opens the window or brings the present one forward; its contents are left to the caller.
UpdateWindow& Updater::showWindow() {
    if (!window_) {
        window_ = new UpdateWindow;
        // Reads update_ at the time of the click, so it follows whichever update the window shows
        // by then.
        window_->onOpenPage = [this] {
            if (!update_) return;
            // The page was checked to be https when the feed was read.
            if (!QDesktopServices::openUrl(QUrl(qs(update_->infoURL))))
                log::error(category, "The release page could not be opened.");
        };
        connect(window_, &QDialog::finished, this, &Updater::windowClosed);
    }
    window_->show();
    window_->raise();
    window_->activateWindow();
    return *window_;
}

void Updater::windowClosed() {
    // The window deletes itself; a check from now on opens a new one.
    window_ = nullptr;
    // Only a request a person waits for is cancelled. abort() leads into finished(), which clears
    // reply_ and, seeing the mark, reports nothing; without the mark it would open a new window
    // with an error.
    if (reply_ && replyUserInitiated_) {
        reply_->setProperty("cancelled", true);
        reply_->abort();
    }
    // The update is dropped even after "Remind Me Later", so the next check downloads the feed
    // again. The state is cleared before the delegate is told, and its reminder goes as well.
    update_.reset();
    reminded_ = false;
    delegate_.willFinishUpdateSession();
}

}  // namespace ombrix::app::updates
