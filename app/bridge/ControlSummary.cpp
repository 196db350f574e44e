/*
 * Maps the control lease record to and from JSON, key for key.
 */
#include "app/bridge/ControlSummary.h"

namespace ombrix::app {

ControlSummary ControlSummary::decode(const app_json::Value& value) {
    return {
        .owner = app_json::member<std::string>(value, "owner"),
        .agent = app_json::member<bool>(value, "agent"),
        .audit_seq = app_json::member<std::uint64_t>(value, "audit_seq"),
        .prompt_edited = app_json::optionalMember<bool>(value, "prompt_edited"),
    };
}

app_json::Value ControlSummary::encode() const {
    app_json::Value out = {{"owner", owner}, {"agent", agent}, {"audit_seq", audit_seq}};
    // Left out rather than written as false, so that an unknown state is still unknown after
    // encoding and decoding again.
    if (prompt_edited) out["prompt_edited"] = *prompt_edited;
    return out;
}

}  // namespace ombrix::app
