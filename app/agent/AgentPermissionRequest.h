// An agent CLI's permission prompt for one Bash command, as the "decide" operation carries it,
// and the fingerprint under which an "Always Allow" answer to it is remembered.
#pragma once

#include <optional>
#include <string>

namespace ombrix::app {

/// The decoded "decide" operation. Every text is the caller's, unverified.
struct AgentPermissionRequest {
    /// "claude-code" or "codex".
    std::string agent;
    /// "Bash".
    std::string tool;
    /// The exact command the agent wants to run.
    std::string command;
    /// The directory the agent reports.
    std::optional<std::string> cwd;
    /// The agent's explanation; never part of the fingerprint.
    std::optional<std::string> reason;
    /// Whether the caller lets the answer be remembered.
    bool canRemember = false;

    /// The longest directory, in UTF-8 bytes, that a remembered answer may name.
    static constexpr std::size_t maxRememberedDirectoryBytes = 512;

    /// SHA-256 (64 lower-case hexadecimal digits) of agent, tool, cwd and command joined with NUL
    /// bytes; nothing unless the caller allows remembering, the agent is "claude-code" or
    /// "codex", the tool is "Bash" and the directory is absolute, at most 512 bytes and free of
    /// control and format characters. Equal fingerprints mean the same four texts byte for byte.
    [[nodiscard]] std::optional<std::string> approvalFingerprint() const;
};

}  // namespace ombrix::app
