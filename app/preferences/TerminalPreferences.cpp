/*
 * Reads, checks, mends and writes the settings record. Loading decodes the stored JSON over a
 * default record and returns it if it is valid; otherwise it mends the record's own fields first
 * and its profiles second, because a profile is judged laid over the record. Saving runs the same
 * field tests but throws at the first failure, then writes the JSON and posts the notification.
 * The tests ask the file system and the installed fonts, so a record that was valid when saved can
 * need mending at a later load.
 */
#include "app/preferences/TerminalPreferences.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "app/preferences/Fonts.h"
#include "app/preferences/TerminalTheme.h"
#include "app/support/NotificationCenter.h"
#include "app/support/UserDefaults.h"

namespace ombrix::app {

namespace {

constexpr const char* themeSentence = "Choose one of the listed colour themes.";
constexpr const char* shortcutSentence = "Choose a valid quick terminal shortcut.";
// Shared by three rules: a bad font name, size or scrollback is reported with this same sentence.
constexpr const char* fontSentence = "Choose a supported font, size 9–36, and scrollback 0–20,000.";
constexpr const char* cjkSentence = "Choose an installed CJK font, or Automatic.";
constexpr const char* shellSentence =
    "Shell must be an absolute path to an executable, without arguments.";
constexpr const char* directorySentence = "Choose an existing absolute starting directory.";
constexpr const char* saveSentence = "Settings could not be saved.";

// Written as true by encoded() and looked for by decoded(), which otherwise leaves
// shellIntegration at its default; both must use the same key or saved choices are ignored.
constexpr std::string_view markerKey = "shellIntegrationDefaultOn";

// One test per field, shared by validation (which stops at the first failure) and repair (which
// mends each field on its own).
bool validTheme(std::string_view id) {
    return std::ranges::any_of(TerminalTheme::all(),
                               [&](const TerminalTheme& theme) { return theme.id == id; });
}
bool validQuickShortcut(std::int64_t shortcut) {
    return shortcut >= 0 && shortcut <= 2;
}
bool validFontName(std::string_view name) {
    // The system name is compared first, so the default record passes without asking for installed
    // fonts. The last-resort records of load() depend on that.
    return name == systemMonospacedFontName || isFontInstalled(name);
}
bool validFontSize(double size) {
    // Both ends are allowed: 9 and 36 pass, 8.9 and 36.5 fail. NaN and infinities fail too.
    return std::isfinite(size) && size >= 9 && size <= 36;
}
bool validScrollback(std::int64_t lines) {
    return lines >= 0 && lines <= 20000;
}
bool validCJKFont(std::string_view name) {
    // Empty means automatic and must be accepted before the lookup, since isFontInstalled() is
    // false for an empty name.
    return name.empty() || isFontInstalled(name);
}
bool validDirectory(const std::string& path) {
    struct stat info {};
    // The empty test also guards front(), which needs at least one character. stat follows
    // symbolic links, so a link to a directory passes.
    return path.empty() ||
           (path.front() == '/' && ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode));
}

[[noreturn]] void fail(std::string sentence) {
    throw OmbrixError(std::move(sentence));
}

/// A profile name as the rules compare it: trimmed of white space and line breaks.
std::string trimmedName(std::string_view name) {
    return std::string(text::trimmingWhiteSpaceAndLineBreaks(name));
}

// Tolerant reads: a value of another kind leaves the field as it is.
void take(const app_json::Value& object, std::string_view key, std::string& field) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) field = it->get_ref<const std::string&>();
}
void take(const app_json::Value& object, std::string_view key, bool& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (auto value = app_json::asBool(*it)) field = *value;
}
void take(const app_json::Value& object, std::string_view key, std::int64_t& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (auto value = app_json::asInteger<std::int64_t>(*it)) field = *value;
}
void take(const app_json::Value& object, std::string_view key, double& field) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (auto value = app_json::asDouble(*it)) field = *value;
}
void take(const app_json::Value& object, std::string_view key, CursorStyle& field) {
    // A missing or non-string value leaves raw empty, which matches no style, so the field then
    // keeps its value just as it does for an unknown word.
    std::string raw;
    take(object, key, raw);
    if (auto style = cursorStyle(raw)) field = *style;
}

/// True when `object[key]` is the literal true.
bool isTrue(const app_json::Value& object, std::string_view key) {
    // Starts false, so a missing key or a value that is no boolean counts as not true.
    bool value = false;
    take(object, key, value);
    return value;
}

}  // namespace

