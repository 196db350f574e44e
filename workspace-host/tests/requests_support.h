// Version-1 request bodies the workspace host's tests send.
#pragma once

#include <string>
#include <string_view>

namespace ombrix::workspace::testing {

inline constexpr std::string_view ok_empty = R"({"data":{},"ok":true,"version":1})";

/// A "call" of the engine request `request` (JSON text).
[[nodiscard]] std::string call(std::string_view request);
/// A "call" of "input" typing `text`.
[[nodiscard]] std::string input(std::string_view text);

}  // namespace ombrix::workspace::testing
