// The application's side of the updater: it owns the updater, forwards checks the person asks
// for, and turns scheduled updates into a gentle reminder (a title-bar button in every terminal
// window) while a terminal window is visible, instead of the updater's own window.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/settings/SettingsServices.h"
#include "app/shell/Updater.h"

namespace ombrix::app::updates {

/// Main thread only; one per application, created with it.
class UpdateController final : public ombrix::app::UpdateController, public UserDriverDelegate {
public:
    /// Creates the updater without starting it (`controller().startUpdater()` does), with this
    /// object as its delegate; `now` is the updater's wall clock.
    explicit UpdateController(UserDefaults& defaults, std::string currentVersion = runningVersion(),
                              Updater::WallClock now = {});
    ~UpdateController() override;

    /// The version of this build.
    [[nodiscard]] static std::string runningVersion();

    [[nodiscard]] Updater& controller() const { return *controller_; }
    /// The cleaned version of the update being reminded of; nothing when there is none.
    [[nodiscard]] const std::optional<std::string>& availableVersion() const {
        return availableVersion_;
    }

    /// Called with `availableVersion` after every change request, changed or not.
    std::function<void(const std::optional<std::string>&)> onReminderChanged;
    /// Whether a terminal window of the application is visible; none when unset.
    std::function<bool()> terminalWindowVisible;

    // The Settings window's updater, also the reminder button's and the menu's action.
    [[nodiscard]] bool automaticallyChecksForUpdates() const override;
    void setAutomaticallyChecksForUpdates(bool enabled) override;
    void checkForUpdates() override;

    // UserDriverDelegate
    [[nodiscard]] bool supportsGentleScheduledUpdateReminders() const override { return true; }
    [[nodiscard]] bool shouldHandleShowingScheduledUpdate(const UpdateItem& update,
                                                          bool immediateFocus) override;
    void willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& update,
                                 UpdateState state) override;
    void didReceiveUserAttention(const UpdateItem& update) override;
    void willFinishUpdateSession() override;

private:
    void setReminder(const std::optional<std::string>& version);

    std::optional<std::string> availableVersion_;
    std::unique_ptr<Updater> controller_;
};

}  // namespace ombrix::app::updates
