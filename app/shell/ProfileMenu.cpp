/*
 * Fills a menu with profile choices and passes the chosen one to the application. attach() ties
 * rebuild() to the menu's opening, and the entries lead to choose() or the settings window. The
 * handlers use this object and its references, so all of them must outlive the attached menus.
 */
#include "app/shell/ProfileMenu.h"

#include <QAction>
#include <QMenu>

#include "app/preferences/TerminalPreferences.h"

namespace ombrix::app {

ProfileMenu::ProfileMenu(Application& app, Kind kind, bool activates, const UserDefaults& defaults)
    : app_(app), kind_(kind), activates_(activates), defaults_(defaults) {}

void ProfileMenu::attach(QMenu* menu) {
    QObject::connect(menu, &QMenu::aboutToShow, menu, [this, menu] { rebuild(menu); });
    // Filled once right away, so the menu has entries even before it is first opened.
    rebuild(menu);
}

void ProfileMenu::rebuild(QMenu* menu) {
    // Deletes the actions the menu owns, and their connections with them, so repeated rebuilds
    // don't pile up handlers.
    menu->clear();
    QObject::connect(menu->addAction(QStringLiteral("Default Settings")), &QAction::triggered, menu,
                     [this] { choose(std::nullopt); });
    const TerminalPreferences preferences = TerminalPreferences::load(defaults_);
    if (!preferences.profiles.empty()) {
        menu->addSeparator();
        for (const TerminalProfile& profile : preferences.profiles) {
            // The name is plain text: an "&" in it is no mnemonic.
            QString name = QString::fromStdString(profile.name);
            name.replace(QLatin1Char('&'), QStringLiteral("&&"));
            QAction* item = menu->addAction(name);
            // The handler keeps a copy of the id, since `preferences` is gone by the time an entry
            // is chosen.
            const std::string id = profile.id.uuidString();
            item->setData(QString::fromStdString(id));
            QObject::connect(item, &QAction::triggered, menu, [this, id] { choose(id); });
        }
    }
    menu->addSeparator();
    QObject::connect(menu->addAction(QStringLiteral("Edit Profiles\u2026")), &QAction::triggered,
                     menu, [this] {
                         app_.showSettings(SettingsTab::Profiles);
                         if (activates_) app_.activate();
                     });
}

void ProfileMenu::choose(const std::optional<std::string>& profile) {
    app_.open(profile, kind_ == Kind::Tab);
    if (activates_) app_.activate();
}

}  // namespace ombrix::app
