// The agent event log as the person reads it: each record in two lines of plain text naming its
// source, with command fingerprints in place of commands, under a header about what the log
// cannot vouch for. Widget free; the timeline window shows the text.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace ombrix::app::AgentEventTimeline {

/// The first line of every timeline, line feed included.
inline constexpr const char* header =
    "Local event timeline. Program and shell observations are unverified. Commands are "
    "fingerprinted, not stored here. Earlier records may be missing. This is not a tamper-proof "
    "audit.\n";
/// What a line that is not a readable record shows.
inline constexpr const char* unreadable = "Unreadable local record \u2014 evidence is incomplete.";
/// The export's proposed file name and the save dialog's message.
inline constexpr const char* exportName = "ombrix-events.jsonl";
inline constexpr const char* exportMessage =
    "Exports retained local metadata with command hashes. Program and shell reports are "
    "unverified; records may have gaps.";

/// Milliseconds since 1970 as the locale's short date and medium time.
using TimeFormat = std::function<std::string(double milliseconds)>;

/// One stored line as two lines of text: time, " · ", the event; then two spaces, the source,
/// the session's first 8 characters and the details the record carries.
[[nodiscard]] std::string renderLine(std::string_view line, const TimeFormat& format);

/// The whole window's text for the log's bytes: the header, a warning line while recording has
/// failed, a blank line, then each non-empty line rendered, one blank line between records.
[[nodiscard]] std::string text(std::string_view log, const std::optional<std::string>& failure,
                               const TimeFormat& format);

}  // namespace ombrix::app::AgentEventTimeline
