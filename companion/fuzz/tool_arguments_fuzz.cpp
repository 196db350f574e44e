// Tool-call arguments come from an untrusted agent: whatever they hold, checking them either
// refuses them with an invalid-params error or yields one JSON request object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "companion/mcp_error.h"
#include "companion/terminal_tools.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    static const char* const tools[] = {"list_panes", "request_command", "request_status",
                                        "new_pane", "other"};
    // The first byte picks the tool and the remaining bytes are the argument text: 7 % 5 is 2, so
    // a leading byte of 7 selects "request_status". "other" covers a name outside the four tools.
    const std::string name = tools[data[0] % 5];
    const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
    const auto arguments = nlohmann::json::parse(text, nullptr, false);
    if (arguments.is_discarded()) return 0;
    using ombrix::companion::TerminalTools;
    try {
        const std::string payload = TerminalTools::payload({name, arguments}, std::string("t"));
        const auto request = nlohmann::json::parse(payload);
        // Indexing a missing key yields null, which differs from 1, so a payload without a version
        // aborts too.
        if (!request.is_object() || request["version"] != 1) std::abort();
        if (request.contains("command") &&
            !TerminalTools::is_valid_command(request["command"].get<std::string>())) {
            std::abort();
        }
    } catch (const ombrix::mcp::Error& error) {
        // Other exception types are not caught, so they end the run as a failure.
        if (error.kind() != ombrix::mcp::ErrorKind::InvalidParams) std::abort();
    }
    (void)TerminalTools::pane_key(text);
    return 0;
}
