/*
 * Turns the bodies of OSC 7, 133 and 772 into the shell state of one pane and renders that state
 * as JSON. observe() picks a handler by prefix; a command announced by 772 waits in next_command
 * until mark 133;C moves it, with the current cwd, into a new record. capture_output() then fills
 * that record until 133;D, a new prompt or finish() ends it. start_command() ends the previous
 * record before it adds one, so only the last record in the ring can be running, and running()
 * relies on that.
 */
#include "engine/agent-core/shell.h"

#include <limits>
#include <utility>

#include "engine/agent-core/chrome.h"
#include "engine/agent-core/text.h"
#include "engine/common/base64.h"
#include "engine/common/saturating.h"
#include "engine/common/utf8.h"

namespace ombrix::shell {
namespace {

constexpr std::size_t min_payload = 2;
constexpr std::size_t max_payload = 8192;
/// Bytes after "7;file://": the URL after "7;" stays within 4096 bytes.
constexpr std::size_t max_url_rest = 4090;
constexpr std::size_t max_host = 255;
constexpr std::size_t max_command = 4096;

// Plain ASCII ranges keep the result independent of the locale. A ':' or '@' is not in the set, so
// a URL with a port or a user name is refused.
bool is_host_byte(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

int hex_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "/a%20b" becomes "/a b", and '+' stays as it is. The result can hold bytes the input check never
// saw, such as a newline from %0A, so the caller has to check the decoded text again.
std::optional<std::string> percent_decode(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out.push_back(path[i]);
            continue;
        }
        // Both digits must exist: in "/a%2" the '%' is at 2 and 2 + 2 reaches the size 4, so the
        // path is refused.
        if (i + 2 >= path.size()) return std::nullopt;
        const int high = hex_value(path[i + 1]);
        const int low = hex_value(path[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

/// A decimal exit status 0..255 (leading zeros allowed).
std::optional<std::uint8_t> exit_status(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(c - '0');
        // Checking after each digit keeps `value` small enough never to overflow, however long the
        // input: "0255" gives 255, while "256" stops at 25 * 10 + 6.
        if (value > 255) return std::nullopt;
    }
    return static_cast<std::uint8_t>(value);
}

json::Value optional_text(const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value();
}

}  // namespace

// An empty function is replaced by the real clock, so the other methods call now_ms_ without
// testing it.
Shell::Shell(std::function<std::uint64_t()> now_ms)
    : now_ms_(now_ms ? std::move(now_ms) : std::function<std::uint64_t()>(chrome::now_ms)) {}

CommandRecord* Shell::running() noexcept {
    if (history_ring.empty() || !history_ring.back().is_running()) return nullptr;
    return &history_ring.back();
}

bool Shell::observe(std::string_view payload) {
    bool accepted = false;
    if (payload.size() >= min_payload && payload.size() <= max_payload && utf8::is_valid(payload)) {
        if (payload.starts_with("7;file://")) {
            accepted = observe_cwd(payload.substr(9));
        } else if (payload.starts_with("772;")) {
            accepted = observe_command(payload.substr(4));
        } else if (payload.starts_with("133;") && payload.size() > 4) {
            accepted = observe_mark(payload.substr(4));
        }
    }
    // A refusal is counted once here, whether the size, the UTF-8, the prefix or the handler
    // caused it.
    if (!accepted) common::saturating_increment(rejected);
    return accepted;
}

bool Shell::observe_cwd(std::string_view rest) {
    if (rest.size() >= max_url_rest) return false;
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view host = rest.substr(0, slash);
    // The slash stays in the path, so an accepted cwd starts with '/'. The host is checked and
    // then dropped.
    const std::string_view path = rest.substr(slash);
    if (host.size() > max_host) return false;
    for (char c : host) {
        if (!is_host_byte(c)) return false;
    }
    // This looks at the path before decoding, so a raw '?' is refused while %3F passes as part of
    // a directory name.
    if (path.find_first_of("?#") != std::string_view::npos) return false;
    std::optional<std::string> decoded = percent_decode(path);
    if (!decoded || !pane_text::is_clean(*decoded)) return false;
    cwd = std::move(*decoded);
    return true;
}

bool Shell::observe_command(std::string_view encoded) {
    // Refuses long input before decoding it. 4096 bytes encode to 1366 groups of four characters,
    // which could hold 4098 bytes, hence the 2 extra; the exact size is checked after decoding.
    if (base64::decoded_size_bound(encoded.size()) > max_command + 2) return false;
    std::optional<std::string> decoded =
        base64::decode_to_string(encoded, base64::Padding::Required);
    if (!decoded || decoded->size() > max_command || !pane_text::is_clean(*decoded)) return false;
    next_command = std::move(*decoded);
    return true;
}

bool Shell::observe_mark(std::string_view mark) {
    if (mark == "A") {
        // A record still running at a new prompt never got its 133;D, so it ends without an exit
        // code. After a 133;D nothing is running and this does nothing.
        if (CommandRecord* record = running()) {
            record->ended_ms = now_ms_();
            record->interrupted = true;
        }
        next_command.clear();
        ready = true;
        return true;
    }
    if (mark == "B") return true;
    if (mark == "C") return start_command();
    std::optional<std::uint8_t> status;
    if (mark.starts_with("D;")) {
        status = exit_status(mark.substr(2));
        // The status is parsed before anything changes, so "D;256" leaves the command running.
        if (!status) return false;
    } else if (mark != "D") {
        return false;
    }
    if (CommandRecord* record = running()) {
        record->ended_ms = now_ms_();
        // A bare "D" ends the command normally but leaves exit_code absent.
        record->exit_code = status;
    }
    ready = false;
    return true;
}

bool Shell::start_command() {
    // Must come before finish(), which clears next_command.
    std::string command = std::exchange(next_command, std::string());
    // Shells may mark the start of the same command twice; only the first one counts.
    if (const CommandRecord* record = running();
        record && !command.empty() && record->command == command) {
        return true;
    }
    finish();
    // Ids are never reused, so at the maximum no record is added, though the previous command has
    // already been ended.
    if (last_command_id == std::numeric_limits<std::uint64_t>::max()) return false;
    ++last_command_id;
    if (history_ring.size() >= history_capacity) history_ring.pop_front();
    CommandRecord record;
    record.id = last_command_id;
    record.command = std::move(command);
    record.cwd = cwd;
    record.started_ms = now_ms_();
    history_ring.push_back(std::move(record));
    return true;
}

void Shell::finish() {
    if (CommandRecord* record = running()) {
        record->ended_ms = now_ms_();
        record->interrupted = true;
    }
    ready = false;
    next_command.clear();
}

void Shell::capture_output(std::string_view run) {
    CommandRecord* record = running();
    if (record == nullptr || run.empty()) return;
    // The inner min keeps the unsigned subtraction from wrapping. With 16380 of 16384 bytes used,
    // a run of 10 adds 4 and sets `truncated`.
    const std::size_t room = output_capacity - std::min(output_capacity, record->output.size());
    const std::size_t taken = std::min(room, run.size());
    record->output.append(run.substr(0, taken));
    if (taken < run.size()) record->truncated = true;
}

json::Value Shell::summary() const {
    json::Value reply = json::Value::object();
    reply.set("cwd", optional_text(cwd));
    reply.set("last_command_id", last_command_id);
    reply.set("ready", ready);
    reply.set("rejected", rejected);
    reply.set("untrusted", true);
    return reply;
}

json::Value Shell::history(std::optional<std::uint64_t> after) const {
    // Ids start at 1, so 0 selects the whole ring.
    const std::uint64_t from = after.value_or(0);
    json::Value commands = json::Value::array();
    for (const CommandRecord& record : history_ring) {
        if (record.id <= from) continue;
        json::Value item = json::Value::object();
        item.set("command", record.command);
        item.set("cwd", optional_text(record.cwd));
        item.set("ended_ms", record.ended_ms ? json::Value(*record.ended_ms) : json::Value());
        item.set("exit_code", record.exit_code ? json::Value(*record.exit_code) : json::Value());
        item.set("id", record.id);
        item.set("interrupted", record.interrupted);
        item.set("started_ms", record.started_ms);
        item.set("truncated", record.truncated);
        commands.push_back(std::move(item));
    }
    json::Value reply = json::Value::object();
    reply.set("commands", std::move(commands));
    reply.set("last_id", last_command_id);
    // Shows a caller whether it missed records: after 70 commands the ring holds 7 to 70, so one
    // that asked for those after 3 has lost 4 to 6.
    reply.set("oldest_id",
              history_ring.empty() ? json::Value() : json::Value(history_ring.front().id));
    reply.set("untrusted", true);
    return reply;
}

std::expected<json::Value, std::string> Shell::command_output(std::uint64_t id) const {
    for (const CommandRecord& record : history_ring) {
        if (record.id != id) continue;
        json::Value reply = json::Value::object();
        reply.set("command_id", record.id);
        reply.set("complete", !record.is_running());
        // The output is raw terminal bytes and need not be valid UTF-8, so it travels as Base64.
        reply.set("output_base64", base64::encode(record.output));
        reply.set("truncated", record.truncated);
        reply.set("untrusted", true);
        return reply;
    }
    return std::unexpected("unknown or evicted command");
}

}  // namespace ombrix::shell
