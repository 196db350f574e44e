// Which tab the Settings window shows: the seven tabs in their order, and the one value that the
// application and the window's tab bar both read and write.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>

namespace ombrix::app {

/// The tabs of the Settings window, in the tab bar's order.
enum class SettingsTab : std::uint8_t {
    Appearance,
    Profiles,
    Sessions,
    Sound,
    Keyboard,
    Agents,
    Updates
};

/// Every tab, in the tab bar's order.
inline constexpr std::array<SettingsTab, 7> allSettingsTabs = {
    SettingsTab::Appearance, SettingsTab::Profiles, SettingsTab::Sessions, SettingsTab::Sound,
    SettingsTab::Keyboard,   SettingsTab::Agents,   SettingsTab::Updates};

/// The tab's label in the tab bar.
constexpr std::string_view label(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::Appearance: return "Appearance";
    case SettingsTab::Profiles: return "Profiles";
    case SettingsTab::Sessions: return "Sessions";
    case SettingsTab::Sound: return "Sound";
    case SettingsTab::Keyboard: return "Keyboard";
    case SettingsTab::Agents: return "Agents";
    case SettingsTab::Updates: return "Updates";
    }
    return "Appearance";
}

/// The selected tab of one Settings window, `Appearance` at first. The application sets it to
/// open the window on a tab; the tab bar sets it on each click and follows every change. Main
/// thread only.
class SettingsNavigation {
public:
    [[nodiscard]] SettingsTab tab() const { return tab_; }

    /// Selects `tab`; the observer runs when it differs from the current one.
    void setTab(SettingsTab tab);

    /// The one observer of changes (the window's tab bar), called with the new tab.
    void onChange(std::function<void(SettingsTab)> observer) { observer_ = std::move(observer); }

private:
    SettingsTab tab_ = SettingsTab::Appearance;
    std::function<void(SettingsTab)> observer_;
};

}  // namespace ombrix::app
