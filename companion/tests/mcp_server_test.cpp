/*
 * Drives the MCP server in this process through two pipes, one line of JSON per message, as a
 * client on standard input and output would. A test fills in handlers, builds a session around
 * them, sends lines and reads the answers with a time limit. Closing the input is what ends the
 * server, and joining its thread afterwards makes counters and the failure state final. State that
 * handlers capture by reference is declared before the session, so it outlives the server that
 * calls them.
 */
#include "companion/mcp_server.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "companion/stdio_transport.h"
#include "companion/tests/companion_support.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using ombrix::mcp::Handlers;
using ombrix::mcp::Server;
using ombrix::test::Pipe;

/// A server on its own thread, fed and read through pipes as a client would.
class Session {
public:
    // The transport takes the read end of one pipe and the write end of the other; the test keeps
    // the opposite ends. The server is started before the helper thread exists, so that thread
    // always waits on a running server.
    explicit Session(Handlers handlers)
        : transport_(to_server_.read_end(), from_server_.write_end()),
          server_({"ombrix", "1", "Use it well."}, std::move(handlers)) {
        server_.start(transport_);
        // Waits for completion off the test's thread, which stays free to send and read. The
        // lambda keeps `this`, so a Session must stay at its address.
        thread_ = std::thread([this] {
            server_.wait_until_completed();
            server_.stop();
        });
    }

    // Closing the input first lets the wait in the thread return; joining without it would hang.
    // The thread must be joined before the members go away, and a test that already called join()
    // leaves nothing to join here.
    ~Session() {
        end_input();
        if (thread_.joinable()) thread_.join();
    }

    // The line feed ends the message, so `line` must not contain one itself.
    void send(const std::string& line) {
        ombrix::test::write_all(to_server_.write_end(), line + "\n");
    }

    /// The next line the server wrote, or nothing within `timeout`.
    std::optional<json> next(std::chrono::milliseconds timeout = 5000ms) {
        // One deadline covers the whole call, so an answer trickling in piece by piece cannot
        // stretch the wait.
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Looks at the kept bytes before reading, because one read can bring several answers:
            // from "A\nB\n" this call returns A and the next returns B without touching the pipe.
            const auto newline = pending_.find('\n');
            if (newline != std::string::npos) {
                const std::string line = pending_.substr(0, newline);
                pending_.erase(0, newline + 1);
                return json::parse(line);
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left <= 0ms) return std::nullopt;
            pollfd pfd{from_server_.read_end(), POLLIN, 0};
            // Covers both a timeout and an interrupted poll; the check above decides on the next
            // pass whether time is left.
            if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = ::read(from_server_.read_end(), buffer, sizeof buffer);
            // End of input or a read error gives nothing, even if part of a line is still kept.
            if (n <= 0) return std::nullopt;
            pending_.append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Runs again in the destructor after a test has called it, so closing the write end has to
    // tolerate a second call.
    void end_input() { to_server_.close_write(); }

    // Returns only once the server has completed and stopped, so call end_input() first.
    void join() { thread_.join(); }

    Server& server() { return server_; }

private:
    // Declaration order matters: the transport is built from the pipes' descriptors and the server
    // runs on the transport, so they are created in this order and destroyed in reverse.
    Pipe to_server_, from_server_;
    ombrix::mcp::BoundedStdioTransport transport_;
    Server server_;
    std::thread thread_;
    std::string pending_;
};

// A null version leaves protocolVersion out of the parameters altogether, instead of sending it as
// null.
json initialize(int id, const json& version) {
    json params = {{"capabilities", json::object()},
                   {"clientInfo", {{"name", "test"}, {"version", "0"}}}};
    if (!version.is_null()) params["protocolVersion"] = version;
    return {{"jsonrpc", "2.0"}, {"id", id}, {"method", "initialize"}, {"params", params}};
}

// A version the server knows is echoed; an unknown one such as 1999-01-01, or none, is answered
// with 2025-11-25. One session takes several initialize requests in a row.
TEST(McpServer, InitializeNamesTheServerAndAgreesOnAVersion) {
    std::atomic<int> hooks{0};
    Handlers handlers;
    handlers.initialized = [&] { ++hooks; };
    Session session(handlers);
    struct Case {
        json requested;
        const char* answered;
    } cases[] = {
        {"2025-06-18", "2025-06-18"}, {"2024-11-05", "2024-11-05"}, {"2025-11-25", "2025-11-25"},
        {"1999-01-01", "2025-11-25"}, {nullptr, "2025-11-25"},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.requested.dump());
        session.send(initialize(++id, c.requested).dump());
        const auto reply = session.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["id"], id);
        const json& result = (*reply)["result"];
        EXPECT_EQ(result["protocolVersion"], c.answered);
        EXPECT_EQ(result["serverInfo"], json::parse(R"({"name":"ombrix","version":"1"})"));
        EXPECT_EQ(result["capabilities"], json::parse(R"({"tools":{}})"));
        EXPECT_EQ(result["instructions"], "Use it well.");
    }
    session.end_input();
    session.join();
    // No notification was sent, so the count of five comes from the five initialize requests
    // themselves. It is read after the join, when no handler can still be adding to it.
    EXPECT_EQ(hooks, 5);
}

