/*
 * Wires the terminal tools to an MCP server on two descriptors. The handlers share a ready flag
 * that the initialized handler sets; listing tools or admitting a call throws until then. The
 * tools and the flag are declared before the server because its handlers hold references to them.
 * A transport failure is thrown last, after the calls have been stopped.
 */
#include "companion/ombrix_mcp_server.h"

#include <atomic>
#include <utility>

#include "companion/mcp_error.h"
#include "companion/mcp_server.h"
#include "companion/stdio_transport.h"
#include "companion/terminal_tools.h"

namespace ombrix::companion {

using nlohmann::json;

namespace {

void require_initialized(const std::atomic<bool>& ready) {
    if (!ready) {
        throw mcp::Error(mcp::ErrorKind::InvalidRequest,
                         "Initialize the Ombrix MCP server before calling tools.");
    }
}

CallParams call_params(const json& params) {
    // The order of the tests matters: operator[] on a const json object needs the key to exist, so
    // contains comes first. Missing or null arguments pass, an array does not.
    const bool ok = params.is_object() && params.contains("name") && params["name"].is_string() &&
                    (!params.contains("arguments") || params["arguments"].is_null() ||
                     params["arguments"].is_object());
    if (!ok) {
        throw mcp::Error(mcp::ErrorKind::InvalidParams,
                         "A tool call needs a tool name and an object of arguments.");
    }
    CallParams call;
    call.name = params["name"].get<std::string>();
    if (params.contains("arguments")) call.arguments = params["arguments"];
    return call;
}

}  // namespace

void OmbrixMCPServer::run(const std::string& path, std::optional<std::string> trust_token,
                          int input, int output) {
    TerminalTools tools(path, std::move(trust_token));
    std::atomic<bool> ready{false};

    mcp::Handlers handlers;
    handlers.initialized = [&ready] { ready = true; };
    handlers.list_tools = [&ready](const json&) {
        require_initialized(ready);
        // The whole list fits one page; a cursor the client sends is ignored.
        return json{{"tools", TerminalTools::tools()}};
    };
    handlers.admit_call = [&ready](const json& params) {
        require_initialized(ready);
        (void)call_params(params);
    };
    handlers.call_tool = [&tools](const json& params, std::stop_token cancel) {
        return tools.call(call_params(params), std::move(cancel)).to_json();
    };

    mcp::BoundedStdioTransport transport(input, output);
    mcp::Server server({"ombrix", "1", TerminalTools::instructions()}, std::move(handlers));
    try {
        server.start(transport);
    } catch (...) {
        tools.stop();
        throw;
    }
    server.wait_until_completed();
    // Stopping the tools first cancels the socket requests that call threads wait on and refuses
    // new ones, so the join in server.stop() is not held up by a pending reply.
    tools.stop();
    server.stop();
    tools.stop();
    if (auto failure = server.failure()) throw *failure;
}

}  // namespace ombrix::companion
