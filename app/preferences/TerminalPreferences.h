// The app's one record of terminal settings, stored as one JSON object under "terminalPreferences"
// in the user defaults: tolerant loading that repairs what it finds, validation with one sentence
// per rule, saving with its notification, and the profiles laid over it. Fonts and the folder
// history, which touch the machine, are Fonts.h's and FolderHistory.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/UUID.h"
#include "app/base/app_json.h"
#include "app/preferences/RenderAppearance.h"
#include "app/preferences/TerminalProfile.h"

namespace ombrix::app {

class UserDefaults;

/// A plain value (copied on assignment, no shared state); `load` and `save` may run on any thread
/// that may use the user defaults. Equal when all 19 fields are.
struct TerminalPreferences {
    /// The notification posted after every save; receivers reload the whole record.
    static constexpr std::string_view terminalPreferencesChanged =
        "OmbrixTerminalPreferencesChanged";
    /// The user-defaults key of the stored record.
    static constexpr std::string_view defaultsKey = "terminalPreferences";
    /// The most profiles a record keeps.
    static constexpr std::size_t maxProfiles = 32;
    /// The most characters (grapheme clusters) of a profile name.
    static constexpr std::size_t maxProfileNameLength = 40;

    std::string fontName = "System Monospaced";  ///< or an installed font's name
    std::string cjkFont;                         ///< empty: automatic; else an installed font
    double fontSize = 14;                        ///< points, 9 to 36
    std::string shell;                           ///< empty: the login shell
    std::string directory;                       ///< empty: the home folder
    std::int64_t scrollback = 5000;              ///< lines, 0 to 20000
    /// Alt sends ESC-prefixed keys (AltGr and compose still type accented characters).
    bool optionAsAlt = true;
    bool confirmPaste = true;
    bool confirmClipboardWrite = true;
    bool audibleBell = false;
    bool errorSound = false;
    bool programChrome = true;
    bool shellIntegration = true;
    bool folderHistory = true;
    bool quickTerminal = false;
    /// The quick terminal's hot key: 0 Ctrl+Alt+Space, 1 Ctrl+Alt+` (backquote),
    /// 2 Super+Alt+Return.
    std::int64_t quickShortcut = 0;
    std::string theme = "ombrix-dark";  ///< a built-in theme id, "system" included
    CursorStyle cursorStyle = CursorStyle::Outline;
    std::vector<TerminalProfile> profiles;  ///< at most 32

    /// The stored record, repaired field by field and profile by profile; the default record when
    /// nothing usable is stored. Never fails, never writes, and always passes
    /// `validateProfiles()` and `validatedFields()` as the machine is now.
    static TerminalPreferences load(const UserDefaults& defaults);

    /// Validates (profiles first), stores the record and posts `terminalPreferencesChanged` on
    /// the default notification centre, whose observers run before this returns. Throws
    /// OmbrixError with the first failing rule's sentence, or "Settings could not be saved.";
    /// then nothing is stored or posted.
    void save(UserDefaults& defaults) const;

    /// The record unchanged when theme, quick shortcut, font, size and scrollback, CJK font,
    /// shell and starting folder are valid (in that order); else throws OmbrixError with the
    /// first failure's sentence. Profiles are not looked at.
    TerminalPreferences validatedFields() const;

    /// Throws OmbrixError for more than 32 profiles, or for the first profile whose trimmed name
    /// is empty, longer than 40 characters or taken (ignoring case) by an earlier one, or whose
    /// values laid over this record fail `validatedFields()` ("Profile <name>: <sentence>").
    void validateProfiles() const;

    /// A copy in which each field that fails its own test takes `fallback`'s value; font, size
    /// and scrollback are judged apart. Switches, cursor style and profiles stay.
    TerminalPreferences recoveringFields(const TerminalPreferences& fallback) const;

    /// The record with the profile of this id laid over it; unchanged for nothing or an id that
    /// no profile has.
    TerminalPreferences effective(const std::optional<UUID>& profile) const;

    /// A name for a new profile, at most 40 characters, that no profile's trimmed name equals
    /// ignoring case: `base` cut and trimmed, else with " 2", " 3" … appended.
    std::string unusedProfileName(std::string_view base) const;

    /// The stored object: the 19 fields in declaration order with "shellIntegrationDefaultOn"
    /// (true) after "folderHistory"; never "silentMode".
    app_json::Value encoded() const;

    /// The record of a stored value, tolerant field by field; nothing when it is not an object.
    /// Values are not range-checked.
    static std::optional<TerminalPreferences> decoded(const app_json::Value& stored);

    friend bool operator==(const TerminalPreferences&, const TerminalPreferences&) = default;

private:
    static bool validShell(std::string_view path);
    static TerminalPreferences fallback(const TerminalPreferences& keepingProfilesOf);

    /// This record with `profile`'s seven values in place of its own.
    TerminalPreferences laidOver(const TerminalProfile& profile) const;
    /// The repaired list of `stored` (first 32, values and names mended) for this record.
    std::vector<TerminalProfile> repairedProfiles(const std::vector<TerminalProfile>& stored) const;
    /// Whether both validations pass.
    bool isValid() const;
};

}  // namespace ombrix::app
