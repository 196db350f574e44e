/*
 * Forwards settings and check requests to the updater it owns, and answers that updater's delegate
 * calls by setting or clearing one optional version, the reminder. Each such change goes through
 * setReminder(), which stores the cleaned text and then tells the listener.
 */
#include "app/shell/UpdateController.h"

namespace ombrix::app::updates {

// The updater gets a reference to this object before construction ends; its constructor only
// stores the reference and calls nothing on it.
UpdateController::UpdateController(UserDefaults& defaults, std::string currentVersion,
                                   Updater::WallClock now)
    : controller_(
          std::make_unique<Updater>(*this, defaults, std::move(currentVersion), std::move(now))) {}

UpdateController::~UpdateController() {
    // The updater goes first: its last calls reach this object while it is whole.
    controller_.reset();
}

std::string UpdateController::runningVersion() {
    return OMBRIX_VERSION;
}

bool UpdateController::automaticallyChecksForUpdates() const {
    return controller_->automaticallyChecksForUpdates();
}

void UpdateController::setAutomaticallyChecksForUpdates(bool enabled) {
    controller_->setAutomaticallyChecksForUpdates(enabled);
}

void UpdateController::checkForUpdates() {
    controller_->checkForUpdates();
}

// False keeps the updater's window closed, and willHandleShowingUpdate() then sets the reminder.
// With no callback set, the answer is true.
bool UpdateController::shouldHandleShowingScheduledUpdate(const UpdateItem&, bool) {
    // The person working in a terminal window is not interrupted: the title bars remind instead.
    return !(terminalWindowVisible && terminalWindowVisible());
}

void UpdateController::willHandleShowingUpdate(bool handleShowingUpdate, const UpdateItem& update,
                                               UpdateState) {
    if (handleShowingUpdate) {
        setReminder(std::nullopt);
        return;
    }
    setReminder(update.displayVersionString);
}

void UpdateController::didReceiveUserAttention(const UpdateItem&) {
    setReminder(std::nullopt);
}

void UpdateController::willFinishUpdateSession() {
    setReminder(std::nullopt);
}

void UpdateController::setReminder(const std::optional<std::string>& version) {
    // A version with nothing left after cleaning clears the reminder, just as no version does.
    availableVersion_ = version ? cleanedVersion(*version) : std::nullopt;
    if (onReminderChanged) onReminderChanged(availableVersion_);
}

}  // namespace ombrix::app::updates