// Text that is not JSON gives -32700 with a null id; JSON that is no valid request gives -32600. A
// string or integer id is echoed, while null and 1.5 are answered with null. With no handlers set,
// even tools/list is an unknown method. All cases share one session, so a bad line must not end
// it.
TEST(McpServer, MalformedMessagesGetErrorsAndNotificationsNothing) {
    Session session(Handlers{});
    // Balanced brackets, so the text is well-formed JSON and has to be refused as a request, not
    // as a parse error.
    const std::string deep = std::string(30000, '[') + std::string(30000, ']');
    struct Case {
        std::string line;
        json id;
        int code;  // 0: no answer at all
    } cases[] = {
        {deep, nullptr, -32600},
        {"not json", nullptr, -32700},
        {"{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"", nullptr, -32700},
        {"[{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}]", nullptr, -32600},
        {"42", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":2})", 2, -32600},
        {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", 3, -32600},
        {R"({"id":4,"method":"ping"})", 4, -32600},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})", nullptr, -32600},
        {R"({"jsonrpc":"2.0","id":5,"method":"ping","params":7})", 5, -32600},
        {R"({"jsonrpc":"2.0","id":"six","method":"resources/list"})", "six", -32601},
        {R"({"jsonrpc":"2.0","id":7,"method":"tools/list"})", 7, -32601},
        {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr, 0},
        {R"({"jsonrpc":"2.0","method":"no/such/notification","params":{}})", nullptr, 0},
        {R"({"method":5})", nullptr, 0},
        {R"({"jsonrpc":"2.0","id":8,"result":{}})", nullptr, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        session.send(c.line);
        // Silence is shown without waiting for a timeout: a wrong answer to the line above would
        // arrive before the ping's and carry another id.
        if (c.code == 0) {
            // The ping that follows must be the next thing answered.
            session.send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
            const auto reply = session.next();
            ASSERT_TRUE(reply);
            EXPECT_EQ((*reply)["id"], "after");
            EXPECT_EQ((*reply)["result"], json::object());
            continue;
        }
        const auto reply = session.next();
        ASSERT_TRUE(reply);
        EXPECT_EQ((*reply)["jsonrpc"], "2.0");
        EXPECT_EQ((*reply)["id"], c.id);
        EXPECT_EQ((*reply)["error"]["code"], c.code);
        EXPECT_TRUE((*reply)["error"]["message"].is_string());
    }
}

// Parameters nested tens of thousands deep used to be copied recursively and overflowed the
// stack. At most 127 arrays or objects may be open at once, the message's own object included.
TEST(McpServer, NestingPastTheLimitIsAnInvalidRequest) {
    Session session(Handlers{});
    // The message object itself counts as one level, so depth 126 opens 126 + 1 = 127 and passes,
    // while depth 127 opens 128 and is refused.
    const auto ping = [](int id, int depth) {
        return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"ping","params":)" +
               std::string(depth, '[') + std::string(depth, ']') + "}";
    };
    const auto nested_object = std::string(R"({"jsonrpc":"2.0","id":4,"method":"ping","params":)") +
                               [] {
                                   std::string value = "0";
                                   // Each pass wraps the value once more: 0, then {"a":0}, then
                                   // {"a":{"a":0}}. After 127 passes the message object makes 128
                                   // levels, so objects are counted as arrays are.
                                   for (int i = 0; i < 127; ++i) value = R"({"a":)" + value + "}";
                                   return value;
                               }() +
                               "}";
    const struct {
        std::string line;
        int id;
        bool answered;
    } cases[] = {
        {ping(1, 126), 1, true},
        {ping(2, 127), 2, false},
        {ping(3, 32000), 3, false},
        {nested_object, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        session.send(c.line);
        const auto reply = session.next();
        ASSERT_TRUE(reply);
        // The id is expected even for a refused message, so the client can match the error to its
        // request. The fallback values turn an absent field into a failed check instead of an
        // exception.
        EXPECT_EQ(reply->value("id", 0), c.id);
        if (c.answered) {
            EXPECT_EQ(reply->value("result", json()), json::object()) << *reply;
        } else {
            EXPECT_EQ(reply->value("/error/code"_json_pointer, 0), -32600) << *reply;
        }
    }
    // A notification nested too deep is not answered either.
    session.send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":)" +
                 std::string(32000, '[') + std::string(32000, ']') + "}");
    // The ping proves both that the notification got no answer and that the session still works
    // after it.
    session.send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
    const auto reply = session.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], "after");
}

