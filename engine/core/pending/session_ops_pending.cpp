// Stands in for the session operations while they are built on their own branch; compiled only
// when engine/core/session_ops.cpp is absent (see CMakeLists.txt). Delete once they land.
#include <expected>
#include <string>

#include "engine/common/json.h"
#include "engine/core/request.h"
#include "engine/core/session.h"

namespace ombrix::session {

std::expected<json::Value, std::string> dispatch_session(Session&, const request::Request& request) {
    return std::unexpected("operation not available: " + std::string(request.op()));
}

}  // namespace ombrix::session
