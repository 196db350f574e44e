// The pane's chrome: the splitter that takes the engine's own OSCs out of a program's output,
// and the chrome document (status line, mark, progress, sprite) a program publishes with OSC 771.
// The terminal model owns one of each and routes the segments; the VT parser never sees them.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/common/json.h"

namespace ombrix::chrome {

/// One piece of a fed chunk, in stream order. Every variant owns its bytes.
struct Segment {
    enum class Tag : std::uint8_t {
        /// Bytes for the VT parser: plain output and whole OSCs that are not intercepted.
        Terminal = 0,
        /// The OSC 771 payload, after "771;".
        Chrome = 1,
        /// The whole body of an OSC 7, 133 or 772, its prefix included.
        Shell = 2,
        /// The OSC 7501 payload, after "7501;".
        ProgramStatus = 3,
    };

    Tag tag = Tag::Terminal;
    std::string bytes;

    static Segment terminal(std::string bytes) { return {Tag::Terminal, std::move(bytes)}; }
    static Segment chrome(std::string bytes) { return {Tag::Chrome, std::move(bytes)}; }
    static Segment shell(std::string bytes) { return {Tag::Shell, std::move(bytes)}; }
    static Segment program_status(std::string bytes) {
        return {Tag::ProgramStatus, std::move(bytes)};
    }

    friend bool operator==(const Segment&, const Segment&) = default;
};

/// True when an OSC body collected so far starts with one of the intercepted prefixes ("771;",
/// "7501;", "133;", "7;", "772;") or is itself a beginning of one (still undecided).
[[nodiscard]] bool osc_is_intercepted(std::string_view body) noexcept;

/// Splits a program's output into terminal bytes and the pane-protocol OSC bodies. Only the 7-bit
/// forms are recognised (ESC ], BEL, ESC \); C1 bytes are ordinary bytes. State carries across
/// calls, so a sequence may be split anywhere. Owned by one model, touched under its mutex.
class Filter {
public:
    enum class State : std::uint8_t {
        Ground = 0,
        Escape = 1,
        Collect = 2,
        CollectEscape = 3,
        Pass = 4,
        PassEscape = 5,
        Discard = 6,
        DiscardEscape = 7,
    };

    /// Longest collected body; a further byte sets `overlong` and is dropped.
    static constexpr std::size_t max_collected = 0x10000;
    /// Longest body handed to the terminal; the next byte becomes CAN and the rest is dropped.
    static constexpr std::uint64_t max_passed = 0x20000;
    /// Longest OSC 7501 sequence, ESC ] and terminator included.
    static constexpr std::size_t max_program_status_sequence = 4096;

    /// True when `chunk` may go to the terminal unchanged without calling `feed`: the filter is
    /// in `Ground` and the chunk holds no ESC ], no ESC ESC and does not end with ESC.
    [[nodiscard]] bool passes_through(std::string_view chunk) const noexcept;
    [[nodiscard]] bool passes_through(std::span<const std::uint8_t> chunk) const noexcept {
        return passes_through(as_chars(chunk));
    }

    /// Consumes the whole chunk and returns its segments in stream order (possibly none); partial
    /// sequences wait in the filter for the next chunk.
    [[nodiscard]] std::vector<Segment> feed(std::string_view chunk);
    [[nodiscard]] std::vector<Segment> feed(std::span<const std::uint8_t> chunk) {
        return feed(as_chars(chunk));
    }

    [[nodiscard]] State state() const noexcept { return state_; }

private:
    static std::string_view as_chars(std::span<const std::uint8_t> bytes) noexcept {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }

    void after_escape(char byte, std::string& pending, std::vector<Segment>& out);
    void collect(char byte, std::string& pending);
    void finish(std::string_view terminator, std::vector<Segment>& out);
    void abandon_body() noexcept;

