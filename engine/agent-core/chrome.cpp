/*
 * Splits a terminal's output into ordered segments, taking selected OSC sequences out of the
 * stream, and keeps a small JSON-fed document of status, mark, progress and sprite. `Filter::feed`
 * is a state machine whose state outlives each call, so a sequence may be cut anywhere between
 * chunks and the chunks must arrive in stream order. A document payload passes through three
 * stages: JSON parsing, the `read_*` functions that check shape and types, and the `validate_*`
 * functions that check ranges and words. `Chrome::apply` replaces the document only when every
 * stage has passed, and `Chrome::to_json` renders what is still current at a given time.
 */
#include "engine/agent-core/chrome.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>

#include "engine/agent-core/text.h"
#include "engine/common/base64.h"
#include "engine/common/escape_scan.h"
#include "engine/common/utf8.h"
#include "platform/clock.h"

namespace ombrix::chrome {
namespace {

constexpr char ESC = 0x1B;
constexpr char BEL = 0x07;
// CAN and SUB make a terminal's parser drop an unfinished sequence. The filter obeys both on input
// and also writes CAN itself to close an OSC that it stops forwarding.
constexpr char CAN = 0x18;
constexpr char SUB = 0x1A;

// The semicolon belongs to each prefix, so "7;" does not claim "70;". The longest entry fixes
// `decided_length`; adding a longer one means raising that constant too, or `feed` would treat an
// undecided body as decided.
constexpr std::array<std::string_view, 5> intercepted_prefixes = {"771;", "7501;", "133;", "7;",
                                                                  "772;"};

/// The longest intercepted prefix: a longer body has been decided for good.
constexpr std::size_t decided_length = 5;

// These are the bytes that the body states in `feed` treat specially. A new special byte has to be
// added here as well, or the bulk path would swallow it as ordinary text.
bool ends_body_run(char c) noexcept {
    return c == BEL || c == CAN || c == SUB || c == ESC;
}

/// The first byte at or after `at` that can end or interrupt an OSC body.
const char* body_run_end(const char* at, const char* end) noexcept {
    while (at < end && !ends_body_run(*at)) ++at;
    return at;
}

// Emits the gathered plain text as one segment. Calling this before a sequence is taken out keeps
// the segments in stream order; empty text yields no segment.
void flush(std::string& pending, std::vector<Segment>& out) {
    if (pending.empty()) return;
    out.push_back(Segment::terminal(std::move(pending)));
    // A moved-from string has an unspecified value, so it is emptied explicitly before more text
    // is appended.
    pending.clear();
}

}  // namespace

// True for a body that has a whole prefix and also for one that may still grow into one, the empty
// body included. "75" agrees with "7501;" over two characters and "133;A" with "133;" over four,
// while "70" agrees with none and is released.
bool osc_is_intercepted(std::string_view body) noexcept {
    // Either one starts with the other exactly when their common length agrees.
    for (std::string_view prefix : intercepted_prefixes) {
        const std::size_t common = std::min(prefix.size(), body.size());
        std::size_t i = 0;
        while (i < common && body[i] == prefix[i]) ++i;
        if (i == common) return true;
    }
    return false;
}

std::uint64_t now_ms() noexcept {
    return clock::wall_ms();
}

// What may start a sequence the filter takes out: an OSC, or ESC ESC.
constexpr std::array<std::string_view, 2> filter_escapes{"]", "\x1b"};

// True when feeding the chunk would return exactly its own bytes, so a caller can skip `feed`. It
// errs towards false: an ordinary OSC, such as a window title, also gives false although `feed`
// would forward it.
bool Filter::passes_through(std::string_view chunk) const noexcept {
    // Outside Ground the chunk continues a sequence from an earlier call, and bytes of that
    // sequence may still be withheld.
    if (state_ != State::Ground) return false;
    // A final ESC has to go through `feed`, which remembers it until the next chunk shows what it
    // starts; this const method cannot record that.
    if (!chunk.empty() && chunk.back() == ESC) return false;
    // The chunk does not end with ESC, so a byte follows every ESC in it.
    return common::find_escape(chunk, 0, filter_escapes) == std::string_view::npos;
}

// Resets both parts of the collection together, since a stale `overlong` would spoil the next OSC.
// The state is left alone, so each caller sets the next one itself.
void Filter::abandon_body() noexcept {
    body.clear();
    overlong = false;
}

// Handles the byte that follows an ESC that has not been emitted yet.
void Filter::after_escape(char byte, std::string& pending, std::vector<Segment>& out) {
    if (byte == ESC) {
        // ESC ESC: the first one is dropped and the second may still start a sequence.
        state_ = State::Escape;
        return;
    }
    // Earlier text goes out now because the OSC may become a segment of its own. The ESC and the
    // bracket are not written yet; `collect` or `finish` recreates them if the OSC turns out to be
    // ordinary.
    if (byte == ']') {
        flush(pending, out);
        abandon_body();
        state_ = State::Collect;
        return;
    }
    // Any other byte makes this an ordinary escape, so the withheld ESC is written now, directly
    // before it.
    pending.push_back(ESC);
    pending.push_back(byte);
    state_ = State::Ground;
}

// Takes a body byte while its prefix is still undecided. For "0;title" the first byte already
// matches no prefix, so ESC, the bracket and "0" are released and the rest follows in Pass. A "7"
// is held, and a following "0" releases "70" in one go.
void Filter::collect(char byte, std::string& pending) {
    if (overlong) return;
    if (body.size() >= max_collected) {
        overlong = true;
        return;
    }
    body.push_back(byte);
    if (body.size() > decided_length || osc_is_intercepted(body)) return;
    // The released bytes count towards `max_passed`, so the limit covers the whole body and not
    // just the part after the decision.
    passed = body.size();
    pending.push_back(ESC);
    pending.push_back(']');
    pending.append(body);
    body.clear();
    state_ = State::Pass;
}

// Turns a properly terminated body into a segment. The terminator is needed only to measure a
// program status sequence or to rebuild an ordinary OSC; chrome, program status and shell segments
// do not carry it.
void Filter::finish(std::string_view terminator, std::vector<Segment>& out) {
    // A view into `body`, valid only until the body is moved or cleared, so each branch must
    // finish with it before that.
    const std::string_view view = body;
    if (!overlong && view.starts_with("771;")) {
        out.push_back(Segment::chrome(std::string(view.substr(4))));
    } else if (view.size() >= 5 && view.starts_with("7501;")) {
        // The limit applies to the whole sequence: two bytes for ESC and the bracket, the body,
        // then one byte for BEL or two for ESC backslash. A 20-byte body ended by BEL counts as
        // 23. One that is too long is dropped without a segment.
        if (!overlong && 2 + view.size() + terminator.size() <= max_program_status_sequence) {
            out.push_back(Segment::program_status(std::string(view.substr(5))));
        }
    } else if (view.starts_with("133;") || view.starts_with("7;") || view.starts_with("772;")) {
        // These three kinds share one segment type, so the prefix stays in the text to tell them
        // apart, unlike the two kinds above. `overlong` is not tested: a body over the limit goes
        // out as its first `max_collected` bytes.
        out.push_back(Segment::shell(std::move(body)));
    } else if (!overlong) {
        // An undecided beginning ("7", "77", "7501") or an empty body is an ordinary OSC.
        std::string whole;
        whole.reserve(2 + view.size() + terminator.size());
        whole.push_back(ESC);
        whole.push_back(']');
        whole.append(view);
        whole.append(terminator);
        // Goes straight to `out` without passing through `pending`, which was flushed when the OSC
        // began and gains nothing while a body is being collected.
        out.push_back(Segment::terminal(std::move(whole)));
    }
    abandon_body();
    state_ = State::Ground;
}

// Feeding "ab", ESC, "]771;{}", BEL, "cd" returns terminal "ab", chrome "{}" and terminal "cd".
// `pending` lives for one call only; bytes whose fate is open are kept in the members instead.
std::vector<Segment> Filter::feed(std::string_view chunk) {
    std::vector<Segment> out;
    std::string pending;
    const char* at = chunk.data();
    const char* const end = at + chunk.size();
    while (at < end) {
        if (state_ == State::Ground) {
            const void* found = std::memchr(at, ESC, static_cast<std::size_t>(end - at));
            const char* stop = found == nullptr ? end : static_cast<const char*>(found);
            pending.append(at, stop);
            if (stop == end) break;
            at = stop + 1;
            // The ESC itself is not written yet. The byte that decides its meaning may come only
            // with the next chunk.
            state_ = State::Escape;
            continue;
        }
        // Inside a body, runs of ordinary bytes are handled in one piece; each has the effect
        // its bytes would have one by one.
        if ((state_ == State::Collect && body.size() >= decided_length) || state_ == State::Pass ||
            state_ == State::Discard) {
            // A collected body reaches this point only from five bytes on, when its prefix is
            // certain. Shorter ones go byte by byte through `collect`, which may still switch them
            // to Pass.
            const char* stop = body_run_end(at, end);
            // An empty run means that a special byte is next, which the switch below handles.
            if (stop != at) {
                const std::size_t run = static_cast<std::size_t>(stop - at);
                if (state_ == State::Collect && !overlong) {
                    // With room for 10 bytes and a run of 25, 10 are stored, 15 are dropped and
                    // `overlong` is set. The state stays Collect, because the terminator still has
                    // to be found.
                    const std::size_t taken = std::min(run, max_collected - body.size());
                    body.append(at, taken);
                    if (taken < run) overlong = true;
                } else if (state_ == State::Pass) {
                    const std::size_t taken =
                        static_cast<std::size_t>(std::min<std::uint64_t>(run, max_passed - passed));
                    pending.append(at, taken);
                    passed += taken;
                    // With 4 bytes left, a run of 4 stays in Pass and can still end normally,
                    // while a run of 5 forwards 4 and then CAN. Without the CAN the terminal would
                    // take the text that follows as part of the open OSC.
                    if (taken < run) {
                        pending.push_back(CAN);
                        state_ = State::Discard;
                    }
                }
                // Skips the whole run, including bytes that were dropped.
                at = stop;
                continue;
            }
        }
        const char byte = *at++;
        switch (state_) {
        // Ground is handled at the top of the loop; the case only keeps the switch complete.
        case State::Ground: break;
        case State::Escape: after_escape(byte, pending, out); break;
        case State::Collect:
            if (byte == BEL) {
                finish(std::string_view(&BEL, 1), out);
            } else if (byte == CAN || byte == SUB) {
                // An intercepted OSC abandoned by CAN or SUB leaves no trace at all.
                abandon_body();
                state_ = State::Ground;
            } else if (byte == ESC) {
                // This ESC may begin the terminator ESC backslash or a new sequence, so the body
                // is kept until the next byte tells.
                state_ = State::CollectEscape;
            } else {
                collect(byte, pending);
            }
            break;
        case State::CollectEscape:
            if (byte == '\\') {
                finish("\x1b\\", out);
            } else {
                // The body is cut off by a new sequence and leaves no output. The withheld ESC and
                // this byte are then handled as a fresh start, so an OSC may follow directly.
                abandon_body();
                after_escape(byte, pending, out);
            }
            break;
        case State::Pass:
            if (byte == BEL || byte == CAN || byte == SUB) {
                // The terminal already has the beginning of this OSC, so it must also receive the
                // byte that ends it.
                pending.push_back(byte);
                state_ = State::Ground;
            } else if (byte == ESC) {
                state_ = State::PassEscape;
            } else if (passed < max_passed) {
                ++passed;
                pending.push_back(byte);
            } else {
                pending.push_back(CAN);
                state_ = State::Discard;
            }
            break;
        case State::PassEscape:
            if (byte == '\\') {
                pending.push_back(ESC);
                pending.push_back('\\');
                state_ = State::Ground;
            } else {
                // The terminal's parser must drop the unterminated OSC before the new sequence.
                pending.push_back(CAN);
                after_escape(byte, pending, out);
            }
            break;
        case State::Discard:
            if (byte == BEL || byte == CAN || byte == SUB) {
                // The terminator is swallowed: the terminal dropped this OSC at the CAN written on
                // entering Discard, and a late BEL would ring.
                state_ = State::Ground;
            } else if (byte == ESC) {
                state_ = State::DiscardEscape;
            }
            break;
        case State::DiscardEscape:
            if (byte == '\\') {
                state_ = State::Ground;
            } else {
                // No CAN is needed here, unlike in PassEscape, because one was written on entering
                // Discard.
                after_escape(byte, pending, out);
            }
            break;
        }
    }
    // Plain text never waits for the next chunk; only an unfinished sequence does.
    flush(pending, out);
    return out;
}

// ---- Reading the input records ----------------------------------------------------------------

namespace {

// The position in this table is the `field` number switched on in `read_status`, so the two must
// be reordered together. The same holds for the two tables below and their readers.
constexpr std::array<json::Field, 3> status_fields = {{
    {"text", json::Presence::Required},
    {"tone", json::Presence::Required},
    {"expires", json::Presence::Optional},
}};
// The keys for outside sources are listed so that they can be read and then refused by
// `validate_sprite` with a message of its own.
constexpr std::array<json::Field, 9> sprite_fields = {{
    {"w", json::Presence::Required},
    {"h", json::Presence::Required},
    {"frames", json::Presence::Optional},
    {"path", json::Presence::Optional},
    {"file", json::Presence::Optional},
    {"url", json::Presence::Optional},
    {"uri", json::Presence::Optional},
    {"shm", json::Presence::Optional},
    {"source", json::Presence::Optional},
}};
constexpr std::array<json::Field, 5> input_fields = {{
    {"clear", json::Presence::Defaulted},
    {"status", json::Presence::Optional},
    {"mark", json::Presence::Optional},
    {"progress", json::Presence::Optional},
    {"sprite", json::Presence::Optional},
}};

/// Stores `read(value)` in `slot`, or gives the reading message.
template <typename T, typename Read>
std::optional<std::string> store(T& slot, const json::Value& value, Read read) {
    // On failure the slot keeps its old value and the message is returned; an empty result means
    // success.
    auto result = read(value);
    if (!result) return std::move(result.error());
    slot = std::move(*result);
    return std::nullopt;
}

/// Null is absent; any other value is read by `read`.
template <typename T, typename Read>
std::optional<std::string> store_optional(std::optional<T>& slot, const json::Value& value,
                                          Read read) {
    // An explicit null therefore acts like a missing key: {"status": null} leaves no status.
    if (value.is_null()) {
        slot.reset();
        return std::nullopt;
    }
    auto result = read(value);
    if (!result) return std::move(result.error());
    slot = std::move(*result);
    return std::nullopt;
}

std::expected<std::vector<std::string>, std::string> read_strings(const json::Value& value) {
    return json::read_list<std::string>(
        value, [](const json::Value& item) { return json::read_string(item); });
}

}  // namespace

// Checks shape and types only. Whether the tone is a known word is decided later, in
// `Chrome::apply`.
std::expected<StatusInput, std::string> read_status(const json::Value& value) {
    StatusInput input;
    const json::RecordShape shape{"struct StatusInput", status_fields};
    std::optional<std::string> error =
        json::read_record(value, shape, [&](std::size_t field, const json::Value& v) {
            switch (field) {
            case 0: return store(input.text, v, json::read_string);
            case 1: return store(input.tone, v, json::read_string);
            default:
                return store_optional(input.expires, v,
                                      [](const json::Value& x) { return json::read_u64(x); });
            }
        });
    if (error) return std::unexpected(std::move(*error));
    return input;
}

std::expected<MarkInput, std::string> read_mark(const json::Value& value) {
    // The range test must precede the narrowing cast, or 259 would wrap to 3 and pass as a valid
    // frame. A 7 is accepted here and refused by `validate_mark`, while 300 already fails here.
    if (const std::uint64_t* frame = value.if_unsigned(); frame && *frame <= 255) {
        return MarkInput(static_cast<std::uint8_t>(*frame));
    }
    if (const std::string* name = value.if_string()) return MarkInput(*name);
    return std::unexpected("data did not match any variant of untagged enum MarkInput");
}

std::expected<ProgressInput, std::string> read_progress(const json::Value& value) {
    // Any number is accepted at this stage, even 1.5; `validate_progress` enforces the range.
    if (std::optional<double> fraction = value.as_number()) return ProgressInput(*fraction);
    if (const std::string* word = value.if_string()) return ProgressInput(*word);
    return std::unexpected("data did not match any variant of untagged enum ProgressInput");
}

std::expected<SpriteInput, std::string> read_sprite(const json::Value& value) {
    SpriteInput input;
    const json::RecordShape shape{"struct SpriteInput", sprite_fields};
    const auto text = [](const json::Value& v) { return json::read_string(v); };
    std::optional<std::string> error =
        json::read_record(value, shape, [&](std::size_t field, const json::Value& v) {
            switch (field) {
            case 0: return store(input.w, v, json::read_u32);
            case 1: return store(input.h, v, json::read_u32);
            case 2: return store_optional(input.frames, v, read_strings);
            case 3: return store_optional(input.path, v, text);
            case 4: return store_optional(input.file, v, text);
            case 5: return store_optional(input.url, v, text);
            case 6: return store_optional(input.uri, v, text);
            case 7: return store_optional(input.shm, v, text);
            default: return store_optional(input.source, v, text);
            }
        });
    if (error) return std::unexpected(std::move(*error));
    return input;
}

std::expected<ChromeInput, std::string> read_input(const json::Value& value) {
    ChromeInput input;
    const json::RecordShape shape{"struct ChromeInput", input_fields};
    std::optional<std::string> error =
        json::read_record(value, shape, [&](std::size_t field, const json::Value& v) {
            switch (field) {
            case 0: return store(input.clear, v, json::read_bool);
            case 1: return store_optional(input.status, v, read_status);
            case 2: return store_optional(input.mark, v, read_mark);
            case 3: return store_optional(input.progress, v, read_progress);
            default: return store_optional(input.sprite, v, read_sprite);
            }
        });
    if (error) return std::unexpected(std::move(*error));
    return input;
}

// ---- The document ----------------------------------------------------------------------------

namespace {

// Counted in code points, not bytes, so the stored text can be longer than 128 bytes.
constexpr std::size_t max_status_chars = 128;
constexpr std::uint32_t max_sprite_side = 32;
constexpr std::size_t max_sprite_frames = 4;

/// The status text without control characters, cut to its first 128 characters. Bytes that are
/// not UTF-8 are dropped with the controls, so the stored text is always clean.
std::string clean_status_text(std::string_view text) {
    std::string out;
    std::size_t chars = 0;
    while (!text.empty() && chars < max_status_chars) {
        const utf8::Decoded d = utf8::decode(text);
        if (!d.valid) {
            // At least one byte is removed even if the decoder reports a length of zero; otherwise
            // the loop would never end.
            text.remove_prefix(std::max<std::size_t>(d.length, 1));
            continue;
        }
        // Only kept characters count towards the limit, so controls do not use up room: "A", BEL,
        // "B" gives "AB" and a count of 2.
        if (!utf8::is_control(d.code_point)) {
            out.append(text.substr(0, d.length));
            ++chars;
        }
        text.remove_prefix(d.length);
    }
    return out;
}

std::optional<Tone> tone_named(std::string_view name) {
    if (name == "info") return Tone::Info;
    if (name == "warn") return Tone::Warn;
    if (name == "error") return Tone::Error;
    return std::nullopt;
}

const char* tone_name(Tone tone) {
    switch (tone) {
    case Tone::Info: return "info";
    case Tone::Warn: return "warn";
    case Tone::Error: return "error";
    }
    // Reached only for a value outside the enumerators; it keeps the return defined.
    return "info";
}

std::expected<Mark, std::string> validate_mark(const MarkInput& input) {
    if (const std::uint8_t* frame = std::get_if<std::uint8_t>(&input)) {
        if (*frame > 3) return std::unexpected("chrome mark frame must be 0..3");
        return Mark{Mark::Kind::Frame, *frame};
    }
    const std::string& name = std::get<std::string>(input);
    if (name == "idle") return Mark{Mark::Kind::Idle, 0};
    if (name == "busy") return Mark{Mark::Kind::Busy, 0};
    if (name == "error") return Mark{Mark::Kind::Error, 0};
    return std::unexpected("chrome mark must be idle, busy, error, or a frame 0..3");
}

std::expected<Progress, std::string> validate_progress(const ProgressInput& input) {
    if (const double* fraction = std::get_if<double>(&input)) {
        // Both ends are allowed: 0 and 1 pass, 1.01 does not. Numbers out of range and unknown
        // words share the message below.
        if (std::isfinite(*fraction) && *fraction >= 0 && *fraction <= 1) {
            return Progress{Progress::Kind::Fraction, *fraction};
        }
    } else if (std::get<std::string>(input) == "indeterminate") {
        return Progress{Progress::Kind::Indeterminate, 0};
    }
    return std::unexpected("chrome progress must be from 0 through 1, or indeterminate");
}

std::expected<Sprite, std::string> validate_sprite(const SpriteInput& input) {
    const bool foreign_source =
        input.path || input.file || input.url || input.uri || input.shm ||
        (input.source && *input.source != "rgba" && *input.source != "inline");
    // Tested first, so a sprite with a path and no frames is told about the path. `source` is the
    // only one of these keys that may be present, and then only as "rgba" or "inline".
    if (foreign_source) {
        return std::unexpected("chrome sprite rejects file, URL, and shared-memory sources");
    }
    if (!input.frames) return std::unexpected("chrome sprite needs inline RGBA frames");
    // Checking the sides before the multiplication below keeps a frame at no more than 32 * 32 * 4
    // = 4096 bytes.
    if (input.w < 1 || input.w > max_sprite_side || input.h < 1 || input.h > max_sprite_side) {
        return std::unexpected("chrome sprite must be 1..32 by 1..32 pixels");
    }
    if (input.frames->empty() || input.frames->size() > max_sprite_frames) {
        return std::unexpected("chrome sprite must contain 1..4 frames");
    }
    // Four bytes per pixel: a 2 by 2 frame needs 16. Padded base64 writes 16 bytes as 24
    // characters, and at three bytes for every four characters that suggests 18, hence the
    // allowance of 2 in the test below.
    const std::size_t frame_bytes = std::size_t{input.w} * input.h * 4;
    Sprite sprite{input.w, input.h, {}};
    for (const std::string& encoded : *input.frames) {
        const std::string_view trimmed = pane_text::trim_white_space(encoded);
        // Refuse an oversized frame before decoding it.
        if (base64::decoded_size_bound(trimmed.size()) > frame_bytes + 2) {
            // The frame is refused either way; decoding only chooses between the message for
            // malformed text and the one for a wrong size.
            if (!base64::decode(trimmed, base64::Padding::Required)) {
                return std::unexpected("chrome sprite frame is not base64 RGBA");
            }
            return std::unexpected("chrome sprite frame does not match its width and height");
        }
        std::optional<std::string> pixels =
            base64::decode_to_string(trimmed, base64::Padding::Required);
        if (!pixels) return std::unexpected("chrome sprite frame is not base64 RGBA");
        // The early test lets a small surplus through, so the exact size is settled here.
        if (pixels->size() != frame_bytes) {
            return std::unexpected("chrome sprite frame does not match its width and height");
        }
        sprite.frames.push_back(std::move(*pixels));
    }
    return sprite;
}

}  // namespace

// Failures in parsing and reading get the "invalid chrome document" prefix, while those from
// `apply` are returned as they are. After any failure the old document stands.
std::expected<void, std::string> Chrome::apply_bytes(std::string_view payload) {
    std::expected<json::Value, json::Error> value = json::parse(payload);
    if (!value) return std::unexpected("invalid chrome document: " + value.error().text());
    std::expected<ChromeInput, std::string> input = read_input(*value);
    if (!input) return std::unexpected("invalid chrome document: " + input.error());
    return apply(*input);
}

std::expected<void, std::string> Chrome::apply(const ChromeInput& input) {
    // Clearing wins over everything else in the same update; the other fields are not validated.
    if (input.clear) {
        *this = Chrome{};
        return {};
    }
    if (!input.status && !input.mark && !input.progress && !input.sprite) {
        return std::unexpected("chrome update is empty; set clear to remove the document");
    }
    // Built aside so that an error halfway leaves the current document untouched. It starts blank,
    // so updates replace and do not merge: one with only a mark removes an earlier status,
    // progress and sprite.
    Chrome next;
    if (input.status) {
        std::string text = clean_status_text(input.status->text);
        const std::optional<Tone> tone = tone_named(input.status->tone);
        // The tone must be valid even when the cleaned text is empty and no status will be stored.
        if (!tone) return std::unexpected("chrome status tone must be info, warn, or error");
        // An empty line shows nothing, but its expiry still governs the progress.
        if (!text.empty()) next.status = Status{std::move(text), *tone};
        // The expiry comes only from the status part, so progress sent without a status has none.
        next.expires = input.status->expires;
    }
    if (input.mark) {
        std::expected<Mark, std::string> mark = validate_mark(*input.mark);
        if (!mark) return std::unexpected(std::move(mark.error()));
        next.mark = *mark;
    }
    if (input.progress) {
        std::expected<Progress, std::string> progress = validate_progress(*input.progress);
        if (!progress) return std::unexpected(std::move(progress.error()));
        next.progress = *progress;
    }
    if (input.sprite) {
        std::expected<Sprite, std::string> sprite = validate_sprite(*input.sprite);
        if (!sprite) return std::unexpected(std::move(sprite.error()));
        next.sprite = std::move(*sprite);
    }
    *this = std::move(next);
    return {};
}

std::optional<json::Value> Chrome::to_json(std::uint64_t now) const {
    // The expiry moment itself is already too late: with `expires` at 1000, status and progress
    // show at 999 and are gone at 1000. Mark and sprite do not depend on it.
    const bool current = !expires || now < *expires;
    json::Value document = json::Value::object();
    if (mark) {
        switch (mark->kind) {
        case Mark::Kind::Idle: document.set("mark", "idle"); break;
        case Mark::Kind::Busy: document.set("mark", "busy"); break;
        case Mark::Kind::Error: document.set("mark", "error"); break;
        case Mark::Kind::Frame: document.set("mark", mark->frame); break;
        }
    }
    if (progress && current) {
        if (progress->kind == Progress::Kind::Fraction) {
            document.set("progress", progress->fraction);
        } else {
            document.set("progress", "indeterminate");
        }
    }
    if (sprite) {
        json::Value frames = json::Value::array();
        // Frames are stored as raw pixel bytes, so they are encoded again for output.
        for (const std::string& frame : sprite->frames) frames.push_back(base64::encode(frame));
        json::Value item = json::Value::object();
        item.set("frames", std::move(frames));
        item.set("h", sprite->h);
        item.set("w", sprite->w);
        document.set("sprite", std::move(item));
    }
    if (status && current) {
        json::Value item = json::Value::object();
        item.set("text", status->text);
        item.set("tone", tone_name(status->tone));
        document.set("status", std::move(item));
    }
    // Nothing left to show gives no document instead of an empty object, for example when the only
    // content was a status that has expired.
    if (document.if_object()->empty()) return std::nullopt;
    return document;
}

}  // namespace ombrix::chrome
