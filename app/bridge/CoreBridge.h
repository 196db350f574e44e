// The app's door into the engine linked into the same executable: one JSON request in, the reply
// bytes or the reply's "data" out, every failure one sentence. Holds no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/base/app_json.h"
#include "app/bridge/Data.h"
#include "engine/include/ombrix.h"

namespace ombrix::app {

/// The engine's four C functions. `linked()` is the engine of this executable; tests pass a
/// table of their own.
struct EngineFunctions {
    std::uint32_t (*abiVersion)();
    OmbrixBuffer (*request)(const std::uint8_t* data, std::size_t len);
    void (*bufferFree)(std::uint8_t* data, std::size_t len);
    std::size_t (*imageRead)(std::uint64_t session, std::uint32_t image, std::uint8_t* dst,
                             std::size_t dstLen);

    [[nodiscard]] static const EngineFunctions& linked() noexcept;
};

/// Static operations only; safe from any thread, concurrently. Failures are `OmbrixError`s with
/// the sentences below, or `DecodingError`s for JSON that cannot be read or written.
class CoreBridge {
public:
    CoreBridge() = delete;

    static constexpr std::uint32_t abiVersion = 1;
    /// Largest serialised request (exactly this much is sent).
    static constexpr std::size_t maxRequestBytes = 1'048'576;
    /// Largest reply (exactly this much is accepted).
    static constexpr std::size_t maxReplyBytes = 8'388'608;

    /// Sends `request` and returns the whole reply unparsed, backed by the engine's buffer, which
    /// is freed when the last copy or slice is dropped. Asks the ABI version first ("Incompatible
    /// Ombrix core ABI"); refuses a request over `maxRequestBytes` ("Request too large") without
    /// sending it; a null, empty or oversized reply is freed at once ("Invalid core response").
    [[nodiscard]] static Data raw(const app_json::Value& request,
                                  const EngineFunctions& engine = EngineFunctions::linked());

    /// Checks a reply envelope and returns the compact JSON of its "data": "Invalid core response
    /// schema" unless it is an object with "version" 1 and a Boolean "ok"; "Missing response
    /// data" when "ok" is true without "data"; the engine's "error" string unchanged when "ok" is
    /// false, or "Unknown core failure" when it has none. Also used on replies from workspace
    /// hosts, which carry the same envelope.
    [[nodiscard]] static Data payload(std::string_view reply);

    /// `payload` of what `raw` returns; the reply is released before this returns.
    [[nodiscard]] static Data call(const app_json::Value& request,
                                   const EngineFunctions& engine = EngineFunctions::linked());
};

}  // namespace ombrix::app
