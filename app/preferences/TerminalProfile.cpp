/*
 * Converts a profile to its JSON object and back. Decoding starts from a default profile and
 * replaces what is present, and any exception on the way becomes an empty result, so one bad
 * element cannot stop its caller from reading the rest of the list.
 */
#include "app/preferences/TerminalProfile.h"

namespace ombrix::app {

app_json::Value TerminalProfile::encoded() const {
    app_json::Value object = app_json::Value::object();
    object["id"] = id.uuidString();
    object["name"] = name;
    object["fontName"] = fontName;
    object["fontSize"] = fontSize;
    object["theme"] = theme;
    // Stored as the style's word, not its number, so reordering the enum does not change saved
    // profiles.
    object["cursorStyle"] = rawValue(cursorStyle);
    object["shell"] = shell;
    object["directory"] = directory;
    object["scrollback"] = scrollback;
    return object;
}

std::optional<TerminalProfile> TerminalProfile::decoded(const app_json::Value& element) noexcept {
    using app_json::optionalMember;
    if (!element.is_object()) return std::nullopt;
    try {
        TerminalProfile profile;
        if (auto text = optionalMember<std::string>(element, "id")) {
            auto id = UUID::parse(*text);
            // A present but malformed id rejects the profile; only a missing one keeps the random
            // id made above.
            if (!id) return std::nullopt;
            profile.id = *id;
        }
        // Leaves the field at its default when the key has no value; a value of the wrong kind
        // throws and ends in the catch below.
        auto text = [&](std::string_view key, std::string& field) {
            if (auto value = optionalMember<std::string>(element, key)) field = std::move(*value);
        };
        text("name", profile.name);
        text("fontName", profile.fontName);
        text("theme", profile.theme);
        text("shell", profile.shell);
        text("directory", profile.directory);
        if (auto size = optionalMember<double>(element, "fontSize")) profile.fontSize = *size;
        if (auto lines = optionalMember<std::int64_t>(element, "scrollback"))
            profile.scrollback = *lines;
        // Looked up by hand instead of through optionalMember, so a value of the wrong kind is
        // passed over without losing the profile.
        if (auto style = element.find("cursorStyle");
            style != element.end() && style->is_string()) {
            // The app:: qualifier is needed because inside this class cursorStyle alone names the
            // data member.
            profile.cursorStyle = app::cursorStyle(style->get_ref<const std::string&>())
                                      .value_or(CursorStyle::Outline);
        }
        return profile;
    } catch (const std::exception&) {
        // A mistyped value, or no random source for a new id: this profile is dropped.
        return std::nullopt;
    }
}

}  // namespace ombrix::app