TEST(McpServer, HandlerErrorsBecomeErrorReplies) {
    Handlers handlers;
    // The return type has to be written out: a body that only throws would otherwise be deduced as
    // void.
    handlers.list_tools = [](const json&) -> json {
        throw ombrix::mcp::Error(ombrix::mcp::ErrorKind::InvalidRequest, "Not yet.");
    };
    handlers.call_tool = [](const json& params, std::stop_token) -> json {
        if (params["name"] == "boom") throw std::runtime_error("It broke.");
        // The request below passes an object as arguments, so reading it as a string throws the
        // JSON library's own type error.
        if (params["name"] == "typed") return params["arguments"].get<std::string>();
        throw ombrix::mcp::Error(ombrix::mcp::ErrorKind::InvalidParams, "Bad arguments.");
    };
    Session session(handlers);
    session.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    session.send(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"x"}})");
    session.send(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"boom"}})");
    session.send(
        R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"typed","arguments":{}}})");
    // Answers are filed by id because the calls need not finish in the order they were sent.
    std::map<int, json> errors;
    for (int i = 0; i < 4; ++i) {
        const auto reply = session.next();
        ASSERT_TRUE(reply);
        errors[(*reply)["id"].get<int>()] = (*reply)["error"];
    }
    EXPECT_EQ(errors[1], json::parse(R"({"code":-32600,"message":"Not yet."})"));
    EXPECT_EQ(errors[2], json::parse(R"({"code":-32602,"message":"Bad arguments."})"));
    // An ordinary exception becomes an internal error that carries its own message, in contrast to
    // the library's exception below.
    EXPECT_EQ(errors[3], json::parse(R"({"code":-32603,"message":"It broke."})"));
    // A library's exception keeps its code but not its own text.
    EXPECT_EQ(errors[4]["code"], -32603);
    EXPECT_EQ(errors[4]["message"],
              "Internal error: the server met a value of an unexpected type.");
}

// Two calls are held in the handler; one is cancelled by its request id and the other by the end
// of input.
TEST(McpServer, CancelledCallIsStoppedAndNeverAnswered) {
    std::atomic<bool> saw_stop{false};
    Handlers handlers;
    // Spins until its own token is stopped, so a call ends here only through cancellation, and
    // throwing Cancelled is what keeps it unanswered.
    handlers.call_tool = [&](const json&, std::stop_token cancel) -> json {
        while (!cancel.stop_requested()) std::this_thread::sleep_for(1ms);
        saw_stop = true;
        throw ombrix::mcp::Cancelled();
    };
    Session session(handlers);
    session.send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"x"}})");
    session.send(R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"x"}})");
    session.send(
        R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
    // Waits in 1 ms steps, about ten seconds at least, so a lost cancellation fails the check
    // instead of hanging the test.
    for (int i = 0; i < 10000 && !saw_stop; ++i) std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(saw_stop);
    session.send(R"({"jsonrpc":"2.0","id":9,"method":"ping"})");
    // The next line must belong to the ping: an answer to the cancelled call 7 would show up here,
    // and a server blocked by call 8 would send nothing.
    auto reply = session.next();
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["id"], 9);
    // Call 8 is still waiting; ending the input stops it, and neither call is answered.
    session.end_input();
    session.join();
    // After the join the server has stopped, so a short wait is enough to show that no late answer
    // was written.
    EXPECT_FALSE(session.next(100ms));
    // Neither the cancellation nor the end of input may be recorded as a failure of the server.
    EXPECT_FALSE(session.server().failure());
}

}  // namespace
