/*
 * Converts program status between JSON and plain values, and builds the single line that is shown
 * for it. Decoding goes from the status to its records and lets the first error through, so a
 * caller gets a whole status or none. For display, the status picks its most urgent record, that
 * record joins its fields and cleans the result, and the status then adds its own prefix and count
 * around it.
 */
#include "app/bridge/ProgramStatus.h"

#include <string>

#include "app/base/text.h"

namespace ombrix::app {
namespace {

constexpr std::string_view middleDot = " \u00B7 ";

// Lower ranks win in `active()`. An unlisted state, the empty string included, ranks 5, so it
// still shows when nothing better is there but yields to every listed one.
int urgency(std::string_view state) noexcept {
    if (state == "blocked") return 0;
    if (state == "error") return 1;
    if (state == "working") return 2;
    if (state == "done") return 3;
    if (state == "idle") return 4;
    return 5;
}

void putOptional(app_json::Value& out, const char* key, const auto& value) {
    if (value) out[key] = *value;
}

}  // namespace

ProgramStatusRecord ProgramStatusRecord::decode(const app_json::Value& value) {
    return {
        .id = app_json::member<std::string>(value, "id"),
        .state = app_json::member<std::string>(value, "state"),
        .app = app_json::optionalMember<std::string>(value, "app"),
        .title = app_json::optionalMember<std::string>(value, "title"),
        .msg = app_json::optionalMember<std::string>(value, "msg"),
        .kind = app_json::optionalMember<std::string>(value, "kind"),
        .progress = app_json::optionalMember<std::uint8_t>(value, "progress"),
    };
}

app_json::Value ProgramStatusRecord::encode() const {
    app_json::Value out = {{"id", id}, {"state", state}};
    putOptional(out, "app", app);
    putOptional(out, "title", title);
    putOptional(out, "msg", msg);
    putOptional(out, "kind", kind);
    putOptional(out, "progress", progress);
    return out;
}

std::string ProgramStatusRecord::presentation() const {
    // A title that is present wins even when it is empty; only the id is tested for emptiness
    // before "Program" stands in.
    std::string line = title ? *title : app ? *app : !id.empty() ? id : "Program";
    line += ": ";
    line += state;
    if (progress) {
        line += ' ';
        // `to_string` takes the `uint8_t` as a number; appended directly, 40 would become the
        // character with that code.
        line += std::to_string(*progress);
        line += '%';
    }
    // Kind "question" with message "Continue?" gives "question: Continue?"; either one alone
    // stands without the colon, and with neither the dot is left out too.
    std::string detail = kind.value_or("");
    if (msg) detail += (kind ? ": " : "") + *msg;
    if (!detail.empty()) line += std::string(middleDot) + detail;
    // Cleaning the joined line covers every field at once and makes the length limit count for the
    // whole line, not for each field.
    return displayText(line);
}

std::string ProgramStatusRecord::displayText(std::string_view text) {
    return text::displayText(text);
}

ProgramStatus ProgramStatus::decode(const app_json::Value& value) {
    ProgramStatus status{
        .source = app_json::member<std::string>(value, "source"),
        .untrusted = app_json::member<bool>(value, "untrusted"),
        .records = {},
    };
    for (const app_json::Value& record :
         app_json::member<std::vector<app_json::Value>>(value, "records"))
        status.records.push_back(ProgramStatusRecord::decode(record));
    return status;
}

app_json::Value ProgramStatus::encode() const {
    app_json::Value list = app_json::Value::array();
    for (const ProgramStatusRecord& record : records) list.push_back(record.encode());
    return {{"source", source}, {"untrusted", untrusted}, {"records", std::move(list)}};
}

const ProgramStatusRecord* ProgramStatus::active() const noexcept {
    const ProgramStatusRecord* chosen = nullptr;
    for (const ProgramStatusRecord& record : records) {
        // The pointer leads into `records`, so a change to that vector can invalidate it while the
        // status still lives.
        if (!chosen || urgency(record.state) < urgency(chosen->state)) chosen = &record;
    }
    return chosen;
}

std::optional<std::string> ProgramStatus::presentation() const {
    const ProgramStatusRecord* shown = active();
    if (!shown) return std::nullopt;
    // Prefix and count go around a line that is already cut, so a long message cannot push the
    // count out.
    std::string line = "Reported: " + shown->presentation();
    if (records.size() >= 2)
        line += std::string(middleDot) + std::to_string(records.size()) + " reports";
    return line;
}

}  // namespace ombrix::app
