/*
 * Converts a pane's chrome between JSON and typed values and picks what to show of it. Decoding
 * sends each of the four parts through its own helper, which checks shape and range and throws on
 * the first violation, so no partly filled document is returned. Encoding writes the same shapes
 * back, and the two must change together. The presentation methods only read the decoded members:
 * one builds a line of text, the other points into the sprite's stored frames.
 */
#include "app/bridge/ChromeDocument.h"

#include <cmath>
#include <string_view>

#include "engine/common/base64.h"

namespace ombrix::app {
namespace {

[[noreturn]] void corrupted(const char* sentence) {
    throw DecodingError(sentence);
}

ChromeStatus decodeStatus(const app_json::Value& value) {
    return {.text = app_json::member<std::string>(value, "text"),
            .tone = app_json::member<std::string>(value, "tone")};
}

// The JSON type picks the form: a string must be one of the three state names, and anything else
// has to read as an integer frame number. A string "2" is therefore refused, while the number 2 is
// frame 2.
ChromeMark decodeMark(const app_json::Value& value) {
    if (value.is_string()) {
        const auto& name = value.get_ref<const std::string&>();
        if (name == "idle") return {ChromeMark::Kind::Idle, 0};
        if (name == "busy") return {ChromeMark::Kind::Busy, 0};
        if (name == "error") return {ChromeMark::Kind::Error, 0};
        corrupted("chrome mark must be idle, busy, error, or a frame");
    }
    const auto frame = app_json::read<std::int64_t>(value);
    if (frame < 0 || frame > 3) corrupted("chrome mark frame must be 0..3");
    return {ChromeMark::Kind::Frame, frame};
}

ChromeProgress decodeProgress(const app_json::Value& value) {
    if (const auto fraction = app_json::asDouble(value)) {
        // The finiteness test is needed on its own because NaN compares false with both bounds and
        // would otherwise pass as in range.
        if (!std::isfinite(*fraction) || *fraction < 0 || *fraction > 1)
            corrupted("chrome progress out of range");
        return {ChromeProgress::Kind::Fraction, *fraction};
    }
    // Reached only for values that are not numbers, so a Boolean or an object fails here in the
    // string read.
    if (app_json::read<std::string>(value) != "indeterminate")
        corrupted("chrome progress must be a fraction or indeterminate");
    return {ChromeProgress::Kind::Indeterminate, 0};
}

ChromeSprite decodeSprite(const app_json::Value& value) {
    ChromeSprite sprite{.w = app_json::member<std::int64_t>(value, "w"),
                        .h = app_json::member<std::int64_t>(value, "h"),
                        .frames = {}};
    const auto texts = app_json::member<std::vector<std::string>>(value, "frames");
    // The size must be checked before the product below is formed: with both sides in 1..32 it is
    // at least 4 and at most 32 * 32 * 4 = 4096, so it can neither overflow nor turn negative
    // before the cast.
    if (sprite.w < 1 || sprite.w > 32 || sprite.h < 1 || sprite.h > 32)
        corrupted("chrome sprite size must be 1..32 by 1..32");
    if (texts.empty() || texts.size() > 4) corrupted("chrome sprite must have 1..4 frames");
    const auto expected = static_cast<std::size_t>(sprite.w * sprite.h * 4);
    for (const std::string& text : texts) {
        auto bytes = base64::decode(text, base64::Padding::Required);
        // A 2 by 3 sprite needs exactly 24 decoded bytes in every frame; a shorter or longer frame
        // rejects the whole document.
        if (!bytes || bytes->size() != expected)
            corrupted("chrome sprite frame is not inline RGBA8");
        sprite.frames.push_back(std::move(*bytes));
    }
    return sprite;
}

/// The member under `key` decoded by `decode`; absent for a missing key or null.
template <class Decode>
auto optionalPart(const app_json::Value& object, std::string_view key, Decode decode)
    -> std::optional<decltype(decode(object))> {
    // The trailing return type names decode(object) only to obtain its type; the helper runs
    // solely on a value that is present.
    const auto value = app_json::optionalMember<app_json::Value>(object, key);
    if (!value) return std::nullopt;
    return decode(*value);
}

}  // namespace

std::string ChromeProgress::label() const {
    if (kind == Kind::Indeterminate) return "\u2026";
    // Rounding means "100%" can appear before the work is complete: 0.996 gives 99.6, which rounds
    // to 100.
    return std::to_string(std::lround(fraction * 100)) + "%";
}

ChromeDocument ChromeDocument::decode(const app_json::Value& value) {
    ChromeDocument document;
    document.status = optionalPart(value, "status", decodeStatus);
    document.mark = optionalPart(value, "mark", decodeMark);
    document.progress = optionalPart(value, "progress", decodeProgress);
    document.sprite = optionalPart(value, "sprite", decodeSprite);
    return document;
}

app_json::Value ChromeDocument::encode() const {
    app_json::Value out = app_json::Value::object();
    if (status) out["status"] = {{"text", status->text}, {"tone", status->tone}};
    if (mark) {
        // A frame is written as a number and a state as a string, the distinction decodeMark
        // relies on to tell them apart.
        switch (mark->kind) {
        case ChromeMark::Kind::Frame: out["mark"] = mark->frame; break;
        case ChromeMark::Kind::Idle: out["mark"] = "idle"; break;
        case ChromeMark::Kind::Busy: out["mark"] = "busy"; break;
        case ChromeMark::Kind::Error: out["mark"] = "error"; break;
        }
    }
    if (progress) {
        if (progress->kind == ChromeProgress::Kind::Fraction) {
            out["progress"] = progress->fraction;
        } else {
            out["progress"] = "indeterminate";
        }
    }
    if (sprite) {
        app_json::Value frames = app_json::Value::array();
        for (const auto& frame : sprite->frames) frames.push_back(base64::encode(frame));
        out["sprite"] = {{"w", sprite->w}, {"h", sprite->h}, {"frames", std::move(frames)}};
    }
    return out;
}

std::optional<std::string> ChromeDocument::presentation() const {
    std::string line;
    if (status && !status->text.empty()) line = status->text;
    if (progress) {
        // The space goes in only after status text, so "Building" with 0.5 gives "Building 50%"
        // and progress alone gives "50%".
        if (!line.empty()) line += ' ';
        line += progress->label();
    }
    if (line.empty()) return std::nullopt;
    return line;
}

const std::vector<std::uint8_t>* ChromeDocument::shownPixels(bool reduceMotion) const noexcept {
    if (!sprite || sprite->frames.empty()) return nullptr;
    // A mark may name frame 3 while the sprite holds only two, so the number is compared with the
    // actual frame count and falls back to the first frame.
    if (!reduceMotion && mark && mark->kind == ChromeMark::Kind::Frame &&
        mark->frame < static_cast<std::int64_t>(sprite->frames.size()))
        return &sprite->frames[static_cast<std::size_t>(mark->frame)];
    return &sprite->frames.front();
}

}  // namespace ombrix::app
