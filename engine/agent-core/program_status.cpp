/*
 * Turns the status reports a program emits into a list of records, at most one per id, and renders
 * that list as JSON. apply splits a payload into key=value fields and checks them before it
 * touches the list, then either removes records or replaces the one with the same id. Ids are
 * slash-separated paths with the empty id as root, which lets a clear cover a whole subtree and
 * lets to_json borrow a missing app from an ancestor.
 */
#include "engine/agent-core/program_status.h"

#include <algorithm>
#include <array>
#include <map>
#include <span>

#include "engine/agent-core/text.h"
#include "engine/common/base64.h"
#include "engine/common/utf8.h"

namespace ombrix::program_status {
namespace {

constexpr std::size_t max_key = 16;
constexpr std::size_t max_app = 32;
// Limits the whole path. Eight segments of 32 characters plus seven slashes would make 263, so
// this bound can apply before the segment limits do.
constexpr std::size_t max_id = 128;
constexpr std::size_t max_segments = 8;
constexpr std::size_t max_segment = 32;

constexpr std::array<std::string_view, 6> states = {"idle",    "working", "done",
                                                    "blocked", "error",   "clear"};
constexpr std::array<std::string_view, 3> kinds = {"permission", "question", "auth"};

bool is_identifier_char(char c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '-' || c == '.' || c == '_';
}

// Covers base64 text and slash-separated ids. A colon cannot appear in a value because it ends the
// field.
bool is_value_char(char c) noexcept {
    return is_identifier_char(c) || c == ',' || c == '/' || c == '=';
}

bool is_key(std::string_view key) noexcept {
    return !key.empty() &&
           std::all_of(key.begin(), key.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

bool contains(std::span<const std::string_view> words, std::string_view word) noexcept {
    return std::find(words.begin(), words.end(), word) != words.end();
}

/// Digits only (leading zeros allowed), at most 100.
std::optional<std::uint8_t> percentage(std::string_view digits) noexcept {
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Leaving as soon as the value passes 100 also keeps long digit strings from overflowing:
        // 101 fails at its third digit, while 007 yields 7.
        if (value > 100) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

json::Value optional_text(const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value();
}

}  // namespace

// The short form is a single segment, so a slash makes it invalid. The long form takes one to
// eight segments, and an empty one fails: a/b passes, while a//b, a/ and the empty string do not.
bool identifier(std::string_view value, bool long_form) noexcept {
    const auto segment_ok = [](std::string_view segment) {
        return !segment.empty() && segment.size() <= max_segment &&
               std::all_of(segment.begin(), segment.end(), is_identifier_char);
    };
    if (!long_form) return segment_ok(value);
    if (value.size() > max_id) return false;
    std::size_t segments = 0;
    while (true) {
        const std::size_t slash = value.find('/');
        if (++segments > max_segments || !segment_ok(value.substr(0, slash))) return false;
        if (slash == std::string_view::npos) return true;
        value.remove_prefix(slash + 1);
    }
}

// Decodes base64 with or without padding and returns nothing on any violation. QQ and QQ== are
// both accepted; QQ= is not, because padded input must have a length divisible by four.
std::optional<std::string> text(std::string_view value, std::size_t max_encoded,
                                std::size_t max_decoded) {
    if (value.size() > max_encoded) return std::nullopt;
    std::string_view symbols = value;
    std::size_t padding = 0;
    while (!symbols.empty() && symbols.back() == '=') {
        symbols.remove_suffix(1);
        ++padding;
    }
    if (padding > 2 || (padding > 0 && value.size() % 4 != 0)) return std::nullopt;
    std::optional<std::string> decoded = base64::decode_to_string(symbols, base64::Padding::Absent);
    // The decoded size needs its own check: 2732 unpadded symbols pass the encoded limit for msg
    // but decode to 2049 bytes, one over. Control characters can be detected only now, since the
    // encoding hides them.
    if (!decoded || decoded->size() > max_decoded || !pane_text::is_clean(*decoded))
        return std::nullopt;
    return decoded;
}

void ProgramStatuses::apply(std::string_view payload) {
    if (!utf8::is_valid(payload)) return;

    // The keys are views into payload, so the map must not outlive this call.
    std::map<std::string_view, std::string> fields;
    std::size_t from = 0;
    // The last field ends at the payload's end, which moves from one past it and stops the loop. A
    // trailing colon merely adds an empty field, skipped for lack of an equals sign.
    while (from <= payload.size()) {
        const std::size_t colon = std::min(payload.find(':', from), payload.size());
        const std::string_view field = payload.substr(from, colon - from);
        from = colon + 1;
        const std::size_t equals = field.find('=');
        // Only the first equals sign splits the field, so base64 padding stays in the value.
        if (equals == std::string_view::npos) continue;
        const std::string_view key = pane_text::trim_white_space(field.substr(0, equals));
        const std::string_view value = pane_text::trim_white_space(field.substr(equals + 1));
        // An overlong key rejects the whole report, whereas a malformed short key or a value with
        // a disallowed character loses just that field.
        if (key.size() > max_key) return;
        if (!is_key(key)) continue;
        if (!std::all_of(value.begin(), value.end(), is_value_char)) continue;
        std::string kept(value);
        if (key == "msg" || key == "title") {
            std::optional<std::string> decoded =
                key == "msg" ? text(value, 2732, 2048) : text(value, 256, 192);
            if (!decoded) return;
            kept = std::move(*decoded);
        } else if ((key == "app" && value.size() > max_app) ||
                   (key == "id" && value.size() > max_id)) {
            return;
        }
        // When a key repeats, the last accepted value wins.
        fields[key] = std::move(kept);
    }

    const auto field = [&](std::string_view key) -> const std::string* {
        const auto found = fields.find(key);
        return found == fields.end() ? nullptr : &found->second;
    };
    const std::string* state = field("state");
    if (state == nullptr || !contains(states, *state)) return;
    const std::string* id_field = field("id");
    // An id that is present but empty fails here, so only a report without an id field addresses
    // the root.
    if (id_field != nullptr && !identifier(*id_field, true)) return;
    const std::string id = id_field ? *id_field : std::string();

    if (*state == "clear") {
        if (id.empty()) {
            records.clear();
            return;
        }
        // The slash confines the match to real descendants: clearing a removes a and a/b but
        // leaves ab.
        const std::string descendants = id + "/";
        std::erase_if(records,
                      [&](const Record& r) { return r.id == id || r.id.starts_with(descendants); });
        return;
    }

    Record record;
    record.id = id;
    record.state = *state;
    // An app that fits the length limit but contains a slash, for example, is left out while the
    // rest of the record is kept.
    if (const std::string* app = field("app"); app && identifier(*app, false)) record.app = *app;
    if (const std::string* title = field("title")) record.title = *title;
    if (const std::string* msg = field("msg")) record.msg = *msg;
    if (const std::string* kind = field("kind");
        kind && *state == "blocked" && contains(kinds, *kind)) {
        record.kind = *kind;
    }
    if (const std::string* progress = field("progress");
        progress && (*state == "working" || *state == "blocked")) {
        record.progress = percentage(*progress);
    }

    // The new record replaces the old one entirely, so fields missing from this report are not
    // carried over. Erasing first frees a slot, so updating a known id in a full list evicts
    // nobody else; appending keeps the least recently updated record at the front, where eviction
    // takes it.
    std::erase_if(records, [&](const Record& r) { return r.id == record.id; });
    if (records.size() >= max_records) records.erase(records.begin());
    records.push_back(std::move(record));
}

void ProgramStatuses::finish_work() {
    std::erase_if(records, [](const Record& r) { return r.state != "done" && r.state != "error"; });
}

json::Value ProgramStatuses::to_json() const {
    // Walks up the path until a record with an app turns up: for a/b/c it tries a/b, then a, then
    // the root. Ancestors that have no record or no app are passed over. The returned reference
    // points into records, which stays unchanged during this method.
    const auto inherited_app = [&](const Record& record) -> const std::optional<std::string>& {
        if (record.app || record.id.empty()) return record.app;
        std::string_view ancestor = record.id;
        while (true) {
            const std::size_t slash = ancestor.rfind('/');
            ancestor =
                slash == std::string_view::npos ? std::string_view() : ancestor.substr(0, slash);
            for (const Record& other : records) {
                if (other.id == ancestor && other.app) return other.app;
            }
            if (ancestor.empty()) return record.app;
        }
    };
    json::Value list = json::Value::array();
    for (const Record& record : records) {
        json::Value item = json::Value::object();
        item.set("app", optional_text(inherited_app(record)));
        item.set("id", record.id);
        item.set("kind", optional_text(record.kind));
        item.set("msg", optional_text(record.msg));
        // Null means no usable percentage was given, which keeps it distinct from a reported 0.
        item.set("progress", record.progress ? json::Value(*record.progress) : json::Value());
        item.set("state", record.state);
        item.set("title", optional_text(record.title));
        list.push_back(std::move(item));
    }
    json::Value reply = json::Value::object();
    reply.set("records", std::move(list));
    reply.set("source", "osc7501");
    reply.set("untrusted", true);
    return reply;
}

}  // namespace ombrix::program_status
