/*
 * Converts a dispatch receipt to and from a JSON object under the same three keys, and builds the
 * messages of the two errors.
 */
#include "app/bridge/AgentDispatch.h"

#include <string>

#include "platform/error.h"

namespace ombrix::app {

AgentDispatch AgentDispatch::decode(const app_json::Value& value) {
    return {
        .accepted = app_json::member<bool>(value, "accepted"),
        .after_command_id = app_json::member<std::uint64_t>(value, "after_command_id"),
        .completion_untrusted = app_json::member<bool>(value, "completion_untrusted"),
    };
}

app_json::Value AgentDispatch::encode() const {
    return {{"accepted", accepted},
            {"after_command_id", after_command_id},
            {"completion_untrusted", completion_untrusted}};
}

ShellNotReady::ShellNotReady()
    : Error("The target needs an empty, idle integrated shell prompt (bash or zsh).") {}

// The base class is initialised before `cause_`, so `sentenceOf` reads `cause` while it still
// holds the exception; the move into `cause_` comes after.
DispatchUnknown::DispatchUnknown(std::exception_ptr cause)
    : Error(
          "Dispatch outcome is unknown; inspect the terminal and reclaim control. Do not retry "
          "automatically. " +
          sentenceOf(cause, "The dispatch failed.")),
      cause_(std::move(cause)) {}

}  // namespace ombrix::app
