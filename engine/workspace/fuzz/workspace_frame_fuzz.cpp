// Any bytes as a workspace request body: decoding gives an action of a known operation (with a
// nested engine request the engine's schema accepts) or a message, and a body that decodes is a
// local approval handshake exactly when its version is 2.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "engine/workspace/frame.h"
#include "engine/workspace/workspace.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrix::workspace;
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    const bool handshake = is_handshake(body);
    const auto frame = Frame::parse(body);
    if (!frame) {
        if (frame.error().empty()) std::abort();
        return 0;
    }
    if (handshake != (frame->version == 2)) std::abort();
    if (const auto* call = std::get_if<action::Call>(&frame->action)) {
        const auto& request = call->request;
        if (request.index() >= ombrix::request::Request::operation_count) std::abort();
        (void)workspace_operation(request);
    }
    return 0;
}
