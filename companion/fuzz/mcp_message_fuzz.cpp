// Whatever an agent writes on the companion's standard input, the MCP server answers over the
// bounded transport with JSON-RPC 2.0 objects only, one a line, and ends without a crash.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "companion/mcp_server.h"
#include "companion/stdio_transport.h"

namespace {

using nlohmann::json;

// A pipe may accept only part of the bytes, so the loop drops what was written and tries again
// with the rest. It gives up once the read end is closed, which write reports as an error because
// SIGPIPE is ignored.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void check_replies(const std::string& out) {
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        // With exceptions off, a line that is not JSON gives a discarded value, which fails the
        // object test below. Equal answers from the two contains calls mean both or neither of
        // result and error, and either case aborts.
        const json reply = json::parse(out.substr(start, end - start), nullptr, false);
        if (!reply.is_object() || reply.value("jsonrpc", "") != "2.0" ||
            reply.contains("result") == reply.contains("error")) {
            std::abort();
        }
    }
    if (start != out.size()) std::abort();  // every reply ends its line
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::signal(SIGPIPE, SIG_IGN);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > (1 << 20)) return 0;
    int input[2];
    int output[2];
    if (::pipe2(input, O_CLOEXEC) != 0) return 0;
    if (::pipe2(output, O_CLOEXEC) != 0) {
        ::close(input[0]);
        ::close(input[1]);
        return 0;
    }
    // Feeding and draining run on their own threads because pipes hold a limited amount: a single
    // thread could block writing input while the server blocks writing replies. Closing the write
    // end gives the server its end of input.
    std::thread feed([&] {
        (void)write_all(input[1], std::string_view(reinterpret_cast<const char*>(data), size));
        ::close(input[1]);
    });
    std::string out;
    std::thread drain([&] {
        char buffer[65536];
        for (ssize_t n; (n = ::read(output[0], buffer, sizeof buffer)) > 0;) {
            out.append(buffer, static_cast<std::size_t>(n));
        }
    });
    {
        ombrix::mcp::Handlers handlers;
        handlers.list_tools = [](const json&) { return json{{"tools", json::array()}}; };
        // Echoing the parameters sends parsed input back through the server's serialization.
        handlers.call_tool = [](const json& params, std::stop_token) {
            return json{{"content", json::array()}, {"echo", params}};
        };
        ombrix::mcp::BoundedStdioTransport transport(input[0], output[1]);
        ombrix::mcp::Server server({"ombrix", "1", "Fuzz."}, handlers);
        server.start(transport);
        server.wait_until_completed();
        server.stop();
    }
    // A transport failure stops reading early; closing the read end ends a feed still writing.
    ::close(input[0]);
    feed.join();
    ::close(output[1]);
    // The drain ends only when the write end is closed, and joining it makes out safe to read
    // without a lock.
    drain.join();
    ::close(output[0]);
    check_replies(out);
    return 0;
}
