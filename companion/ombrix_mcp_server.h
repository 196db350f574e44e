// The companion's MCP server: the "ombrix" identity, its four terminal tools and the handshake
// rule, served over standard input and output until the client's input ends.
#pragma once

#include <optional>
#include <string>

namespace ombrix::companion {

class OmbrixMCPServer {
public:
    /// Serves one MCP client on `input` and `output` (standard input and output by default)
    /// until its input ends, then cancels every tool call still waiting and returns. Throws
    /// `mcp::Error` when the server cannot start, or when a transport failure (an oversized
    /// message, a full input queue, a read or write error) ended the session.
    static void run(const std::string& path, std::optional<std::string> trust_token, int input = 0,
                    int output = 1);
};

}  // namespace ombrix::companion
