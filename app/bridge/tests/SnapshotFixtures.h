// Snapshot replies for tests: the members every snapshot needs, and binary cell records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ombrix::app::testing {

/// A full snapshot's "data" object of `cols` × `rows` blank lines, with `extra` members before
/// its closing brace.
inline std::string snapshotJSON(const std::string& extra = "", int cols = 4, int rows = 2,
                                std::uint64_t revision = 7) {
    std::string lines;
    for (int r = 0; r < rows; ++r) lines += (r ? ",\"" : "\"") + std::string(cols, ' ') + "\"";
    return R"({"changed":true,"revision":)" + std::to_string(revision) + R"(,"cols":)" +
           std::to_string(cols) + R"(,"rows":)" + std::to_string(rows) +
           R"(,"title":"t","cells":[],"lines":[)" + lines +
           R"(],"cursor":{"row":0,"col":0,"visible":true},"bracketed_paste":false,)"
           R"("app_cursor":false,"mouse_mode":false,"mouse_sgr":false,"mouse_drag":false,)"
           R"("mouse_motion":false,"focus_reporting":false,"alternate":false,"offset":0,)"
           R"("history":0,"clipboard":[],"exited":false)" +
           extra + "}";
}

/// `data` in a successful reply envelope.
inline std::string envelope(const std::string& data) {
    return R"({"version":1,"ok":true,"data":)" + data + "}";
}

/// One binary cell record: white on black, `optional` bytes between ext and len.
inline std::vector<std::uint8_t> cellRecord(std::uint32_t row, std::uint16_t col,
                                            std::uint16_t flags, std::uint8_t ext,
                                            const std::string& text,
                                            const std::vector<std::uint8_t>& optional = {}) {
    std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(row),
                                     static_cast<std::uint8_t>(row >> 8),
                                     static_cast<std::uint8_t>(row >> 16),
                                     static_cast<std::uint8_t>(row >> 24),
                                     static_cast<std::uint8_t>(col),
                                     static_cast<std::uint8_t>(col >> 8),
                                     0xFF,
                                     0xFF,
                                     0xFF,
                                     0,
                                     0,
                                     0,
                                     static_cast<std::uint8_t>(flags),
                                     static_cast<std::uint8_t>(flags >> 8),
                                     ext};
    for (const std::uint8_t byte : optional) out.push_back(byte);
    out.push_back(static_cast<std::uint8_t>(text.size()));
    for (const char c : text) out.push_back(static_cast<std::uint8_t>(c));
    return out;
}

}  // namespace ombrix::app::testing
