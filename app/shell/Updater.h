// The updater: fetches the update feed (its URL a user default), offers the newest release above
// the running version, checks once a day while automatic checks are on, and shows what it found
// in its own window, whose one action opens the release page. It downloads and installs nothing.
#pragma once

#include <QObject>
#include <QPointer>
#include <QUrl>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/shell/UpdateFeed.h"

class QNetworkAccessManager;
class QNetworkReply;
class QTimer;

namespace ombrix::app {
class UserDefaults;
}

namespace ombrix::app::updates {

class UpdateWindow;

/// The check that found an update.
struct UpdateState {
    bool userInitiated = false;
};

/// What the updater asks of the application before it shows an update, and tells it after.
class UserDriverDelegate {
public:
    virtual ~UserDriverDelegate() = default;

    /// Whether the application reminds of a scheduled update itself instead of the window.
    [[nodiscard]] virtual bool supportsGentleScheduledUpdateReminders() const = 0;
    /// Whether the updater shows a scheduled update in its window; `immediateFocus`: the
    /// application is active.
    [[nodiscard]] virtual bool shouldHandleShowingScheduledUpdate(const UpdateItem& update,
                                                                  bool immediateFocus) = 0;
    /// An update is about to be shown, by the updater's window when `handleShowingUpdate`, else
    /// by the application's reminder.
    virtual void willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& update,
                                         UpdateState state) = 0;
    /// The person turned to an update that was only reminded of: the window now shows it.
    virtual void didReceiveUserAttention(const UpdateItem& update) = 0;
    /// The update session ends: the window closed.
    virtual void willFinishUpdateSession() = 0;
};

/// Main thread only.
class Updater final : public QObject {
public:
    using WallClock = std::function<std::chrono::system_clock::time_point()>;

    /// The user defaults of the updater: the feed's URL, whether it checks on its own, and when it
    /// last checked (seconds since the epoch).
    static constexpr std::string_view feedURLKey = "updateFeedURL";
    static constexpr std::string_view automaticChecksKey = "automaticallyChecksForUpdates";
    static constexpr std::string_view lastCheckKey = "lastUpdateCheckTime";
    static constexpr std::string_view defaultFeedURL = "https://vantor.com/ombrix/appcast.xml";
    /// Automatic checks come this long apart.
    static constexpr std::chrono::hours checkInterval{24};
    /// A feed larger than this is refused.
    static constexpr qint64 feedByteLimit = 1 << 20;

    /// `defaults`: where its settings live; `currentVersion`: the running version; `now`: the
    /// wall clock (tests pass their own). Does not start: see `startUpdater`.
    Updater(UserDriverDelegate& delegate, UserDefaults& defaults, std::string currentVersion,
            WallClock now = {}, QObject* parent = nullptr);
    ~Updater() override;

    /// Starts the daily schedule. The first start begins it: the first automatic check comes a
    /// day later.
    void startUpdater();
    [[nodiscard]] bool started() const { return started_; }

    /// A check the person asked for, whatever the flag says: brings an update that is only
    /// reminded of to the window, else fetches the feed and shows the result in the window.
    void checkForUpdates();

    /// On by default.
    [[nodiscard]] bool automaticallyChecksForUpdates() const;
    void setAutomaticallyChecksForUpdates(bool enabled);

    /// What the daily timer runs: a scheduled check when started, automatic checks are on, no
    /// update session is open, and a day has passed since the last check.
    void checkIfDue();
    [[nodiscard]] std::optional<std::chrono::system_clock::time_point> lastCheckTime() const;
    /// A fetch of the feed is in flight.
    [[nodiscard]] bool checking() const;

    /// The window of the open session, if any.
    [[nodiscard]] UpdateWindow* window() const;
    [[nodiscard]] const std::string& currentVersion() const { return currentVersion_; }

private:
    void arm();
    void fetch(bool userInitiated);
    void finished(QNetworkReply& reply);
    void found(const std::optional<UpdateItem>& update, bool userInitiated);
    void failed(const std::string& sentence, bool userInitiated);
    /// The session's update in its window.
    void showUpdate();
    /// The session's window, made when first needed and raised.
    UpdateWindow& showWindow();
    void windowClosed();

    UserDriverDelegate& delegate_;
    UserDefaults& defaults_;
    std::string currentVersion_;
    WallClock now_;
    QNetworkAccessManager* network_;
    QTimer* timer_;
    bool started_ = false;
    /// The fetch in flight and whether the person asked for it.
    QPointer<QNetworkReply> reply_;
    bool replyUserInitiated_ = false;
    /// The update of the open session; `reminded` while only the application's reminder shows it.
    std::optional<UpdateItem> update_;
    bool reminded_ = false;
    QPointer<UpdateWindow> window_;
};

}  // namespace ombrix::app::updates
