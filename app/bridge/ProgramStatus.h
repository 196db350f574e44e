// What programs in a pane report about themselves (OSC 7501), as the engine passes it on: the
// records, the one to show and its one-line texts, and the cleaning of program-supplied text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/base/app_json.h"

namespace ombrix::app {

struct ProgramStatusRecord {
    /// The identifier the program gave the record.
    std::string id;
    /// "idle", "working", "done", "blocked" or "error" from the engine; any string is kept.
    std::string state;
    std::optional<std::string> app;
    std::optional<std::string> title;
    std::optional<std::string> msg;
    /// What a blocked program waits for ("permission", "question", "auth" from the engine).
    std::optional<std::string> kind;
    /// A percentage; the engine sends 0 to 100.
    std::optional<std::uint8_t> progress;

    /// Reads the keys by their JSON types only; throws `DecodingError`.
    [[nodiscard]] static ProgramStatusRecord decode(const app_json::Value& value);
    [[nodiscard]] app_json::Value encode() const;

    /// The record's line ("build: working 40% · question: Continue?"), cleaned and cut.
    [[nodiscard]] std::string presentation() const;

    /// Text that programs, agents and agent command lines supply, fit to show: without control
    /// and format characters (the invisible marks included), at most 512 scalars.
    [[nodiscard]] static std::string displayText(std::string_view text);

    bool operator==(const ProgramStatusRecord&) const = default;
};

struct ProgramStatus {
    /// Where the records come from; the engine sends "osc7501".
    std::string source;
    /// The records are the programs' word, not verified; the engine always sends true.
    bool untrusted = true;
    /// In the engine's order; may be empty.
    std::vector<ProgramStatusRecord> records;

    /// Reads the three keys, all required; one bad record fails the whole. Throws
    /// `DecodingError`.
    [[nodiscard]] static ProgramStatus decode(const app_json::Value& value);
    [[nodiscard]] app_json::Value encode() const;

    /// The most urgent record (blocked, error, working, done, idle, anything else), the first of
    /// equals; nothing without records. Valid while this status lives.
    [[nodiscard]] const ProgramStatusRecord* active() const noexcept;
    /// "Reported: " and the active record's line, with " · N reports" for two or more records.
    [[nodiscard]] std::optional<std::string> presentation() const;

    bool operator==(const ProgramStatus&) const = default;
};

}  // namespace ombrix::app
