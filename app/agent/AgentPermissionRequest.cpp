/*
 * Derives the key under which an answer to a permission request can be remembered, or nothing when
 * a condition fails.
 */
#include "app/agent/AgentPermissionRequest.h"

#include "app/base/crypto.h"
#include "app/base/text.h"

#include <initializer_list>

namespace ombrix::app {

std::optional<std::string> AgentPermissionRequest::approvalFingerprint() const {
    if (!canRemember) return std::nullopt;
    if (agent != "claude-code" && agent != "codex") return std::nullopt;
    if (tool != "Bash") return std::nullopt;
    if (!cwd || !cwd->starts_with('/') || cwd->size() > maxRememberedDirectoryBytes ||
        text::containsControl(*cwd))
        return std::nullopt;
    std::string joined = agent;
    // The first three parts are checked above and hold no NUL, so one inside command, which comes
    // last, cannot shift the boundaries.
    for (const std::string* part : {&tool, &*cwd, &command}) {
        joined.push_back('\0');
        joined += *part;
    }
    return crypto::sha256Hex(joined);
}

}  // namespace ombrix::app
