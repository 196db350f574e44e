/*
 * Maps the shell summary and the whole shell state between JSON and structs, one key at a time.
 * Nested records are handed to their own type's `decode`, so one that is present but malformed
 * fails the whole state instead of reading as absent. Encoding leaves absent members out rather
 * than writing null, and decoding such an object yields them absent again.
 */
#include "app/bridge/ShellState.h"

namespace ombrix::app {
namespace {

/// The record under `key`, decoded by `T::decode`; absent for a missing key or null.
template <class T>
std::optional<T> optionalRecord(const app_json::Value& object, std::string_view key) {
    auto value = app_json::optionalMember<app_json::Value>(object, key);
    if (!value) return std::nullopt;
    return T::decode(*value);
}

}  // namespace

// Only `cwd` may be missing; the other four keys are required, and the defaults in the struct do
// not stand in for them.
ShellSummary ShellSummary::decode(const app_json::Value& value) {
    ShellSummary summary;
    summary.cwd = app_json::optionalMember<std::string>(value, "cwd");
    summary.ready = app_json::member<bool>(value, "ready");
    summary.last_command_id = app_json::member<std::uint64_t>(value, "last_command_id");
    summary.rejected = app_json::member<std::uint64_t>(value, "rejected");
    summary.untrusted = app_json::member<bool>(value, "untrusted");
    return summary;
}

app_json::Value ShellSummary::encode() const {
    app_json::Value out = app_json::Value::object();
    if (cwd) out["cwd"] = *cwd;
    out["ready"] = ready;
    out["last_command_id"] = last_command_id;
    out["rejected"] = rejected;
    out["untrusted"] = untrusted;
    return out;
}

ShellState ShellState::decode(const app_json::Value& value) {
    ShellState state;
    state.shell = optionalRecord<ShellSummary>(value, "shell");
    state.control = optionalRecord<ControlSummary>(value, "control");
    state.title = app_json::optionalMember<std::string>(value, "title");
    state.exited = app_json::optionalMember<bool>(value, "exited");
    state.program_status = optionalRecord<ProgramStatus>(value, "program_status");
    state.tty_device = app_json::optionalMember<std::uint64_t>(value, "tty_device");
    return state;
}

app_json::Value ShellState::encode() const {
    // Starting from an explicit object makes a state without any member encode as an empty object.
    app_json::Value out = app_json::Value::object();
    if (shell) out["shell"] = shell->encode();
    if (control) out["control"] = control->encode();
    if (title) out["title"] = *title;
    if (exited) out["exited"] = *exited;
    if (program_status) out["program_status"] = program_status->encode();
    if (tty_device) out["tty_device"] = *tty_device;
    return out;
}

}  // namespace ombrix::app
