// The Settings window's edit state without its widgets: a draft of the terminal preferences and
// of the updater's automatic checks, the message line, the selected profile, and what the
// window's buttons do with them (Apply, the profile list's buttons, Clear History).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/base/UUID.h"
#include "app/preferences/Fonts.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/support/NotificationCenter.h"

namespace ombrix::app {

class QuickTerminalHotKey;
class UpdateController;
class UserDefaults;
struct SettingsServices;

/// The records a Settings window edits: as last loaded or applied, and as the controls show
/// them. Dirty while either pair differs, so an edit undone by hand makes it clean again.
struct PreferencesDraft {
    TerminalPreferences saved;  ///< as loaded or applied, with outside confirmation changes
    TerminalPreferences draft;  ///< as the controls show and edit it
    bool savedAutomaticChecks = false;
    bool automaticChecks = false;

    [[nodiscard]] bool isDirty() const {
        return draft != saved || automaticChecks != savedAutomaticChecks;
    }

    /// Takes in the two confirmation switches that terminals store on their own: each one the
    /// user has not changed here follows `stored`; the saved record follows it in every case.
    /// Every other stored value stays out of the window, and the next Apply overwrites it.
    void mergeConfirmations(const TerminalPreferences& stored);

    friend bool operator==(const PreferencesDraft&, const PreferencesDraft&) = default;
};

/// One Settings window's state and actions. Built from the stored record and the updater's
/// flag; every change runs the observer, which redraws the controls. Lives as long as its window,
/// so unapplied edits survive hiding it. Main thread only.
class PreferencesState {
public:
    /// Loads the draft from `defaults` and the updater's flag, and starts merging the
    /// confirmation switches from each "OmbrixTerminalPreferencesChanged". `defaults` and the
    /// services must outlive the state.
    PreferencesState(const SettingsServices& services, UserDefaults& defaults,
                     std::optional<SettingsFontChoices> fonts);
    PreferencesState(const PreferencesState&) = delete;
    PreferencesState& operator=(const PreferencesState&) = delete;

    [[nodiscard]] const PreferencesDraft& state() const { return state_; }
    [[nodiscard]] const TerminalPreferences& draft() const { return state_.draft; }
    /// The message line: the sentence of the last failed Apply or Clear History, else empty.
    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] UserDefaults& defaults() const { return defaults_; }

    /// Changes the drafted record.
    void edit(const std::function<void(TerminalPreferences&)>& change);
    /// Changes the drafted automatic-checks flag.
    void setAutomaticChecks(bool enabled);

    /// Validates the draft (profiles first), configures the hot key as drafted (hiding the quick
    /// terminal when it is off), stores the record and sets the updater's flag, stopping at the
    /// first failure: its sentence becomes the message line and the draft stays dirty; steps
    /// already done are not undone. Success makes the draft clean and empties the line.
    void apply();

    /// Empties the folder history at once, outside the draft; the message line shows the
    /// failure, or becomes empty.
    void clearFolderHistory();
    /// Asks the updater for a check at once; the draft is neither applied nor changed.
    void checkForUpdates();
    /// Whether an updater stands behind the Updates tab.
    [[nodiscard]] bool hasUpdater() const { return updater_ != nullptr; }

    // The profile list.
    [[nodiscard]] const std::optional<UUID>& selectedProfile() const { return selectedProfile_; }
    void selectProfile(std::optional<UUID> id);
    /// Selects the first profile when none is selected (each time the list is shown).
    void selectFirstProfileIfNone();
    /// The drafted profile of `id`, or nothing when the draft has none.
    [[nodiscard]] const TerminalProfile* profile(const UUID& id) const;
    /// Changes the drafted profile of `id`; nothing when the draft has none.
    void editProfile(const UUID& id, const std::function<void(TerminalProfile&)>& change);
    /// Appends a copy of the profile `copying` (new id, "<name> Copy" made unique), or for none
    /// or an unknown id a new profile ("Profile" made unique) with the draft's own seven values,
    /// and selects it. The limit of 32 is the buttons' to keep.
    void addProfile(const std::optional<UUID>& copying);
    /// Removes the selected profile and selects the first one left; nothing without a selection.
    void deleteSelectedProfile();

    /// The font pickers' entries (the injected lists, else the installed fonts).
    [[nodiscard]] std::vector<std::string> fontChoices(std::string_view including) const;
    [[nodiscard]] std::vector<std::string> cjkChoices() const;

    /// The one observer of changes (the window's view).
    void onChange(std::function<void()> observer) { observer_ = std::move(observer); }

private:
    void changed();

    UpdateController* updater_;
    QuickTerminalHotKey* quickTerminal_;
    UserDefaults& defaults_;
    std::optional<SettingsFontChoices> fonts_;
    PreferencesDraft state_;
    std::string error_;
    std::optional<UUID> selectedProfile_;
    std::function<void()> observer_;
    NotificationCenter::Observation outsideChanges_;
};

}  // namespace ombrix::app
