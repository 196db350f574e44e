// Helpers shared by the session operation files; not for other modules.
#pragma once

#include <expected>
#include <string>

#include "engine/common/json.h"
#include "engine/core/model.h"
#include "engine/core/request.h"
#include "engine/core/session.h"

namespace ombrix::session::ops {

using Reply = std::expected<json::Value, std::string>;

/// One byte on the application's wake pipe, when the session has one.
inline void wake_app(const Session& session) {
    if (session.app_wake) session.app_wake->signal();
}

/// The screen the person sees, for changing its view or selection.
[[nodiscard]] inline screen::Screen& active_screen(model::Model& model) {
    return model.terminal.modes().alternate_active ? model.terminal.alternate()
                                                   : model.terminal.primary();
}

/// The reason a command channel gives for refusing a command.
[[nodiscard]] inline const char* send_reason(CommandChannel::SendError error) {
    return error == CommandChannel::SendError::Full ? "sending on a full channel"
                                                    : "sending on a closed channel";
}

[[nodiscard]] Reply find(Session& session, const request::Request::Find& request);
[[nodiscard]] Reply find_matches(Session& session, const request::Request::FindMatches& request);
[[nodiscard]] Reply find_reveal(Session& session, const request::Request::FindReveal& request);

[[nodiscard]] Reply input(Session& session, const request::Request::Input& request);
[[nodiscard]] Reply command_authorize(Session& session,
                                      const request::Request::CommandAuthorize& request);
[[nodiscard]] Reply command_execute(Session& session,
                                    const request::Request::CommandExecute& request);

}  // namespace ombrix::session::ops
