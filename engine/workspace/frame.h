// The request body of the workspace protocol (`Frame`): one JSON object with "version", "op" and
// the operation's own keys, decoded into an `Action`. What the operations do is the protocol's.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/core/request.h"

namespace ombrix::workspace {

/// How "create" may start a workspace's shell; each field absent when not given (or null).
struct Launch {
    std::optional<std::string> cwd;
    std::optional<std::string> shell;
    std::optional<std::uint64_t> scrollback;
};

namespace action {
struct Hello {};
struct List {};
struct Create {
    std::string name;
    Launch launch;
};
struct Attach {
    std::string name;
};
struct Call {
    /// The engine request; its "id" is never used (calls go to the attached workspace).
    request::Request request;
};
struct Image {
    std::uint32_t image = 0;
    std::uint64_t bytes = 0;
};
struct End {};
}  // namespace action

/// The parsed request, one alternative per operation in protocol order.
using Action = std::variant<action::Hello, action::List, action::Create, action::Attach,
                            action::Call, action::Image, action::End>;

/// One request body.
struct Frame {
    std::uint32_t version = 0;
    Action action;

    /// Decodes a body. Keys an operation does not define are ignored and may come in any order;
    /// a key it defines given twice, a missing required key, a value of the wrong type, an
    /// engine request its schema refuses, or anything but white space after the object is
    /// refused (the message is for logs and tests, never for the peer).
    [[nodiscard]] static std::expected<Frame, std::string> parse(std::string_view body);
};

/// Whether a connection's first frame opens the local approval channel: a JSON object whose
/// "version" is 2, whatever else it holds.
[[nodiscard]] bool is_handshake(std::string_view frame);

}  // namespace ombrix::workspace
