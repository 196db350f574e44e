// The agent control lease of a pane as the engine reports it in shell states and snapshots.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/base/app_json.h"

namespace ombrix::app {

struct ControlSummary {
    /// The actor holding the lease, or "human" when no agent does.
    std::string owner;
    /// Whether an agent holds the lease.
    bool agent = false;
    /// Sequence number of the pane's latest control audit record.
    std::uint64_t audit_seq = 0;
    /// Whether the person edited the current prompt line; absent means unknown.
    std::optional<bool> prompt_edited;

    /// Reads the four keys by their JSON types only; throws `DecodingError`.
    [[nodiscard]] static ControlSummary decode(const app_json::Value& value);
    /// The same keys; "prompt_edited" only when present.
    [[nodiscard]] app_json::Value encode() const;

    bool operator==(const ControlSummary&) const = default;
};

}  // namespace ombrix::app