bool TerminalPreferences::validShell(std::string_view path) {
    // Returns before front() is used below on what would be an empty string.
    if (path.empty()) return true;
    // stat and access need a null-terminated string, which a string_view does not promise.
    const std::string file(path);
    struct stat info {};
    // Arguments are not split off: "/bin/zsh -l" names no file.
    return file.front() == '/' && ::stat(file.c_str(), &info) == 0 && !S_ISDIR(info.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
}

TerminalPreferences TerminalPreferences::validatedFields() const {
    if (!validTheme(theme)) fail(themeSentence);
    if (!validQuickShortcut(quickShortcut)) fail(shortcutSentence);
    if (!validFontName(fontName)) fail(fontSentence);
    if (!validFontSize(fontSize) || !validScrollback(scrollback)) fail(fontSentence);
    if (!validCJKFont(cjkFont)) fail(cjkSentence);
    if (!validShell(shell)) fail(shellSentence);
    if (!validDirectory(directory)) fail(directorySentence);
    return *this;
}

void TerminalPreferences::validateProfiles() const {
    if (profiles.size() > maxProfiles)
        fail("Keep at most " + std::to_string(maxProfiles) + " profiles.");
    // Holds names trimmed and lower-cased, so "Work" and " work " count as the same name.
    std::set<std::string> seen;
    for (const TerminalProfile& profile : profiles) {
        const std::string name = trimmedName(profile.name);
        const std::size_t length = text::characterCount(name);
        if (length == 0 || length > maxProfileNameLength)
            fail("Profile names must be 1–" + std::to_string(maxProfileNameLength) +
                 " characters.");
        if (!seen.insert(text::lowercased(name)).second)
            fail("Profile names must be unique (" + name + ").");
        // The overlay still carries this record's own cjkFont and quickShortcut, so a bad value
        // there fails every profile, and the error then names the first one. For this reason
        // load() mends the record's fields before it validates any profile.
        try {
            (void)laidOver(profile).validatedFields();
        } catch (const OmbrixError& error) {
            // Puts the profile's name before the field's sentence, as in "Profile Work: Choose an
            // existing absolute starting directory."
            fail("Profile " + name + ": " + error.what());
        }
    }
}

bool TerminalPreferences::isValid() const {
    try {
        // Turns the throwing checks into a yes or no. Only OmbrixError means invalid; an exception
        // of another type passes through to the caller.
        validateProfiles();
        (void)validatedFields();
        return true;
    } catch (const OmbrixError&) {
        return false;
    }
}

TerminalPreferences TerminalPreferences::recoveringFields(
    const TerminalPreferences& fallback) const {
    // The fallback's values are copied in without being tested, so the result is only as valid as
    // the fallback. load() passes the default record, and repairedProfiles() passes a record that
    // has been mended already.
    TerminalPreferences out = *this;
    if (!validTheme(out.theme)) out.theme = fallback.theme;
    if (!validQuickShortcut(out.quickShortcut)) out.quickShortcut = fallback.quickShortcut;
    if (!validFontName(out.fontName)) out.fontName = fallback.fontName;
    if (!validCJKFont(out.cjkFont)) out.cjkFont = fallback.cjkFont;
    if (!validFontSize(out.fontSize)) out.fontSize = fallback.fontSize;
    if (!validScrollback(out.scrollback)) out.scrollback = fallback.scrollback;
    if (!validShell(out.shell)) out.shell = fallback.shell;
    if (!validDirectory(out.directory)) out.directory = fallback.directory;
    return out;
}

TerminalPreferences TerminalPreferences::laidOver(const TerminalProfile& profile) const {
    // Everything a profile does not override, the profile list included, stays as in this record.
    TerminalPreferences out = *this;
    out.fontName = profile.fontName;
    out.fontSize = profile.fontSize;
    out.theme = profile.theme;
    out.cursorStyle = profile.cursorStyle;
    out.shell = profile.shell;
    out.directory = profile.directory;
    out.scrollback = profile.scrollback;
    return out;
}

TerminalPreferences TerminalPreferences::effective(const std::optional<UUID>& profile) const {
    if (!profile) return *this;
    // The first match wins if two profiles share an id; validateProfiles() compares names, not
    // ids.
    auto found = std::ranges::find(profiles, *profile, &TerminalProfile::id);
    if (found == profiles.end()) return *this;
    return laidOver(*found);
}

std::string TerminalPreferences::unusedProfileName(std::string_view base) const {
    std::set<std::string> taken;
    for (const TerminalProfile& profile : profiles)
        taken.insert(text::lowercased(trimmedName(profile.name)));
    // Cut first and trimmed after, so a space left at the end by the cut does not remain in the
    // name.
    const std::string first(
        text::trimmingWhiteSpace(text::prefixCharacters(base, maxProfileNameLength)));
    if (!taken.contains(text::lowercased(first))) return first;
    // Ends because the list of taken names is finite and each number gives a different candidate.
    for (std::size_t n = 2;; ++n) {
        std::string suffix(1, ' ');
        suffix.append(std::to_string(n));
        // Room for the suffix is taken from the name, so the total stays within 40: a taken
        // 40-character name is cut to 38 before " 2" and to 37 before " 10". The suffix is ASCII,
        // so its byte size equals its character count.
        std::string candidate(text::trimmingWhiteSpace(
            text::prefixCharacters(first, maxProfileNameLength - suffix.size())));
        candidate += suffix;
        if (!taken.contains(text::lowercased(candidate))) return candidate;
    }
}

std::vector<TerminalProfile> TerminalPreferences::repairedProfiles(
    const std::vector<TerminalProfile>& stored) const {
    // Room left for " 2" … " 32" after a name that is already taken.
    constexpr std::size_t numberedLength = maxProfileNameLength - 4;
    std::vector<TerminalProfile> repaired;
    std::set<std::string> taken;
    // Profiles beyond the first 32 are dropped, which keeps the result within the limit
    // validateProfiles() sets.
    for (std::size_t i = 0; i < stored.size() && i < maxProfiles; ++i) {
        TerminalProfile profile = stored[i];
        // A bad value in a profile takes this record's value, not the built-in default, so this
        // record must have been mended before the call.
        const TerminalPreferences mended = laidOver(profile).recoveringFields(*this);
        // Only the tested values are copied back. cursorStyle is left out because
        // recoveringFields() never changes it, and the id stays so that references to the profile
        // still hold.
        profile.fontName = mended.fontName;
        profile.fontSize = mended.fontSize;
        profile.theme = mended.theme;
        profile.shell = mended.shell;
        profile.directory = mended.directory;
        profile.scrollback = mended.scrollback;

        // Trimmed again after the cut, so that validation, which trims, sees the same name.
        std::string name =
            trimmedName(text::prefixCharacters(trimmedName(profile.name), maxProfileNameLength));
        if (name.empty()) name = "Profile";
        // Earlier profiles keep their names and a later duplicate is numbered: "Work", "work"
        // becomes "Work", "work 2".
        if (taken.contains(text::lowercased(name))) {
            const std::string stem(text::prefixCharacters(name, numberedLength));
            // At most 31 names can be taken at this point, so a free number is found within 32
            // tries.
            for (std::size_t n = 2;; ++n) {
                std::string candidate = stem + " " + std::to_string(n);
                if (!taken.contains(text::lowercased(candidate))) {
                    name = std::move(candidate);
                    break;
                }
            }
        }
        // The final name is recorded, not the stored one, so a later profile cannot collide with a
        // numbered name.
        taken.insert(text::lowercased(name));
        profile.name = std::move(name);
        repaired.push_back(std::move(profile));
    }
    return repaired;
}

TerminalPreferences TerminalPreferences::fallback(const TerminalPreferences& keepingProfilesOf) {
    TerminalPreferences record;
    // The profiles are judged again over default fields; if they still fail, they are given up and
    // the plain default record is returned.
    record.profiles = keepingProfilesOf.profiles;
    if (record.isValid()) return record;
    return TerminalPreferences();
}

std::optional<TerminalPreferences> TerminalPreferences::decoded(const app_json::Value& stored) {
    if (!stored.is_object()) return std::nullopt;
    // Starts from the defaults, so a key that is missing or has the wrong kind leaves its default
    // in place.
    TerminalPreferences record;
    take(stored, "fontName", record.fontName);
    take(stored, "cjkFont", record.cjkFont);
    take(stored, "fontSize", record.fontSize);
    take(stored, "shell", record.shell);
    take(stored, "directory", record.directory);
    take(stored, "scrollback", record.scrollback);
    take(stored, "optionAsAlt", record.optionAsAlt);
    take(stored, "confirmPaste", record.confirmPaste);
    take(stored, "confirmClipboardWrite", record.confirmClipboardWrite);
    take(stored, "audibleBell", record.audibleBell);
    take(stored, "errorSound", record.errorSound);
    take(stored, "programChrome", record.programChrome);
    take(stored, "folderHistory", record.folderHistory);
    take(stored, "quickTerminal", record.quickTerminal);
    take(stored, "quickShortcut", record.quickShortcut);
    take(stored, "theme", record.theme);
    take(stored, "cursorStyle", record.cursorStyle);
    // An element that cannot be decoded is skipped and the others are kept. The count is not
    // limited here; repairedProfiles() does that.
    if (auto list = stored.find("profiles"); list != stored.end() && list->is_array()) {
        for (const app_json::Value& element : *list) {
            if (auto profile = TerminalProfile::decoded(element))
                record.profiles.push_back(std::move(*profile));
        }
    }
    // Must follow the reads of audibleBell and errorSound, because an old silentMode of true
    // overrides both.
    if (isTrue(stored, "silentMode")) {
        record.audibleBell = false;
        record.errorSound = false;
    }
    // Records written before the marker existed had shell integration off by default; only a
    // choice saved since then is honoured.
    if (isTrue(stored, markerKey)) take(stored, "shellIntegration", record.shellIntegration);
    return record;
}

app_json::Value TerminalPreferences::encoded() const {
    app_json::Value object = app_json::Value::object();
    object["fontName"] = fontName;
    object["cjkFont"] = cjkFont;
    object["fontSize"] = fontSize;
    object["shell"] = shell;
    object["directory"] = directory;
    object["scrollback"] = scrollback;
    object["optionAsAlt"] = optionAsAlt;
    object["confirmPaste"] = confirmPaste;
    object["confirmClipboardWrite"] = confirmClipboardWrite;
    object["audibleBell"] = audibleBell;
    object["errorSound"] = errorSound;
    object["programChrome"] = programChrome;
    object["shellIntegration"] = shellIntegration;
    object["folderHistory"] = folderHistory;
    // Always true, whatever shellIntegration holds: it marks the stored choice as deliberate, so
    // that a saved false survives the next load.
    object[markerKey] = true;
    object["quickTerminal"] = quickTerminal;
    object["quickShortcut"] = quickShortcut;
    object["theme"] = theme;
    object["cursorStyle"] = rawValue(cursorStyle);
    app_json::Value list = app_json::Value::array();
    for (const TerminalProfile& profile : profiles) list.push_back(profile.encoded());
    object["profiles"] = std::move(list);
    return object;
}

TerminalPreferences TerminalPreferences::load(const UserDefaults& defaults) {
    const std::optional<std::string> stored = defaults.data(defaultsKey);
    if (!stored) return TerminalPreferences();
    std::optional<TerminalPreferences> record;
    try {
        record = decoded(app_json::parse(*stored));
    } catch (const Error&) {
        // Not JSON: nothing usable is stored.
    }
    if (!record) return TerminalPreferences();
    // A valid record is returned as decoded, so repair cannot alter names or values that already
    // pass.
    if (record->isValid()) return *record;

    TerminalPreferences repaired = record->recoveringFields(TerminalPreferences());
    // Called on the mended record with the profiles as they were stored, so bad profile values are
    // replaced by values that have passed their tests.
    repaired.profiles = repaired.repairedProfiles(record->profiles);
    if (repaired.isValid()) return repaired;
    return fallback(repaired);
}

void TerminalPreferences::save(UserDefaults& defaults) const {
    // Both checks come before anything is written, so a record that fails them leaves the stored
    // one as it was.
    validateProfiles();
    (void)validatedFields();
    std::string bytes;
    try {
        bytes = app_json::write(encoded());
        defaults.setData(defaultsKey, bytes);
    } catch (const Error&) {
        // Text that cannot be written as JSON, or a store that cannot save: nothing changed.
        fail(saveSentence);
    }
    // Posted after the store is updated, so observers that load the record see the new values. It
    // stands outside the try block so that an observer's exception is not reported as a failed
    // save.
    NotificationCenter::defaultCenter().post(terminalPreferencesChanged);
}

}  // namespace ombrix::app
