/*
 * Stores a changed tab before notifying, so an observer that sets the same tab again causes no
 * loop.
 */
#include "app/settings/SettingsNavigation.h"

namespace ombrix::app {

void SettingsNavigation::setTab(SettingsTab tab) {
    if (tab == tab_) return;
    tab_ = tab;
    if (observer_) observer_(tab);
}

}  // namespace ombrix::app
