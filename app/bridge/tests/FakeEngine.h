// A scripted stand-in for the engine's four C functions, for tests of the bridge and the pane
// session: it records each request, answers with the scripted reply, checks that every buffer is
// freed once with the pointer and length it handed out, and can forward to the linked engine.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/CoreBridge.h"

namespace ombrix::app::testing {

struct FakeEngine {
    std::uint32_t abi = 1;
    /// Forward requests and image reads to the linked engine instead of the script.
    bool forward = false;
    /// Operations answered with this engine error instead, also when forwarding.
    std::map<std::string, std::string> refusals;
    /// What the next request answers; nothing answers with a null pointer.
    std::optional<std::string> reply = std::string(R"({"version":1,"ok":true,"data":{}})");
    /// Replies for the next requests, in order, before `reply` answers again.
    std::deque<std::string> script;
    /// A reply of this many "x" bytes instead, when set.
    std::optional<std::size_t> replyLength;
    /// Every request's bytes, in order.
    std::vector<std::string> requests;
    /// The destination sizes that image reads asked for.
    std::vector<std::size_t> imageReads;
    /// Buffers handed out and not yet freed, by address, with their lengths.
    std::map<const std::uint8_t*, std::size_t> live;
    int frees = 0;
    int badFrees = 0;

    /// The table that reaches this engine.
    [[nodiscard]] static const EngineFunctions& table() noexcept;
    /// Starts a test afresh; frees what a previous one left.
    static void reset();
    /// Answers `op` with the engine error `sentence` from now on, or forwards it again when
    /// there is none; safe while sessions run.
    static void refuse(const std::string& op, std::optional<std::string> sentence);
    /// The requests whose "op" is `op`.
    [[nodiscard]] std::vector<std::string> requestsOf(const std::string& op) const;
    /// Waits until `done` holds for the requests answered so far (checked after each reply and
    /// each free), or `limit` has passed; returns whether it held. The limit only guards against
    /// a hang.
    [[nodiscard]] static bool waitUntil(const std::function<bool(const FakeEngine&)>& done,
                                        std::chrono::seconds limit = std::chrono::seconds(60));
    /// Requests answered, counted when the reply is handed out.
    int replies = 0;
};

/// The one fake of the process.
extern FakeEngine fake;

}  // namespace ombrix::app::testing
