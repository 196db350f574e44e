/*
 * Builds the menu actions from one table and notes in a separate layout list where each action,
 * separator and profile submenu belongs. Installing on a window replays that list into the
 * window's bar, so the menus are made anew per bar while the actions are shared. A triggered
 * command item goes through command() to perform(), which tries the application, then the active
 * terminal window, then a few fallbacks for other windows; items with a function of their own
 * bypass that route. Targets are looked up when an item is triggered, since one action serves many
 * windows.
 */
#include "app/shell/MainMenu.h"

#include <QAction>
#include <QApplication>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QMessageBox>
#include <QWidget>
#include <QWindow>

#include <functional>

#include "app/windows/CommandWindow.h"
#include "app/windows/WindowCommands.h"

namespace ombrix::app {

namespace {

// The values index the menus that install() makes from `menuTitles`, so both lists must keep the
// same order: Edit is 2 and lands in the third menu.
enum class Menu { Ombrix, Shell, Edit, View, Window };

constexpr const char* menuTitles[] = {"Ombrix", "Shell", "Edit", "View", "Window"};

// The length is passed along because a string view need not end in a null character.
QString qs(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

void showAbout() {
    // Application-modal and parentless, shown without blocking.
    auto* about = new QMessageBox(QMessageBox::NoIcon, QStringLiteral("About Ombrix"),
                                  QStringLiteral("Ombrix"), QMessageBox::Ok);
    about->setInformativeText(QStringLiteral("A terminal for command-line coding agents."));
    about->setWindowModality(Qt::ApplicationModal);
    // No parent will delete the box, so closing it has to.
    about->setAttribute(Qt::WA_DeleteOnClose);
    about->show();
}

}  // namespace

/// One row of the menu table. `command` items route their command; `run` items have an action
/// of their own; items with neither are built disabled until what they open exists.
struct MainMenu::Item {
    Menu menu;
    const char* name;
    std::string_view title;
    std::string_view key;
    std::optional<NativeCommand> command = std::nullopt;
    std::function<void()> run = {};
    bool enabled = true;
    Submenu submenu = Submenu::None;
};

// Fills the actions and the layout completely before any bar can be installed. The order of the
// rows is the order within each menu, and later calls of install() and addTo() copy whatever
// stands here.
MainMenu::MainMenu(Application& app, const UserDefaults& defaults)
    : app_(app),
      owner_(std::make_unique<QObject>()),
      windowProfiles_(app, ProfileMenu::Kind::Window, false, defaults),
      tabProfiles_(app, ProfileMenu::Kind::Tab, false, defaults) {
    using C = NativeCommand;
    // The name stays null: make() takes the object name from the command's raw value instead,
    // which is what action() must then be asked for.
    auto cmd = [](Menu menu, C c, bool enabled = true) {
        return Item{menu, nullptr, title(c), linuxKey(c), c, {}, enabled};
    };
    // Such an item does nothing by itself. Its owner finds it by `name`, connects it and enables
    // it, as OmbrixApplication does with "new-workspace"; renaming a row makes action() return
    // null there.
    auto later = [](Menu menu, const char* name, std::string_view title,
                    std::string_view key = {}) {
        return Item{menu, name, title, key, std::nullopt, {}, false};
    };
    const std::vector<Item> items = {
        {Menu::Ombrix, "about-ombrix", "About Ombrix", {}, {}, showAbout},
        cmd(Menu::Ombrix, C::Settings),
        cmd(Menu::Ombrix, C::SoundSettings),
        cmd(Menu::Ombrix, C::CheckUpdates),
        later(Menu::Ombrix, "enable-local-agent-requests", "Enable Local Agent Requests"),
        later(Menu::Ombrix, "agent-event-timeline", "Agent Event Timeline\u2026"),
        later(Menu::Ombrix, "agent-request-history", "Agent Request History\u2026"),
        cmd(Menu::Ombrix, C::AgentIntegrations),
        later(Menu::Ombrix, "export-agent-events", "Export Agent Events\u2026"),
        later(Menu::Ombrix, "make-default-terminal", "Make Ombrix the Default Terminal"),
        {Menu::Ombrix, nullptr, {}, {}},
        {Menu::Ombrix, "quit-ombrix", "Quit Ombrix", "Ctrl+Shift+Q", {}, [this] { app_.quit(); }},

        cmd(Menu::Shell, C::QuickTerminal),
        cmd(Menu::Shell, C::NewWindow),
        cmd(Menu::Shell, C::NewTab),
        cmd(Menu::Shell, C::Split),
        cmd(Menu::Shell, C::ClosePane),
        {Menu::Shell, nullptr, {}, {}},
        later(Menu::Shell, "new-workspace", "New Workspace\u2026"),
        later(Menu::Shell, "attach-workspace", "Attach Workspace\u2026"),
        later(Menu::Shell, "end-workspace", "End Workspace\u2026"),
        {Menu::Shell, nullptr, {}, {}},
        cmd(Menu::Shell, C::RestartTerminal),
        later(Menu::Shell, "resume-agent-conversation", "Resume Agent Conversation"),
        later(Menu::Shell, "new-agent-task", "New Agent Task\u2026"),
        later(Menu::Shell, "review-agent-task", "Review Agent Task\u2026"),
        later(Menu::Shell, "window-layouts", "Window Layouts"),
        {Menu::Shell, nullptr, {}, {}},
        {Menu::Shell,
         "new-window-with-profile",
         "New Window with Profile",
         {},
         {},
         {},
         true,
         Submenu::WindowProfiles},
        {Menu::Shell,
         "new-tab-with-profile",
         "New Tab with Profile",
         {},
         {},
         {},
         true,
         Submenu::TabProfiles},

        {Menu::Edit, "cut", "Cut", "Ctrl+Shift+X", {}, [] { respond("cut()", {}); }},
        {Menu::Edit,
         "copy-selection",
         "Copy Selection",
         linuxKey(C::Copy),
         {},
         [] { respond("copy()", C::Copy); }},
        {Menu::Edit,
         "paste-text",
         "Paste Text",
         linuxKey(C::Paste),
         {},
         [] { respond("paste()", C::Paste); }},
        {Menu::Edit,
         "select-all",
         "Select All",
         "Ctrl+Shift+A",
         {},
         [] { respond("selectAll()", {}); }},
        {Menu::Edit,
         "reclaim-terminal-control",
         "Reclaim Terminal Control",
         {},
         {},
         [] { respond("reclaimAgentControl()", C::ReclaimControl); }},
        {Menu::Edit, nullptr, {}, {}},
        cmd(Menu::Edit, C::Find),
        cmd(Menu::Edit, C::FindNext),
        cmd(Menu::Edit, C::FindPrevious),
        cmd(Menu::Edit, C::FindAll),

        {Menu::View,
         "command-palette",
         "Command Palette\u2026",
         "Ctrl+Shift+P",
         {},
         [] {
             // With neither a terminal window nor its palette active, the key does nothing.
             if (CommandWindow* window = commandWindow(QApplication::activeWindow()))
                 window->showPalette();
         }},
        cmd(Menu::View, C::FontIncrease),
        cmd(Menu::View, C::FontDecrease),
        cmd(Menu::View, C::FontReset),

        {Menu::Window,
         "minimize",
         "Minimize",
         "Ctrl+Shift+M",
         {},
         [] {
             if (QWidget* window = QApplication::activeWindow()) window->showMinimized();
         }},
        {Menu::Window,
         "enter-full-screen",
         "Enter Full Screen",
         linuxKey(C::ToggleFullScreen),
         {},
         [] { windowCommands::toggleFullScreen(QApplication::activeWindow()); }},
        cmd(Menu::Window, C::AgentOverview, false),
        later(Menu::Window, "next-agent-needing-attention", "Next Agent Needing Attention",
              "Ctrl+Shift+Alt+N"),
        {Menu::Window, nullptr, {}, {}},
        cmd(Menu::Window, C::PreviousTab),
        cmd(Menu::Window, C::NextTab),
        cmd(Menu::Window, C::PreviousPane),
        cmd(Menu::Window, C::NextPane),
        {Menu::Window, nullptr, {}, {}},
    };
    for (const Item& item : items) make(item);
    static const char* const digits[] = {"1", "2", "3", "4", "5", "6", "7", "8"};
    // Steps 0 to 7 select a tab by position and step 8 stands for the last one. For n = 2 the item
    // is "show-tab-3" with Ctrl+Shift+3 and selects index 2; for n = 8 it is "show-last-tab" with
    // Ctrl+Shift+9. `digits` has eight entries, so `last` has to be tested before it is indexed.
    for (int n = 0; n <= 8; ++n) {
        const bool last = n == 8;
        const std::string name = last ? "show-last-tab" : "show-tab-" + std::string(digits[n]);
        const std::string title = last ? "Show Last Tab" : "Show Tab " + std::string(digits[n]);
        const std::string key = "Ctrl+Shift+" + std::string(last ? "9" : digits[n]);
        // The row just points into `name`, `title` and `key`, which live until the end of this
        // round; make() copies them into Qt strings before it returns.
        make({Menu::Window, name.c_str(), title, key, {}, [n] {
                  if (CommandWindow* window = commandWindow(QApplication::activeWindow()))
                      window->selectTab(n);
              }});
    }
    // The app's other windows (settings, the agent windows, a task's review) have no menu bar:
    // each gets the actions as it becomes the key window, so that their keys work there too.
    // Dialogs and sheets keep only their own keys.
    QObject::connect(qApp, &QGuiApplication::focusWindowChanged, owner_.get(),
                     [this](QWindow* focused) {
                         // Qt reports a null window when focus leaves the application.
                         if (!focused) return;
                         // Goes through the widgets because the signal brings a QWindow while
                         // actions belong to a QWidget. A window is met again each time it gains
                         // focus; Qt moves an action that is already there instead of adding it
                         // twice.
                         for (QWidget* window : QApplication::topLevelWidgets())
                             if (window->windowHandle() == focused &&
                                 window->windowType() == Qt::Window && !commandWindow(window))
                                 addTo(window);
                     });
}

// Destroying `owner_` deletes the actions, which are its children, and cuts the connections made
// with it as context.
MainMenu::~MainMenu() = default;

// Turns one row into a layout entry and, for an ordinary item, an action. Separators and submenus
// return null, as they have no action.
QAction* MainMenu::make(const Item& item) {
    // A row with neither name nor command is a separator, so an item that has to appear needs one
    // of the two.
    if (!item.name && !item.command) {
        layout_.push_back({static_cast<int>(item.menu), nullptr, Submenu::None});
        return nullptr;
    }
    // Each bar builds its own submenu, so action() finds nothing under the names of these rows.
    if (item.submenu != Submenu::None) {
        layout_.push_back({static_cast<int>(item.menu), nullptr, item.submenu});
        return nullptr;
    }
    auto* action = new QAction(owner_.get());
    action->setObjectName(item.command ? qs(rawValue(*item.command))
                                       : QString::fromLatin1(item.name));
    QString text = qs(item.title);
    if (!item.key.empty()) {
        // The portable form reads "Ctrl+Shift+Q" the same way in any interface language.
        action->setShortcut(QKeySequence::fromString(qs(item.key), QKeySequence::PortableText));
        // The menu shows the key as the table writes it, the same text the palette shows.
        text += QLatin1Char('\t') + qs(item.key);
    }
    action->setText(text);
    action->setEnabled(item.enabled);
    if (item.command) {
        // The command travels as text in the action's data, and command() reads it back when the
        // item is triggered.
        action->setData(qs(rawValue(*item.command)));
        QObject::connect(action, &QAction::triggered, owner_.get(),
                         [this, action] { command(action); });
    } else if (item.run) {
        QObject::connect(action, &QAction::triggered, owner_.get(), item.run);
    }
    actions_.push_back(action);
    layout_.push_back({static_cast<int>(item.menu), action, Submenu::None});
    return action;
}

// The menus belong to `bar`, the actions to `owner_`: closing a window destroys its menus and
// leaves the actions intact for the other bars.
void MainMenu::install(QMenuBar* bar) {
    std::vector<QMenu*> menus;
    for (const char* title : menuTitles) menus.push_back(bar->addMenu(QString::fromLatin1(title)));
    for (const Placed& placed : layout_) {
        // An entry is placed by its menu's index, so rows of different menus could be mixed in the
        // table without changing the result.
        QMenu* menu = menus[static_cast<std::size_t>(placed.menu)];
        if (placed.action) {
            menu->addAction(placed.action);
        } else if (placed.submenu == Submenu::None) {
            menu->addSeparator();
        } else {
            // The layout keeps only the kind of a submenu, so its title and object name are
            // written again here and must match the table.
            const bool windows = placed.submenu == Submenu::WindowProfiles;
            QMenu* sub = menu->addMenu(windows ? QStringLiteral("New Window with Profile")
                                               : QStringLiteral("New Tab with Profile"));
            sub->setObjectName(windows ? QStringLiteral("new-window-with-profile")
                                       : QStringLiteral("new-tab-with-profile"));
            (windows ? windowProfiles_ : tabProfiles_).attach(sub);
        }
    }
    // The full-screen item says what it does to the window whose menu opens, as the desktop's
    // own window menus do.
    QMenu* windowMenu = menus[static_cast<std::size_t>(Menu::Window)];
    // The menu is the context of the connection, so the captured `bar` is not used after its menu
    // is gone. The action is shared, so the new text shows in every bar; setting it at each
    // opening makes it fit the window at hand.
    QObject::connect(windowMenu, &QMenu::aboutToShow, windowMenu, [this, bar] {
        // Setting the text replaces all of it, the key after the tab included, so the key is
        // appended again.
        if (QAction* item = action("enter-full-screen"))
            item->setText(QString::fromLatin1(bar->window()->isFullScreen() ? "Exit Full Screen"
                                                                            : "Enter Full Screen") +
                          QLatin1Char('\t') + qs(linuxKey(NativeCommand::ToggleFullScreen)));
    });
}

// Adding an action does not hand over ownership, so `window` may be destroyed at any time without
// harm to the actions.
void MainMenu::addTo(QWidget* window) {
    for (QAction* action : actions_) window->addAction(action);
}

QAction* MainMenu::action(std::string_view name) const {
    for (QAction* action : actions_) {
        if (action->objectName() == qs(name)) return action;
    }
    return nullptr;
}

// Data that is not text, or text that names no command, ends here without effect.
void MainMenu::command(const QAction* item) {
    const QVariant data = item->data();
    if (data.typeId() != QMetaType::QString) return;
    if (const auto c = nativeCommand(data.toString().toStdString())) perform(*c);
}

// The active window is read once, before anything runs, so that the anchor, the target and the
// fallback of one command are the same window even if carrying it out moves the focus.
void MainMenu::perform(NativeCommand command) {
    QWidget* key = QApplication::activeWindow();
    CommandWindow* terminal = commandWindow(key);
    if (performAppCommand(command, terminal)) return;
    if (terminal) {
        terminal->perform(command, nullptr);
        return;
    }
    // Nobody carried it out: with another window in front, copy and paste reach its focused
    // field and Close Pane closes it.
    switch (command) {
    // No command is passed along: it would be meant for a terminal window, and at this point none
    // is active.
    case NativeCommand::Copy: respond("copy()", std::nullopt); break;
    case NativeCommand::Paste: respond("paste()", std::nullopt); break;
    case NativeCommand::ClosePane:
        if (key) key->close();
        break;
    default: break;
    }
}

// True means that the application took the command, not that it succeeded. Terminal windows also
// reach this through OmbrixApplication, with themselves as the anchor. A command added here no
// longer gets to the window's own perform().
bool MainMenu::performAppCommand(NativeCommand command, CommandWindow* anchor) {
    switch (command) {
    case NativeCommand::NewWindow: app_.newTerminalWindow(); return true;
    case NativeCommand::Settings: app_.showSettings(std::nullopt); return true;
    case NativeCommand::SoundSettings: app_.showSettings(SettingsTab::Sound); return true;
    case NativeCommand::AgentIntegrations: app_.showSettings(SettingsTab::Agents); return true;
    case NativeCommand::QuickTerminal: app_.toggleQuickTerminal(); return true;
    case NativeCommand::CheckUpdates: app_.checkForUpdates(); return true;
    case NativeCommand::FindAll: app_.findInAllTerminals(anchor); return true;
    case NativeCommand::AgentOverview: app_.showAgentOverview(); return true;
    case NativeCommand::SaveLayout: app_.saveLayoutFromMenu(); return true;
    case NativeCommand::AgentTimeline: app_.showAgentTimeline(); return true;
    default: return false;
    }
}

// The result is null for a null window and for windows such as settings or dialogs, which sends
// their commands to the fallbacks. The constructor also uses this to tell which windows need the
// actions added.
CommandWindow* MainMenu::commandWindow(QWidget* window) {
    if (!window) return nullptr;
    if (auto* terminal = dynamic_cast<CommandWindow*>(window)) return terminal;
    // The palette is a tool window of the terminal window it shows over.
    if (window->windowType() == Qt::Tool && window->parentWidget())
        return dynamic_cast<CommandWindow*>(window->parentWidget()->window());
    return nullptr;
}

// The focused widget comes first, so Copy in a text field copies from the field and not from the
// pane. Without a command, as for Cut and Select All, nothing happens when the widget does not
// take the slot.
void MainMenu::respond(const char* slot, std::optional<NativeCommand> command) {
    if (windowCommands::sendToFocusWidget(slot) || !command) return;
    // A terminal pane acts on it through its window.
    if (CommandWindow* window = commandWindow(QApplication::activeWindow()))
        window->perform(*command, nullptr);
}

}  // namespace ombrix::app
