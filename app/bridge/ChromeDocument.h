// The chrome a program publishes for its pane with OSC 771, as the snapshot reports it: status
// line, mark, progress and a tiny sprite, with the one-line text and the sprite frame to show.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/base/app_json.h"

namespace ombrix::app {

/// The status line as the program set it.
struct ChromeStatus {
    /// May be empty.
    std::string text;
    /// "info", "warn" or "error" from the engine; any string is kept.
    std::string tone;

    bool operator==(const ChromeStatus&) const = default;
};

/// A mark: a sprite frame number 0 to 3, or one of three states.
struct ChromeMark {
    enum class Kind { Frame, Idle, Busy, Error };
    Kind kind = Kind::Idle;
    /// The frame number, 0 to 3; 0 for the other kinds.
    std::int64_t frame = 0;

    bool operator==(const ChromeMark&) const = default;
};

/// A completed share from 0 through 1, or work without a known end.
struct ChromeProgress {
    enum class Kind { Fraction, Indeterminate };
    Kind kind = Kind::Indeterminate;
    /// Finite, 0 through 1; 0 when indeterminate.
    double fraction = 0;

    /// "13%" for 0.125 (halves away from zero), "…" when indeterminate.
    [[nodiscard]] std::string label() const;

    bool operator==(const ChromeProgress&) const = default;
};

/// Up to 32 × 32 RGBA8 pixels (alpha not premultiplied, rows from the top) in 1 to 4 frames.
struct ChromeSprite {
    std::int64_t w = 1;
    std::int64_t h = 1;
    /// Each exactly w × h × 4 bytes.
    std::vector<std::vector<std::uint8_t>> frames;

    bool operator==(const ChromeSprite&) const = default;
};

/// A pane's chrome document; every member may be absent. Values that came through `decode`
/// keep every range above.
struct ChromeDocument {
    std::optional<ChromeStatus> status;
    std::optional<ChromeMark> mark;
    std::optional<ChromeProgress> progress;
    std::optional<ChromeSprite> sprite;

    /// Reads "status", "mark", "progress" and "sprite" (a missing key or null leaves the member
    /// absent; other keys are ignored). Throws `DecodingError` on the first violation, with the
    /// fixed sentences of the checks or the JSON reader's own for missing keys and wrong types.
    [[nodiscard]] static ChromeDocument decode(const app_json::Value& value);
    /// The inverse: absent members left out, frames as padded Base64.
    [[nodiscard]] app_json::Value encode() const;

    /// The status text (when not empty) and the progress label, joined by a space; nothing when
    /// both are absent or empty.
    [[nodiscard]] std::optional<std::string> presentation() const;
    /// The sprite frame to draw now: the one the mark names (without reduced motion and when
    /// the sprite has it), else the first; null without a sprite. Valid while the document lives.
    [[nodiscard]] const std::vector<std::uint8_t>* shownPixels(bool reduceMotion) const noexcept;

    bool operator==(const ChromeDocument&) const = default;
};

}  // namespace ombrix::app
