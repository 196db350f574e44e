/*
 * Decides which workspace names and ssh destinations are accepted, and builds the ssh arguments
 * for a destination that passes. `validName` and `validHost` both rest on `validToken`, differing
 * in length limit and in how the text is split. `sshArguments` calls `validHost` itself, so its
 * callers need no check beforehand.
 */
#include "app/workspace/WorkspaceTargetRules.h"

#include "app/bridge/OmbrixError.h"

namespace ombrix::app {
namespace {

bool isAsciiAlphanumeric(unsigned char byte) {
    return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
           (byte >= '0' && byte <= '9');
}

constexpr std::string_view tokenExtra = "._-";

}  // namespace

bool WorkspaceTargetRules::validToken(std::string_view text, std::size_t limit,
                                      std::string_view extra) {
    if (text.empty() || text.size() > limit) return false;
    // A leading "-" or "." stops here although both may follow later, so an accepted token cannot
    // be read as a command-line option.
    if (!isAsciiAlphanumeric(static_cast<unsigned char>(text.front()))) return false;
    for (const char c : text) {
        // Where `char` is signed, a byte such as 0xC3 is negative and would slip past the 0x80
        // test without this cast.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80) return false;
        if (!isAsciiAlphanumeric(byte) && extra.find(c) == std::string_view::npos) return false;
    }
    return true;
}

bool WorkspaceTargetRules::validName(std::string_view name) {
    return validToken(name, nameLimit, tokenExtra);
}

bool WorkspaceTargetRules::validHost(std::string_view host) {
    // Splitting at every "@" keeps empty pieces, so a leading, trailing or doubled at sign
    // leaves an empty user or host that the token rule refuses.
    const std::size_t at = host.find('@');
    if (at == std::string_view::npos) return validToken(host, hostLimit, tokenExtra);
    // For "me@build" the sign is at 2, giving user "me" and name "build".
    const std::string_view user = host.substr(0, at);
    const std::string_view name = host.substr(at + 1);
    if (name.find('@') != std::string_view::npos) return false;
    return validToken(name, hostLimit, tokenExtra) && validToken(user, nameLimit, tokenExtra);
}

std::vector<std::string> WorkspaceTargetRules::sshArguments(std::string_view host) {
    if (!validHost(host)) throw OmbrixError(invalidHostMessage);
    // Batch mode makes ssh fail instead of prompting, and two unanswered probes 5 seconds apart
    // end a dead connection after about 10 seconds. "-T" and "-e none" keep a terminal and escape
    // characters out of the relayed bytes.
    return {"-T",
            "-e",
            "none",
            "-a",
            "-x",
            "-o",
            "BatchMode=yes",
            "-o",
            "StrictHostKeyChecking=yes",
            "-o",
            "ClearAllForwardings=yes",
            "-o",
            "PermitLocalCommand=no",
            "-o",
            "ControlMaster=no",
            "-o",
            "ControlPath=none",
            "-o",
            "ConnectTimeout=5",
            "-o",
            "ServerAliveInterval=5",
            "-o",
            "ServerAliveCountMax=2",
            "--",
            std::string(host),
            "ombrix-workspace relay"};
}

}  // namespace ombrix::app
