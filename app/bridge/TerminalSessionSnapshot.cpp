// The snapshot path of a pane session: the request, the unchanged reply, the binary and JSON
// decodings with their fallbacks, the merge of partial replies and the held one-shot events.
#include <cstdlib>
#include <string_view>
#include <utility>

#include "app/bridge/CellBlock.h"
#include "app/bridge/CellScanner.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"
#include "app/bridge/WorkspaceApproval.h"
#include "app/bridge/WorkspaceConnection.h"

namespace ombrix::app {
namespace {

/// The engine's reply for a screen that did not change, byte for byte.
constexpr std::string_view unchangedEnvelope =
    R"({"version":1,"ok":true,"data":{"changed":false}})";

bool jsonCellsForced() {
    static const bool forced = [] {
        const char* value = std::getenv("OMBRIX_JSON_CELLS");
        return value != nullptr && std::string_view(value) == "1";
    }();
    return forced;
}

/// The snapshot of a reply envelope, or nothing for an unchanged screen.
std::optional<Snapshot> snapshotFromReply(std::string_view bytes) {
    const app_json::Value reply = app_json::parse(bytes);
    const auto version = app_json::member<std::int64_t>(reply, "version");
    const bool ok = app_json::member<bool>(reply, "ok");
    const auto error = app_json::optionalMember<std::string>(reply, "error");
    const auto data = app_json::optionalMember<app_json::Value>(reply, "data");
    std::optional<Snapshot> snapshot;
    if (data && app_json::member<bool>(*data, "changed")) snapshot = Snapshot::decode(*data);
    if (version != 1) throw OmbrixError("Invalid core response schema");
    if (!ok) throw OmbrixError(error.value_or("Unknown core failure"));
    if (!data) throw OmbrixError("Missing response data");
    return snapshot;
}

/// The bell and clipboard writes of a head that failed to decode: nothing of what does not
/// read as such; never fails.
std::pair<std::optional<bool>, std::vector<std::string>> oneShotEvents(std::string_view head) {
    std::pair<std::optional<bool>, std::vector<std::string>> events;
    try {
        const app_json::Value reply = app_json::parse(head);
        if (!reply.is_object()) return events;
        const auto data = reply.find("data");
        if (data == reply.end() || !data->is_object()) return events;
        if (const auto bell = data->find("bell"); bell != data->end())
            events.first = app_json::asBool(*bell);
        if (const auto clipboard = data->find("clipboard"); clipboard != data->end())
            events.second = app_json::read<std::vector<std::string>>(*clipboard);
    } catch (const DecodingError&) {
        events.second.clear();
    }
    return events;
}

std::optional<Snapshot> decodeBinarySnapshot(std::string_view head,
                                             std::span<const std::uint8_t> block) {
    std::optional<Snapshot> snapshot = snapshotFromReply(head);
    if (!snapshot) return std::nullopt;
    const auto& header = snapshot->cells_binary;
    if (!header || header->version != 1 || header->bytes < 0 ||
        static_cast<std::uint64_t>(header->bytes) != block.size())
        throw OmbrixError("Invalid binary cell block");
    try {
        snapshot->cells = CellBlock::decode(block, header->count);
    } catch (const CellBlock::Invalid&) {
        throw OmbrixError("Invalid binary cell block");
    }
    return snapshot;
}

}  // namespace

std::optional<Snapshot> TerminalSession::snapshot(std::optional<std::uint64_t> since,
                                                  const Snapshot* base) {
    Undelivered held;
    {
        std::lock_guard guard(lock_);
        held = std::exchange(undelivered_, {});
    }
    // While events are held the next snapshot is full, so that nothing depends on a base.
    if (held.bell || !held.clipboard.empty())
        return fullCarrying(held.bell, std::move(held.clipboard), !jsonCellsForced());
    return snapshot(since, base, !jsonCellsForced());
}

std::optional<Snapshot> TerminalSession::fullCarrying(std::optional<bool> bell,
                                                      std::vector<std::string> clipboard,
                                                      bool binary) {
    // Events held while the full snapshot was tried are newer than these: these go first.
    std::optional<Snapshot> full;
    try {
        full = snapshot(std::nullopt, nullptr, binary);
    } catch (...) {
        holdUndelivered(bell, clipboard);
        throw;
    }
    if (!full) {
        holdUndelivered(bell, clipboard);
        return std::nullopt;
    }
    return full->carrying(bell, clipboard);
}

std::optional<Snapshot> TerminalSession::snapshot(std::optional<std::uint64_t> since,
                                                  const Snapshot* base, bool binary) {
    if (isClosed()) throw OmbrixError("Session is closed");
    app_json::Value request = {{"op", "snapshot"},
                               {"id", connection_ ? 0 : id_},
                               {"compact", true},
                               {"allow_shift", true}};
    if (since) request["since"] = *since;
    if (binary) request["cells"] = "binary";

    Data reply;
    if (connection_) {
        const app_json::Value frame = {{"op", "call"}, {"request", std::move(request)}};
        reply = Data(connection_->exchange(frame, CoreBridge::maxReplyBytes, 1));
    } else {
        reply = CoreBridge::raw(request, engine_);
    }
    const std::string_view bytes = reply.view();
    if (bytes == unchangedEnvelope) return std::nullopt;

    std::optional<Snapshot> decoded;
    const std::size_t nul = bytes.find('\0');
    if (binary && nul != std::string_view::npos) {
        try {
            decoded = decodeBinarySnapshot(bytes.substr(0, nul), reply.slice(nul + 1).bytes());
        } catch (const std::exception&) {
            // Any failure of the fast form: fetch the screen again with JSON cells, keeping the
            // first head's events. A workspace pane never writes the local clipboard.
            auto [bell, clipboard] = oneShotEvents(bytes.substr(0, nul));
            if (connection_) clipboard.clear();
            return fullCarrying(bell, std::move(clipboard), false);
        }
    } else if (auto split = CellScanner::split(bytes)) {
        // Only the rest of the reply goes through the generic decoder.
        decoded = snapshotFromReply(split->first);
        if (decoded) decoded->cells = std::move(split->second);
    } else {
        decoded = snapshotFromReply(bytes);
    }
    if (!decoded) return std::nullopt;

    if (connection_) {
        try {
            decoded->validateWorkspaceFrame();
        } catch (const OmbrixError&) {
            std::lock_guard guard(connection_->state);
            connection_->closeSocketLocked();
            throw;
        }
        decoded->clipboard.clear();
        if (!workspaceApproval_) decoded->control.reset();
    }
    return finish(std::move(*decoded), since, base);
}

std::optional<Snapshot> TerminalSession::finish(Snapshot snapshot,
                                                std::optional<std::uint64_t> since,
                                                const Snapshot* base) {
    if (!snapshot.isPartial()) return snapshot;
    if (base && since && *since == base->revision) {
        if (auto merged = base->applying(snapshot)) return merged;
    }
    return fullCarrying(snapshot.bell, std::move(snapshot.clipboard), !jsonCellsForced());
}

void TerminalSession::holdUndelivered(std::optional<bool> bell,
                                      const std::vector<std::string>& clipboard) {
    if (!bell.value_or(false) && clipboard.empty()) return;
    std::lock_guard guard(lock_);
    undelivered_.bell = undelivered_.bell || bell.value_or(false);
    undelivered_.clipboard.insert(undelivered_.clipboard.begin(), clipboard.begin(),
                                  clipboard.end());
    if (undelivered_.clipboard.size() > maxHeldClipboard) {
        undelivered_.clipboard.erase(
            undelivered_.clipboard.begin(),
            undelivered_.clipboard.end() - static_cast<std::ptrdiff_t>(maxHeldClipboard));
    }
}

}  // namespace ombrix::app
