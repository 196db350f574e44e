// Program statuses of one pane: what the programs in it report with OSC 7501 (a state with an
// optional application, title, message, kind of question and percentage), kept per identifier
// and reported as untrusted. The query "?" is answered by the model, not here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/common/json.h"

namespace ombrix::program_status {

struct Record {
    /// 0 to 128 bytes (long identifier form); empty when the report named none.
    std::string id;
    /// "idle", "working", "done", "blocked" or "error".
    std::string state;
    /// Short identifier form, 1 to 32 bytes.
    std::optional<std::string> app;
    /// Decoded, at most 192 bytes of UTF-8 without control characters.
    std::optional<std::string> title;
    /// Decoded, at most 2048 bytes of UTF-8 without control characters.
    std::optional<std::string> msg;
    /// "permission", "question" or "auth"; only with state "blocked".
    std::optional<std::string> kind;
    /// 0 to 100; only with state "working" or "blocked".
    std::optional<std::uint8_t> progress;

    friend bool operator==(const Record&, const Record&) = default;
};

/// Records kept at most; the least recently updated one makes room.
inline constexpr std::size_t max_records = 256;

/// The identifier test. Short form: 1..32 of A-Z a-z 0-9 + - . _; long form: at most 128 bytes,
/// 1 to 8 short segments separated by '/'.
[[nodiscard]] bool identifier(std::string_view value, bool long_form) noexcept;

/// Decodes a Base64 text field (padding optional but canonical when present, unused bits zero)
/// to valid UTF-8 without control characters, within both limits; nothing on any fault.
[[nodiscard]] std::optional<std::string> text(std::string_view value, std::size_t max_encoded,
                                              std::size_t max_decoded);

/// The statuses of one pane. Lives in the terminal model, touched only under its mutex.
class ProgramStatuses {
public:
    /// Least recently updated first; identifiers unique; at most `max_records`.
    std::vector<Record> records;

    /// Applies one OSC 7501 payload (after "7501;"). A payload that breaks a rule changes nothing.
    void apply(std::string_view payload);
    /// Keeps only the records whose state is "done" or "error", in their order.
    void finish_work();
    /// {"records": [...], "source": "osc7501", "untrusted": true}; a record without an app
    /// reports its nearest ancestor's.
    [[nodiscard]] json::Value to_json() const;
};

}  // namespace ombrix::program_status
