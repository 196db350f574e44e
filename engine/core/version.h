// The program's version: what shells see as TERM_PROGRAM_VERSION and what the workspace host
// reports as its helper version, so that a client can match the two.
#pragma once

#include <string_view>

namespace ombrix::version {

inline constexpr std::string_view program = "2.7.1";

}  // namespace ombrix::version
