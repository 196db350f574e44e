// The engine's request front door behind the C interface: `respond` parses one request, answers
// "version", "command_palette", "create" and "close" itself, runs "snapshot", "feed" and
// "notify_fd", and hands every other session operation to the session dispatcher. It owns the
// process-wide session registry (at most 64 sessions, ids never reused).
//
// Threads: every function is safe from any thread. Lock order: the registry lock (held only for
// table work), released before any session lock; then a session's `snapshot_lock`, then its model.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/request.h"
#include "engine/core/session.h"
#include "engine/core/wire.h"
#include "engine/include/ombrix.h"

namespace ombrix::lib {

inline constexpr std::uint32_t abi_version = 1;
/// Largest request in bytes (exactly this much is accepted).
inline constexpr std::size_t max_request_bytes = 1'048'576;
/// Largest reply in bytes (exactly this much is returned).
inline constexpr std::size_t max_reply_bytes = 8'388'608;
/// Largest snapshot data part (head, NUL and block), leaving room under `max_reply_bytes` for
/// the envelope.
inline constexpr std::size_t max_snapshot_bytes = 0x7FFF00;
/// Sessions the registry holds, those being created included.
inline constexpr std::size_t max_sessions = 64;

/// The two replies of the C interface itself, byte for byte.
inline constexpr std::string_view invalid_request_reply =
    R"({"version":1,"ok":false,"error":"invalid request buffer"})";
inline constexpr std::string_view oversized_reply =
    R"({"version":1,"ok":false,"error":"snapshot exceeds 8 MiB"})";

/// One request's bytes to one reply envelope. A failure while the request is handled becomes
/// "internal panic; recreate affected session"; only a failure while the envelope itself is
/// written (memory exhausted) throws.
[[nodiscard]] wire::Reply respond(std::string_view bytes);

/// Runs one session operation against `session` (its id is not looked at) under the same fault
/// guard as `respond`: "snapshot", "feed" and "notify_fd" as the front door runs them, every other
/// session operation through `session::dispatch_session`. Throws only when memory is exhausted.
[[nodiscard]] wire::Reply dispatch_session(session::Session& session,
                                           const request::Request& request);

/// Finishes a reply for the C interface: longer than `max_reply_bytes` becomes
/// `oversized_reply`, an empty one a non-null placeholder with length 0, anything else is handed
/// over in an allocation of exactly its length. Throws only when memory is exhausted.
[[nodiscard]] OmbrixBuffer hand_over(wire::Reply reply);

/// The copy behind `ombrix_image_read_v1`; 0 for every refusal.
[[nodiscard]] std::size_t image_read(std::uint64_t session, std::uint32_t image, std::uint8_t* dst,
                                     std::size_t dst_len);

/// The "snapshot" operation of one session: the serialised body of what changed since `since`
/// (the unchanged body when nothing did), committed to the model only when it fits
/// `max_snapshot_bytes`. `binary` asks for the binary cell block (callers pass it only with
/// `compact`).
[[nodiscard]] std::expected<wire::SnapshotBody, std::string> snapshot_inner(
    session::Session& session, std::optional<std::uint64_t> since, bool compact, bool allow_shift,
    bool binary);

/// Points at which tests inject faults or hold a creation; empty in normal use.
struct TestHooks {
    /// Runs inside the request guard, with the registry locked, before the operation is looked at.
    std::function<void(std::string_view op)> before_operation = {};
    /// Runs after a creation was admitted, with the registry unlocked, before the session is built.
    std::function<void()> while_creating = {};
    /// Runs with the session just built, the registry unlocked, before it is registered.
    std::function<void(session::Session&)> created = {};
};
void set_test_hooks(TestHooks hooks);
/// Replaces the registry's last issued id and returns the previous one (for the exhaustion case).
std::uint64_t exchange_last_id_for_testing(std::uint64_t last_id);

}  // namespace ombrix::lib
