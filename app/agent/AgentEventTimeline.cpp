/*
 * Turns the log's JSON lines into the text a person reads, without touching files or widgets. The
 * bytes are split at line feeds and each non-empty line is parsed on its own, so a damaged record
 * costs one line and not the timeline. Stored text passes through displayText before it is shown,
 * since programs in the pane can supply it. Members that are missing or of the wrong type drop a
 * detail or fall back to a default; only a missing event or provenance makes a whole record
 * unreadable.
 */
#include "app/agent/AgentEventTimeline.h"

#include <algorithm>
#include <vector>

#include "app/base/app_json.h"
#include "app/bridge/ProgramStatus.h"

namespace ombrix::app::AgentEventTimeline {

namespace {

using Value = app_json::Value;

/// The first `count` Unicode scalars of UTF-8 `text`.
std::string scalars(std::string_view text, std::size_t count) {
    // Continuation bytes (10xxxxxx) are stepped over without counting, so the cut falls before a
    // lead byte and never inside a character. For "aéb" and a count of 2, the loop stops at the b,
    // at offset 3, and returns the three bytes of "aé".
    std::size_t end = 0;
    for (std::size_t seen = 0; end < text.size(); ++end) {
        const auto byte = static_cast<unsigned char>(text[end]);
        if ((byte & 0xC0) == 0x80) continue;
        if (seen++ == count) break;
    }
    return std::string(text.substr(0, end));
}

/// A detail's value: integers in decimal, texts cleaned for display, anything else as JSON.
std::string shown(const Value& value) {
    if (value.is_string()) return ProgramStatusRecord::displayText(value.get<std::string>());
    if (value.is_number_integer()) return value.dump();
    return ProgramStatusRecord::displayText(app_json::write(value));
}

// Gives nothing both for an absent key and for a value that is not a string, so callers need no
// type check.
std::optional<std::string> stringMember(const Value& object, std::string_view key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An empty object is a report of its own, while a non-object or a single non-integer count
// discards the whole detail. For example, {"working":2,"idle":1} becomes "Reported states: idle 1,
// working 2".
std::optional<std::string> stateCounts(const Value& counts) {
    if (!counts.is_object()) return std::nullopt;
    if (counts.empty()) return "No active reports";
    std::vector<std::pair<std::string, std::string>> states;
    for (auto it = counts.begin(); it != counts.end(); ++it) {
        if (!it.value().is_number_integer()) return std::nullopt;
        states.emplace_back(it.key(), it.value().dump());
    }
    std::sort(states.begin(), states.end());
    std::string text = "Reported states: ";
    for (std::size_t i = 0; i < states.size(); ++i) {
        if (i) text += ", ";
        text += ProgramStatusRecord::displayText(states[i].first) + " " + states[i].second;
    }
    return text;
}

// Collects the optional parts in a fixed order, whatever the order of the record's members.
std::vector<std::string> details(const std::string& event, const Value& fields) {
    std::vector<std::string> parts;
    if (fields.is_object()) {
        if (const auto pid = fields.find("peer_pid"); pid != fields.end())
            parts.push_back("Connection opened by process " + shown(*pid));
        if (const auto pane = fields.find("pane_session_id"); pane != fields.end())
            parts.push_back("Terminal " + shown(*pane));
        if (const auto client = stringMember(fields, "trusted_client"))
            parts.push_back("Trusted client: " + ProgramStatusRecord::displayText(*client));
        if (stringMember(fields, "approval") == "saved_rule")
            parts.push_back("Approved by a saved Bash approval");
        if (const auto code = stringMember(fields, "error_code"))
            parts.push_back(ProgramStatusRecord::displayText(*code));
        // The first 12 digits are enough to compare commands by eye; the stored record keeps the
        // whole digest.
        if (const auto digest = stringMember(fields, "command_sha256"))
            parts.push_back("Command fingerprint " +
                            ProgramStatusRecord::displayText(scalars(*digest, 12)));
        if (const auto counts = fields.find("state_counts"); counts != fields.end())
            if (auto text = stateCounts(*counts)) parts.push_back(std::move(*text));
    }
    // Stands outside the object check because the event's name alone tells of the gap, even when
    // the record has no usable fields.
    if (event == "source_gap" || event == "retention_rotated" ||
        event == "incomplete_record_dropped")
        parts.push_back("Some earlier observations are unavailable");
    return parts;
}

}  // namespace

std::string renderLine(std::string_view line, const TimeFormat& format) {
    Value record;
    try {
        record = app_json::parse(line);
    } catch (const DecodingError&) {
        return unreadable;
    }
    if (!record.is_object()) return unreadable;
    const std::optional<std::string> event = stringMember(record, "event");
    const std::optional<std::string> provenance = stringMember(record, "provenance");
    if (!event || !provenance) return unreadable;

    const auto time = record.find("time_ms");
    const std::string when = time != record.end() && time->is_number()
                                 ? format(time->get<double>())
                                 : std::string("Unknown time");
    // A provenance other than the two named here falls to the program label, so an unknown value
    // is shown as unverified and never as the host's.
    const char* source = *provenance == "host"              ? "Host record"
                         : *provenance == "shell_untrusted" ? "Shell report (unverified)"
                                                            : "Program report (unverified)";
    // The cut comes before the cleaning, so the eight characters are counted in the stored text.
    // The default "unknown" has seven and stays whole.
    const std::string session = scalars(stringMember(record, "session").value_or("unknown"), 8);
    // Only this copy gets spaces, as in "source gap"; details below compares the event's stored
    // spelling.
    std::string name = *event;
    std::replace(name.begin(), name.end(), '_', ' ');

    std::string text = when + " \u00b7 " + ProgramStatusRecord::displayText(name) + "\n  " +
                       source + " \u00b7 Session " + ProgramStatusRecord::displayText(session);
    const auto fields = record.find("fields");
    for (const std::string& part :
         details(*event, fields == record.end() ? Value::object() : *fields))
        text += " \u00b7 " + part;
    return text;
}

std::string text(std::string_view log, const std::optional<std::string>& failure,
                 const TimeFormat& format) {
    std::string text = header;
    if (failure) text += "Recording warning: " + *failure + "\n";
    text += "\n";
    bool first = true;
    // For "a\n\nb" the passes start at 0, 2 and 3: the first renders a, the second finds an empty
    // line and skips it, and the third finds no line feed and takes the rest. A last line without
    // its line feed is therefore still rendered.
    for (std::size_t start = 0; start < log.size();) {
        std::size_t end = log.find('\n', start);
        if (end == std::string_view::npos) end = log.size();
        if (end > start) {
            // The separator goes before each record but the first, so skipped empty lines add no
            // gap and the text does not end in blank lines.
            if (!first) text += "\n\n";
            text += renderLine(log.substr(start, end - start), format);
            first = false;
        }
        start = end + 1;
    }
    return text;
}

}  // namespace ombrix::app::AgentEventTimeline
