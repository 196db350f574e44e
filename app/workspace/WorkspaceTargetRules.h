// The checks every workspace name, ssh user and ssh host passes before anything starts, and the
// fixed ssh command line that reaches a remote workspace host. Pure functions, any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ombrix::app {

/// The rules of `WorkspaceTarget` values.
struct WorkspaceTargetRules {
    /// Longest workspace name and ssh user name, and longest host name, in bytes.
    static constexpr std::size_t nameLimit = 64;
    static constexpr std::size_t hostLimit = 253;
    /// What `sshArguments` refuses a destination with.
    static constexpr const char* invalidHostMessage =
        "Enter an SSH host alias or user@host. Put ports and IPv6 addresses in your SSH "
        "configuration.";

    /// True for 1 to `limit` bytes of ASCII letters, digits and bytes of `extra`, starting with a
    /// letter or digit. Any byte outside ASCII fails, whatever `extra` holds.
    [[nodiscard]] static bool validToken(std::string_view text, std::size_t limit,
                                         std::string_view extra);

    /// A workspace name: up to 64 letters, digits, ".", "_" and "-", starting with a letter or
    /// digit.
    [[nodiscard]] static bool validName(std::string_view name);

    /// An ssh destination: a host alias, DNS name or IPv4 address of up to 253 bytes, optionally
    /// behind a user name of up to 64 bytes and one "@". Ports, IPv6 and options never pass.
    [[nodiscard]] static bool validHost(std::string_view host);

    /// The 26 arguments after /usr/bin/ssh that run "ombrix-workspace relay" on `host`, which is
    /// passed unchanged after "--". Throws `OmbrixError` with `invalidHostMessage` when
    /// `validHost` fails.
    [[nodiscard]] static std::vector<std::string> sshArguments(std::string_view host);
};

}  // namespace ombrix::app