    /// Body of the OSC being collected (after ESC ], without terminator).
    std::string body;
    /// Body bytes of the current passed-through OSC already handed to the terminal.
    std::uint64_t passed = 0;
    /// The collected body reached its limit; further body bytes are dropped.
    bool overlong = false;
    State state_ = State::Ground;
};

/// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier than the epoch.
[[nodiscard]] std::uint64_t now_ms() noexcept;

// ---- Input records: what OSC 771 and the chrome request carry -------------------------------

/// A status line as asked for; validated by `Chrome::apply`.
struct StatusInput {
    std::string text;
    std::string tone;
    /// Wall-clock ms since the epoch from which status and progress are no longer shown.
    std::optional<std::uint64_t> expires;
};

/// A frame number (0..255 as read; 0..3 valid) or a mark name.
using MarkInput = std::variant<std::uint8_t, std::string>;

/// A fraction (any JSON number) or a word.
using ProgressInput = std::variant<double, std::string>;

struct SpriteInput {
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    /// Base64 of RGBA pixels, one string per frame.
    std::optional<std::vector<std::string>> frames;
    std::optional<std::string> path;
    std::optional<std::string> file;
    std::optional<std::string> url;
    std::optional<std::string> uri;
    std::optional<std::string> shm;
    std::optional<std::string> source;
};

struct ChromeInput {
    bool clear = false;
    std::optional<StatusInput> status;
    std::optional<MarkInput> mark;
    std::optional<ProgressInput> progress;
    std::optional<SpriteInput> sprite;
};

/// Readers of the input records from held JSON values, with the reader's messages; the request
/// decoder uses them for the members of the chrome operation.
[[nodiscard]] std::expected<StatusInput, std::string> read_status(const json::Value& value);
[[nodiscard]] std::expected<MarkInput, std::string> read_mark(const json::Value& value);
[[nodiscard]] std::expected<ProgressInput, std::string> read_progress(const json::Value& value);
[[nodiscard]] std::expected<SpriteInput, std::string> read_sprite(const json::Value& value);
[[nodiscard]] std::expected<ChromeInput, std::string> read_input(const json::Value& value);

// ---- The document ---------------------------------------------------------------------------

enum class Tone : std::uint8_t { Info, Warn, Error };

struct Status {
    /// 1 to 128 characters, no control characters.
    std::string text;
    Tone tone = Tone::Info;
    friend bool operator==(const Status&, const Status&) = default;
};

struct Mark {
    enum class Kind : std::uint8_t { Idle, Busy, Error, Frame };
    Kind kind = Kind::Idle;
    /// 0..3, meaningful only for `Frame`.
    std::uint8_t frame = 0;
    friend bool operator==(const Mark&, const Mark&) = default;
};

struct Progress {
    enum class Kind : std::uint8_t { Fraction, Indeterminate };
    Kind kind = Kind::Indeterminate;
    /// 0 through 1, meaningful only for `Fraction`.
    double fraction = 0;
    friend bool operator==(const Progress&, const Progress&) = default;
};

struct Sprite {
    /// 1..32 pixels each.
    std::uint32_t w = 0;
    std::uint32_t h = 0;
    /// 1 to 4 frames of exactly w * h * 4 bytes, R, G, B, A.
    std::vector<std::string> frames;
    friend bool operator==(const Sprite&, const Sprite&) = default;
};

/// The chrome document of one pane. Only touched under the model's mutex.
class Chrome {
public:
    std::optional<Status> status;
    /// Wall-clock ms since the epoch; governs `status` and `progress` together.
    std::optional<std::uint64_t> expires;
    std::optional<Mark> mark;
    std::optional<Progress> progress;
    std::optional<Sprite> sprite;

    /// Reads one `ChromeInput` (an OSC 771 payload) and applies it; the document is unchanged on
    /// any error.
    [[nodiscard]] std::expected<void, std::string> apply_bytes(std::string_view payload);

    /// Validates one update and replaces the whole document with it (or empties it for `clear`);
    /// the document is unchanged on error.
    [[nodiscard]] std::expected<void, std::string> apply(const ChromeInput& input);

    /// The document as shown at wall-clock `now`; nothing when no part is shown.
    [[nodiscard]] std::optional<json::Value> to_json(std::uint64_t now) const;

    friend bool operator==(const Chrome&, const Chrome&) = default;
};

}  // namespace ombrix::chrome
