/*
 * Builds request bodies by joining text: call embeds the engine's JSON unchanged, while input
 * first turns its text into an escaped JSON string.
 */
#include "workspace-host/tests/requests_support.h"

#include "engine/common/json.h"

namespace ombrix::workspace::testing {

std::string call(std::string_view request) {
    return R"({"version":1,"op":"call","request":)" + std::string(request) + "}";
}

std::string input(std::string_view text) {
    std::string escaped;
    json::write_string(escaped, text);
    return call(R"({"op":"input","id":0,"text":)" + escaped + "}");
}

}  // namespace ombrix::workspace::testing
