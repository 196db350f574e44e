/*
 * Creates the Settings window on demand and selects the tab before showing it.
 */
#include "app/settings/SettingsPresenter.h"

#include "app/settings/PreferencesWindow.h"

namespace ombrix::app {

SettingsPresenter::SettingsPresenter(SettingsServices services, UserDefaults& defaults)
    : services_(std::move(services)), defaults_(defaults) {}

// Defined here because deleting the window needs its complete type.
SettingsPresenter::~SettingsPresenter() = default;

void SettingsPresenter::showSettings(std::optional<SettingsTab> tab) {
    if (!window_) window_ = std::make_unique<PreferencesWindow>(services_, defaults_);
    if (tab) window_->navigation().setTab(*tab);
    // Clears only the minimized bit, so a maximized window comes back maximized.
    window_->setWindowState(window_->windowState() & ~Qt::WindowMinimized);
    window_->show();
    window_->raise();
    window_->activateWindow();
}

}  // namespace ombrix::app
