// What the Settings window asks of the application above it: the quick terminal's hot key, the
// updater's automatic checks, and the Agents tab's pane. The application implements them; the
// window holds none of them for longer than it lives.
#pragma once

#include <cstdint>
#include <functional>

class QWidget;

namespace ombrix::app {

class UserDefaults;

/// The quick terminal as Apply drives it. Main thread only.
class QuickTerminalHotKey {
public:
    virtual ~QuickTerminalHotKey() = default;

    /// Registers the hot key of `choice` (0 to 2) when `enabled`, else removes it. Throws
    /// OmbrixError with its sentence ("Invalid quick terminal shortcut.", "Quick terminal
    /// shortcut is unavailable or already in use (N). Choose another shortcut.") and keeps the
    /// hot key that was registered before.
    virtual void configure(bool enabled, std::int64_t choice) = 0;

    /// Puts a visible quick terminal away (its terminals keep running); nothing when hidden.
    virtual void hide() = 0;
};

/// The updater's side of the Updates tab. Main thread only.
class UpdateController {
public:
    virtual ~UpdateController() = default;

    /// Whether the updater checks for updates on its own.
    [[nodiscard]] virtual bool automaticallyChecksForUpdates() const = 0;
    /// Sets that flag; cannot fail.
    virtual void setAutomaticallyChecksForUpdates(bool enabled) = 0;
    /// Starts a check that the user asked for, whatever the flag says.
    virtual void checkForUpdates() = 0;
};

/// Builds the Agents tab's pane on the window's user defaults, as a child of `parent`. The pane
/// acts on its own: the window's draft and Apply neither read nor change it.
using AgentsPaneFactory = std::function<QWidget*(UserDefaults& defaults, QWidget* parent)>;

/// The application's services a Settings window uses. Without an updater, the Updates tab's
/// switch and button are disabled and Apply leaves the flag alone; without a hot key, Apply
/// skips its hot-key step; without a pane factory, the Agents tab stays empty.
struct SettingsServices {
    UpdateController* updater = nullptr;
    QuickTerminalHotKey* quickTerminal = nullptr;
    AgentsPaneFactory agentsPane;
};

}  // namespace ombrix::app
