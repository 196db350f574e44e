/*
 * Holds a saved record and an editable draft side by side, and moves values between them, the
 * stored defaults and the updater. Changes to the draft or the selection end in `changed`, which
 * runs the observer before the method returns. `apply` carries the draft outwards and then makes
 * both records equal, while a notification of stored changes brings just two confirmation flags
 * inwards. An Error thrown while applying or clearing the history is caught and kept as the
 * message line's text.
 */
#include "app/settings/PreferencesDraft.h"

#include <algorithm>

#include "app/base/text.h"
#include "app/preferences/FolderHistory.h"
#include "app/settings/SettingsServices.h"
#include "platform/error.h"

namespace ombrix::app {

void PreferencesDraft::mergeConfirmations(const TerminalPreferences& stored) {
    for (bool TerminalPreferences::*flag :
         {&TerminalPreferences::confirmPaste, &TerminalPreferences::confirmClipboardWrite}) {
        // The test needs the old saved value, so `saved` is updated second. With saved and draft
        // true and stored false, both become false. In the reverse order saved would turn false
        // first, the draft's true would look like the user's own change, and it would stay.
        if (draft.*flag == saved.*flag) draft.*flag = stored.*flag;
        saved.*flag = stored.*flag;
    }
}

PreferencesState::PreferencesState(const SettingsServices& services, UserDefaults& defaults,
                                   std::optional<SettingsFontChoices> fonts)
    : updater_(services.updater),
      quickTerminal_(services.quickTerminal),
      defaults_(defaults),
      fonts_(std::move(fonts)) {
    state_.saved = TerminalPreferences::load(defaults_);
    state_.draft = state_.saved;
    // Without an updater both flags start false, so they add nothing to the dirty test.
    state_.savedAutomaticChecks = updater_ != nullptr && updater_->automaticallyChecksForUpdates();
    state_.automaticChecks = state_.savedAutomaticChecks;
    // The callback uses this object's members. `outsideChanges_` is declared last and so is
    // destroyed first, while they still exist.
    outsideChanges_ = NotificationCenter::defaultCenter().addObserver(
        std::string(TerminalPreferences::terminalPreferencesChanged), [this] {
            state_.mergeConfirmations(TerminalPreferences::load(defaults_));
            changed();
        });
}

void PreferencesState::changed() {
    // There is no observer while the window's pages are being built, nor once its view is being
    // destroyed; calling an empty std::function would throw.
    if (observer_) observer_();
}

void PreferencesState::edit(const std::function<void(TerminalPreferences&)>& change) {
    change(state_.draft);
    changed();
}

void PreferencesState::setAutomaticChecks(bool enabled) {
    state_.automaticChecks = enabled;
    changed();
}

void PreferencesState::apply() {
    try {
        // One copy serves validation, the hot key and saving, since the notification posted by
        // saving re-enters this object and writes to `state_`.
        const TerminalPreferences checked = state_.draft;
        checked.validateProfiles();
        (void)checked.validatedFields();
        // Comes before saving, so an Error from the hot key leaves the stored record untouched.
        if (quickTerminal_ != nullptr) {
            quickTerminal_->configure(checked.quickTerminal, checked.quickShortcut);
            if (!checked.quickTerminal) quickTerminal_->hide();
        }
        // Saving posts the change notification, whose merge leaves this draft as it is.
        checked.save(defaults_);
        if (updater_ != nullptr) updater_->setAutomaticallyChecksForUpdates(state_.automaticChecks);
        state_.saved = state_.draft;
        state_.savedAutomaticChecks = state_.automaticChecks;
        error_.clear();
    } catch (const Error& failure) {
        error_ = failure.message();
    }
    // Runs after success and failure alike, so the message line and the Apply button are redrawn
    // either way.
    changed();
}

void PreferencesState::clearFolderHistory() {
    try {
        // The qualification matters: unqualified, the name would find this member function and
        // recurse without end.
        app::clearFolderHistory();
        error_.clear();
    } catch (const Error& failure) {
        error_ = failure.message();
    }
    changed();
}

void PreferencesState::checkForUpdates() {
    if (updater_ != nullptr) updater_->checkForUpdates();
}

void PreferencesState::selectProfile(std::optional<UUID> id) {
    if (id == selectedProfile_) return;
    selectedProfile_ = id;
    changed();
}

void PreferencesState::selectFirstProfileIfNone() {
    if (selectedProfile_ || state_.draft.profiles.empty()) return;
    selectProfile(state_.draft.profiles.front().id);
}

// The pointer leads into the draft's vector, so adding or deleting a profile can invalidate it.
const TerminalProfile* PreferencesState::profile(const UUID& id) const {
    const auto& profiles = state_.draft.profiles;
    auto found = std::ranges::find(profiles, id, &TerminalProfile::id);
    return found == profiles.end() ? nullptr : &*found;
}

void PreferencesState::editProfile(const UUID& id,
                                   const std::function<void(TerminalProfile&)>& change) {
    auto& profiles = state_.draft.profiles;
    auto found = std::ranges::find(profiles, id, &TerminalProfile::id);
    if (found == profiles.end()) return;
    change(*found);
    changed();
}

void PreferencesState::addProfile(const std::optional<UUID>& copying) {
    TerminalPreferences& draft = state_.draft;
    TerminalProfile added;
    // `source` points into the vector that grows below, so everything needed is copied from it
    // before the push_back. A source named " Work " gives the base "Work Copy".
    if (const TerminalProfile* source = copying ? profile(*copying) : nullptr) {
        added = *source;
        added.id = UUID::random();
        std::string base(text::trimmingWhiteSpaceAndLineBreaks(source->name));
        base += " Copy";
        added.name = draft.unusedProfileName(base);
    } else {
        added.name = draft.unusedProfileName("Profile");
        added.fontName = draft.fontName;
        added.fontSize = draft.fontSize;
        added.theme = draft.theme;
        added.cursorStyle = draft.cursorStyle;
        added.shell = draft.shell;
        added.directory = draft.directory;
        added.scrollback = draft.scrollback;
    }
    // The id is read before `added` is moved from.
    selectedProfile_ = added.id;
    draft.profiles.push_back(std::move(added));
    changed();
}

void PreferencesState::deleteSelectedProfile() {
    if (!selectedProfile_) return;
    auto& profiles = state_.draft.profiles;
    // The predicate reads `selectedProfile_`, so the selection changes only after the erasure.
    // Deleting B from A, B, C selects A.
    std::erase_if(profiles,
                  [&](const TerminalProfile& profile) { return profile.id == *selectedProfile_; });
    selectedProfile_ = profiles.empty() ? std::nullopt : std::optional(profiles.front().id);
    changed();
}

std::vector<std::string> PreferencesState::fontChoices(std::string_view including) const {
    return app::fontChoices(fonts_, including);
}

std::vector<std::string> PreferencesState::cjkChoices() const {
    return app::cjkChoices(fonts_, state_.draft.cjkFont);
}

}  // namespace ombrix::app
