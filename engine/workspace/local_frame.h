// The request frames of the local approval channel: {"version":2,"local":{...}} with exactly
// those two members, the inner object tagged by "op" and holding exactly its variant's members.
// The first frame of a connection carries a `Start`, later frames of a bound control connection
// an `Operation`. What each one does is the approval channel's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ombrix::workspace::local {

/// The version every request frame of the channel carries.
inline constexpr std::uint32_t channel_version = 2;
/// Largest frame of the channel, in bytes.
inline constexpr std::size_t max_channel_frame = 32768;

namespace start {
struct Create {
    std::string name;
    std::string shell;
    std::optional<std::string> cwd;
    std::uint64_t scrollback = 0;
    bool folder_history = false;
};
struct Attach {
    std::string name;
    std::string instance;
};
struct Bind {
    std::string name;
    std::string instance;
    std::string attachment;
    std::string secret;
};
}  // namespace start

/// The first frame of a data connection (create, attach) or of a control connection (bind).
using Start = std::variant<start::Create, start::Attach, start::Bind>;

enum class Decision { Allow, Deny, Cancel };

namespace operation {
struct Review {
    std::string request_id;
    std::int32_t pid = 0;
    std::string command;
    /// Absolute nanoseconds on the boot-time clock.
    std::uint64_t deadline_ns = 0;
};
struct Decide {
    std::string request_id;
    std::string ticket;
    Decision decision = Decision::Cancel;
};
struct Reclaim {};
struct Check {};
struct Audit {
    std::uint64_t after = 0;
};
struct Receipt {
    std::string request_id;
};
}  // namespace operation

/// A later frame of a bound control connection.
using Operation = std::variant<operation::Review, operation::Decide, operation::Reclaim,
                               operation::Check, operation::Audit, operation::Receipt>;

/// Decodes a connection's first frame: at most `max_channel_frame` bytes, version 2, a `Start`.
/// The message says what was wrong (for logs and tests; the peer gets the channel's sentence).
[[nodiscard]] std::expected<Start, std::string> decode_start(std::string_view frame);

/// Decodes a later frame of a bound control connection: version 2, an `Operation`.
[[nodiscard]] std::expected<Operation, std::string> decode_operation(std::string_view frame);

}  // namespace ombrix::workspace::local
