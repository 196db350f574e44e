// The workspace protocol served on real connections (socket pairs) over real engine sessions:
// request bodies, frames and deadlines, every reply's bytes, and the registry's rules.
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "engine/workspace/frame.h"
#include "engine/workspace/io.h"
#include "engine/workspace/registry.h"
#include "engine/workspace/workspace.h"
#include "platform/clock.h"
#include "platform/process.h"
#include "platform/testing/isolated_home.h"

namespace {

using namespace std::chrono_literals;
using namespace ombrix;
using namespace ombrix::workspace;

// Builds a frame: the payload length in four bytes, highest byte first, then the payload. A
// 13-byte payload starts with 0, 0, 0, 13, and an empty one is just four zero bytes.
std::string frame_bytes(std::string_view payload) {
    const auto n = static_cast<std::uint32_t>(payload.size());
    std::string out = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                       static_cast<char>(n >> 8), static_cast<char>(n)};
    return out.append(payload);
}

/// Sends what the peer takes: false once it refuses more (it closed).
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // A send may take part of the bytes, so the loop drops what went and goes on. MSG_NOSIGNAL
        // turns a write to a closed peer into an error, where SIGPIPE would end the whole test
        // program.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

/// A clock that moves `step` ahead of real time at each reading.
Now stepping(std::chrono::seconds step) {
    // The offset is shared, so copies of the returned clock advance together. With a step of 61 s
    // the first reading is 61 s ahead and the second 122 s, so a 60 s deadline taken from one
    // reading has passed by the next.
    auto offset = std::make_shared<std::chrono::nanoseconds>(0);
    return [offset, step] {
        *offset += step;
        return clock::Uptime::now() + *offset;
    };
}

/// One client connection served by `serve_client` on its own thread.
class Client {
public:
    explicit Client(std::shared_ptr<Table> table) {
        int pair[2];
        // A constructor cannot use the fatal gtest assertions, which return from the function, so
        // a failed setup aborts.
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) std::abort();
        fd_ = pair[0];
        // The server's end belongs to the thread and closes when serve_client returns. The thread
        // also writes to this object, so the object has to stay in place until the thread is
        // joined.
        server_ = std::thread([fd = pair[1], table = std::move(table), this] {
            // The result is stored before the flag is set, so whoever sees the flag as true can
            // read the result without a race.
            result_ = serve_client(pty::UniqueFd(fd), table);
            done_ = true;
        });
    }
    ~Client() {
        // Closing comes before the join: the server's pending read then meets the end of the
        // stream and returns. Joined first, the thread could sit in that read until its own
        // deadline.
        close();
        server_.join();
    }

    /// Sends one request body and reads the reply; nothing when the daemon closed instead.
    std::optional<std::string> request(std::string_view body) {
        if (!send_all(fd_, frame_bytes(body))) return std::nullopt;
        return reply();
    }
    std::optional<std::string> reply() {
        // A read error and a clean end of stream both come back as nothing. Tests that need to
        // tell them apart look at the server's result instead.
        if (auto read = read_frame(fd_, max_reply_frame, 10s); read && *read) return **read;
        return std::nullopt;
    }
    /// Sends bytes the daemon may stop reading part-way.
    void send_raw(std::string_view bytes) { (void)send_all(fd_, bytes); }
    /// Whether the daemon ended the connection (within a few seconds).
    bool ended() {
        // Polls on the real clock, whatever clock a server might use, and gives up after 10 s so
        // that a stuck server fails the test and does not hang it.
        const auto deadline = clock::Uptime::now() + 10s;
        while (!done_ && clock::Uptime::now() < deadline) std::this_thread::sleep_for(5ms);
        return done_;
    }
    // May be called twice: the descriptor is set to -1, so a test that closes early does not make
    // the destructor close a number that may have been reused.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    // Read it after ended() has returned true. Before that the server thread may still be writing
    // it.
    [[nodiscard]] const std::expected<void, std::string>& result() const { return result_; }

private:
    int fd_ = -1;
    // Atomic because the server thread sets it while the test thread polls it. It also publishes
    // result_, which has no lock of its own.
    std::atomic<bool> done_{false};
    std::expected<void, std::string> result_;
    std::thread server_;
};

// The name and shell go in without JSON escaping, so callers must not pass quotes, backslashes or
// control characters.
std::string create_body(std::string_view name, std::string_view shell = "/bin/sh") {
    return R"({"version":1,"op":"create","name":")" + std::string(name) + R"(","shell":")" +
           std::string(shell) + R"("})";
}

// The inner request is inserted as a JSON object and not as a quoted string, so it must itself be
// valid JSON.
std::string call(std::string_view request) {
    return R"({"version":1,"op":"call","request":)" + std::string(request) + "}";
}

// Replies are compared as bytes, so the order of the keys matters here: data, ok, version.
constexpr std::string_view ok_empty = R"({"data":{},"ok":true,"version":1})";

// The sentence is not escaped either; it must match the text of the reply as it stands.
std::string error_reply(std::string_view sentence) {
    return R"({"error":")" + std::string(sentence) + R"(","ok":false,"version":1})";
}

// Polls every 10 ms and checks once more after the deadline, so a condition that comes true during
// the last sleep still counts.
bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 10s) {
    const auto deadline = clock::Uptime::now() + limit;
    while (clock::Uptime::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

// Has three outcomes: attached, detached, or nothing when the name is not listed. Comparing with
// false therefore also proves that the workspace still exists.
std::optional<bool> attached(Table& table, const std::string& name) {
    for (const Listing& l : list(table)) {
        if (l.name == name) return l.attached;
    }
    return std::nullopt;
}

// Gives null for an unknown name and for an entry that is still starting, which holds no workspace
// yet. The lock covers the lookup alone; the shared pointer then keeps the session alive without
// it.
std::shared_ptr<session::Session> session_of(Table& table, const std::string& name) {
    std::lock_guard lock(table.mutex);
    auto found = table.entries.find(name);
    return found != table.entries.end() && found->second ? found->second->session : nullptr;
}

class WorkspaceProtocol : public ::testing::Test {
protected:
    // Declared before the table so that it is destroyed after it: the fixture's hold on the
    // sessions goes while the isolated home is still in place.
    const ombrix::testing::IsolatedHome home_;
    std::shared_ptr<Table> table_ = std::make_shared<Table>();
};

// ---- Request bodies ---------------------------------------------------------------------------

TEST(WorkspaceFrame, ParsesEachOperationAndRefusesMalformedBodies) {
    struct Case {
        const char* body;
        int action;  ///< the Action index, or -1 when the body is refused
    };
    // Unknown fields are skipped and may even repeat, while a repeated known field is refused.
    // Null counts as absent, which is fine for cwd, shell and scrollback but not for the required
    // name. Version 2 still parses, because the version is judged later, in handle_action. Numbers
    // are held to 32 bits: image 4294967295 passes and 4294967296 does not. A hello may carry a
    // request that would be refused in a call, since its contents are not looked at.
    const Case cases[] = {
        {R"({"version":1,"op":"hello"})", 0},
        {R"( {"op":"hello","extra":[1,{}],"extra":2,"version":1} )", 0},
        {R"({"version":1,"op":"list"})", 1},
        {R"({"version":1,"op":"create","name":"w"})", 2},
        {R"({"version":1,"op":"create","name":"w","cwd":null,"shell":null,"scrollback":null})", 2},
        {R"({"version":1,"op":"create","name":"w","scrollback":"5"})", -1},
        {R"({"version":1,"op":"create","name":"w","name":"v"})", -1},
        {R"({"version":1,"op":"create"})", -1},
        {R"({"version":1,"op":"create","name":null})", -1},
        {R"({"version":1,"op":"attach","name":"w"})", 3},
        {R"({"version":1,"op":"call","request":{"op":"snapshot","id":0}})", 4},
        {R"({"request":{"op":"close","id":9},"op":"call","version":1})", 4},
        {R"({"version":1,"op":"call","request":{"op":"snapshot"}})", -1},
        {R"({"version":1,"op":"call","request":{"op":"snapshot","id":0,"x":1}})", -1},
        {R"({"version":1,"op":"call","request":{"op":"nope","id":0}})", -1},
        {R"({"version":1,"op":"call"})", -1},
        {R"({"version":1,"op":"hello","request":{"op":"nope"}})", 0},
        {R"({"version":1,"op":"image","image":4294967295,"bytes":0})", 5},
        {R"({"version":1,"op":"image","image":4294967296,"bytes":1})", -1},
        {R"({"version":1,"op":"image","image":1,"bytes":-1})", -1},
        {R"({"version":1,"op":"image","image":1})", -1},
        {R"({"version":1,"op":"end"})", 6},
        {R"({"version":2,"op":"hello"})", 0},
        {R"({"version":1,"version":1,"op":"hello"})", -1},
        {R"({"version":"1","op":"hello"})", -1},
        {R"({"version":4294967296,"op":"hello"})", -1},
        {R"({"version":1})", -1},
        {R"({"version":1,"op":"hello","op":"hello"})", -1},
        {R"({"version":1,"op":"Hello"})", -1},
        {R"({"op":"hello"})", -1},
        {R"([1,"hello"])", -1},
        {R"({"version":1,"op":"hello"} x)", -1},
        {"not json", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        auto frame = Frame::parse(c.body);
        if (c.action < 0) {
            EXPECT_FALSE(frame);
        } else {
            ASSERT_TRUE(frame) << frame.error();
            // The expected numbers are positions in the Action variant, so reordering its
            // alternatives means renumbering the table.
            EXPECT_EQ(static_cast<int>(frame->action.index()), c.action);
        }
    }
    // The table above checks which action was chosen; this checks that the launch fields arrive
    // with their values.
    auto create = Frame::parse(
        R"({"version":1,"op":"create","name":"w","cwd":"/tmp","shell":"/bin/sh","scrollback":7})");
    ASSERT_TRUE(create);
    const auto& launch = std::get<action::Create>(create->action).launch;
    EXPECT_EQ(launch.cwd, "/tmp");
    EXPECT_EQ(launch.shell, "/bin/sh");
    EXPECT_EQ(launch.scrollback, 7u);
}

TEST(WorkspaceFrame, HandshakeIsAnObjectWhoseVersionIsTwo) {
    // The version alone decides: it must be the number 2, given once, in an object with nothing
    // after it. An op beside it changes nothing, so a version 2 hello also counts as a handshake.
    const std::pair<const char*, bool> cases[] = {
        {R"({"version":2})", true},
        {R"({"local":{"op":"check"},"version":2})", true},
        {R"({"version":2,"op":"hello"})", true},
        {R"({"version":1,"op":"hello"})", false},
        {R"({"version":"2"})", false},
        {R"({"version":2,"version":2})", false},
        {R"({"version":2} trailing)", false},
        {R"([2])", false},
        {"not json", false},
    };
    for (const auto& [body, handshake] : cases) {
        SCOPED_TRACE(body);
        EXPECT_EQ(is_handshake(body), handshake);
    }
}

TEST(WorkspaceFrame, CallLetsExactlyTheTenWorkspaceOperationsThrough) {
    const std::vector<std::string_view> allowed = {
        "snapshot",  "input",  "input_bytes", "resize",         "scroll",
        "cell_size", "select", "find",        "program_chrome", "theme"};
    request::Request request;
    // Walks through the alternatives of the operation variant by index, making each the active one
    // in turn. An operation added to the schema is thus covered without a change here, and is
    // expected to be refused until its name joins the list. The function under test works by
    // position, so this also catches a shift in the schema's order.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (
            [&] {
                request.operation.emplace<I>();
                const bool expected =
                    std::find(allowed.begin(), allowed.end(), request.op()) != allowed.end();
                EXPECT_EQ(workspace_operation(request), expected) << request.op();
            }(),
            ...);
    }
    (std::make_index_sequence<request::Request::operation_count>());
}

// ---- Frames and deadlines ---------------------------------------------------------------------

TEST(WorkspaceIo, FrameLengthsCutsAndEndsOfStream) {
    struct Case {
        const char* label;
        std::string bytes;
        std::optional<std::size_t> payload;  ///< the length read, or nothing for an error
        const char* error;
    };
    // A length of 0 or one past the limit is refused on the length alone, and exactly the limit is
    // read. The cut payload keeps 7 of 10 bytes: the four of the length and three of the six it
    // promises. The cut length stops after two of its four bytes and gives the same error.
    const Case cases[] = {
        {"length 0", frame_bytes(""), std::nullopt, "invalid workspace frame length"},
        {"one byte over", frame_bytes(std::string(max_request_frame + 1, ' ')), std::nullopt,
         "invalid workspace frame length"},
        {"at the limit", frame_bytes(std::string(max_request_frame, ' ')), max_request_frame, ""},
        {"cut payload", frame_bytes("abcdef").substr(0, 7), std::nullopt,
         "failed to fill whole buffer"},
        {"cut length", std::string("\0\0", 2), std::nullopt, "failed to fill whole buffer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        pty::UniqueFd ours(pair[0]), theirs(pair[1]);
        ASSERT_TRUE(set_nonblocking(ours.get()));
        // Writing on a second thread lets the read run at the same time. A frame at the limit may
        // not fit in the socket's buffer, and a single thread would then block in the write before
        // it reached the read. The shutdown marks the end of the stream for the cut cases.
        std::thread writer([&] {
            // The reader stops at a refused length; the rest is then refused.
            (void)send_all(theirs.get(), c.bytes);
            ::shutdown(theirs.get(), SHUT_WR);
        });
        auto read = read_frame(ours.get(), max_request_frame, 10s);
        // Our end is closed before the join, so a writer still blocked on the rest of a refused
        // frame gets an error and finishes. In the other order the join could wait forever.
        ours.reset();
        writer.join();
        if (c.payload) {
            // There are two layers: the outer one tells an error from success, the inner one a
            // frame from the end of the stream.
            ASSERT_TRUE(read && *read) << (read ? "end of stream" : read.error());
            EXPECT_EQ((*read)->size(), *c.payload);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), c.error);
        }
    }

    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pty::UniqueFd ours(pair[0]), theirs(pair[1]);
    theirs.reset();
    auto closed = read_frame(ours.get(), max_request_frame, 10s);
    // Success without a frame is how a clean end is told from a cut one, which the cases above
    // report as an error.
    ASSERT_TRUE(closed);
    EXPECT_FALSE(*closed) << "a close before the first byte is the end of the stream";
}

TEST(WorkspaceIo, AFrameNamesEveryProcessThatWroteItsBytes) {
    struct Case {
        const char* label;
        /// Split points of the frame: this process writes the parts before `child_from`, a
        /// child process the rest.
        std::vector<std::size_t> cuts;
        std::size_t child_from;
        std::size_t writers;
    };
    // The frame has 17 bytes, 4 of length and 13 of payload. In the last case the cuts at 4 and 10
    // give parts of 4, 6 and 7 bytes; this process writes the first two and the child the last.
    // Where child_from equals the number of parts, as in the first two cases, no child is started.
    const Case cases[] = {
        {"one write", {}, 1, 1},
        {"several writes of one process", {1, 3, 6}, 4, 1},
        {"the length from one, the payload from another", {4}, 1, 2},
        {"the end of the payload from another", {4, 10}, 2, 2},
    };
    const std::string bytes = frame_bytes("{\"version\":2}");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        int pair[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        pty::UniqueFd ours(pair[0]), theirs(pair[1]);
        // Must come before the first write, since bytes sent earlier carry no credentials, as the
        // end of this test shows.
        ASSERT_TRUE(process::pass_credentials(ours.get()));
        ASSERT_TRUE(set_nonblocking(ours.get()));
        std::vector<std::string> parts;
        std::size_t at = 0;
        for (std::size_t cut : c.cuts) {
            parts.push_back(bytes.substr(at, cut - at));
            at = cut;
        }
        parts.push_back(bytes.substr(at));
        for (std::size_t i = 0; i < parts.size() && i < c.child_from; ++i)
            ASSERT_TRUE(send_all(theirs.get(), parts[i]));
        pid_t child = 0;
        if (c.child_from < parts.size()) {
            // The fork happens after this process has written its parts, and the child is reaped
            // before the read begins. The order of the bytes is therefore fixed, and both writers
            // are known by the time the frame is read.
            child = ::fork();
            if (child == 0) {
                // The child leaves through _exit in both cases, so it never returns into gtest or
                // runs the parent's exit handlers a second time.
                for (std::size_t i = c.child_from; i < parts.size(); ++i)
                    if (!send_all(theirs.get(), parts[i])) ::_exit(1);
                ::_exit(0);
            }
            ASSERT_GT(child, 0);
            ::waitpid(child, nullptr, 0);
        }
        Senders senders;
        senders.unstamped = true;  // emptied by the read
        auto read = read_frame(ours.get(), max_request_frame, 10s, uptime_now, &senders);
        ASSERT_TRUE(read && *read);
        EXPECT_EQ(**read, bytes.substr(4));
        EXPECT_FALSE(senders.unstamped);
        // A process that writes several parts counts once: the second case has four writes and one
        // writer.
        ASSERT_EQ(senders.seen.size(), c.writers);
        // Writers are kept in the order in which their bytes appear, so this process, which wrote
        // the start of the frame, comes first.
        EXPECT_EQ(senders.seen[0].pid, ::getpid());
        if (c.writers == 1) {
            EXPECT_EQ(senders.only(), senders.seen[0]);
        } else {
            EXPECT_EQ(senders.seen[1].pid, child);
            // With two writers there is no single sender to name, so only() gives nothing and does
            // not pick one of them.
            EXPECT_FALSE(senders.only());
        }
    }

    // Bytes written before the reader asked for credentials carry none.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pty::UniqueFd ours(pair[0]), theirs(pair[1]);
    ASSERT_TRUE(set_nonblocking(ours.get()));
    // Two of the four length bytes go out before credentials are asked for, and the other 15 bytes
    // of the frame after.
    ASSERT_TRUE(send_all(theirs.get(), bytes.substr(0, 2)));
    ASSERT_TRUE(process::pass_credentials(ours.get()));
    ASSERT_TRUE(send_all(theirs.get(), bytes.substr(2)));
    Senders senders;
    auto read = read_frame(ours.get(), max_request_frame, 10s, uptime_now, &senders);
    ASSERT_TRUE(read && *read);
    EXPECT_TRUE(senders.unstamped);
    // One process wrote the whole frame, yet its unstamped start is enough to leave the frame
    // without a sender.
    EXPECT_FALSE(senders.only());
}

TEST(WorkspaceIo, DeadlinesRunOnTheInjectedClock) {
    // The reads below share this socket and run in order, so what one leaves behind the next one
    // meets.
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    pty::UniqueFd ours(pair[0]), theirs(pair[1]);
    ASSERT_TRUE(set_nonblocking(ours.get()));

    // Silent for 60 s: no first byte.
    auto silent = read_frame(ours.get(), max_request_frame, 60s, stepping(61s));
    // The injected clock jumps past the limit, so the test takes no real minute. The other end is
    // still open, which makes this a timeout and not an end of stream.
    ASSERT_FALSE(silent);
    EXPECT_EQ(silent.error(), "workspace relay timed out");

    // The first byte, then nothing for 20 s.
    ASSERT_TRUE(send_all(theirs.get(), std::string("\0", 1)));
    // This read takes the lone zero byte out of the socket before it fails. Were the byte left
    // there, the next frame's length would be read as 0, 0, 0, 0 in place of 0, 0, 0, 5 and be
    // refused.
    auto stalled = read_frame(ours.get(), max_request_frame, 60s, stepping(21s));
    ASSERT_FALSE(stalled);
    EXPECT_EQ(stalled.error(), "workspace relay timed out");

    // A whole frame read while the clock moves, but within both limits.
    ASSERT_TRUE(send_all(theirs.get(), frame_bytes("hello")));
    // The frame is already waiting in the socket, so a few readings of the clock are enough, and
    // at 4 s each they stay below 20 s.
    auto whole = read_frame(ours.get(), max_request_frame, 60s, stepping(4s));
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ(**whole, "hello");

    // The daemon ends a silent connection on its own, without a reply.
    auto table = std::make_shared<Table>();
    // The socket moves into serve_client while the other end stays open, so what ends the service
    // is the deadline and not a hang-up.
    auto served = serve_client(std::move(ours), table, stepping(61s));
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error(), "workspace relay timed out");
}

// ---- Replies ----------------------------------------------------------------------------------

TEST_F(WorkspaceProtocol, EveryReplyByteForByte) {
    // One connection serves the whole table, so the order of the steps matters: what is refused
    // before the create is allowed after it. The version 2 hello must not be the first step,
    // because serve_client would take it as the handshake of the approval channel.
    Client c(table_);
    struct Step {
        std::string body;
        std::string reply;
    };
    // While w1 is attached, another create or attach is refused before its name is looked at. For
    // images, 33554432 bytes is the largest size accepted, so that step gets as far as the missing
    // image, while 0 and 33554433 fail on the size. The last create shows that an ended name is
    // free again on the same connection.
    const Step steps[] = {
        {R"({"version":1,"op":"hello"})",
         R"({"data":{"helper":"2.7.1","local_approval":true,"protocol":1},"ok":true,"version":1})"},
        {R"({"version":1,"op":"list"})", R"({"data":[],"ok":true,"version":1})"},
        {"not json", error_reply("Invalid workspace request.")},
        {R"({"version":1,"op":"launch"})", error_reply("Invalid workspace request.")},
        {R"({"version":2,"op":"hello"})",
         error_reply(
             "Incompatible workspace protocol. Install a matching Ombrix workspace helper.")},
        {call(R"({"op":"close","id":1})"), error_reply("Attach to a workspace first.")},
        {R"({"version":1,"op":"image","image":1,"bytes":1})",
         error_reply("Attach to a workspace first.")},
        {R"({"version":1,"op":"end"})", error_reply("Attach to a workspace first.")},
        {R"({"version":1,"op":"attach","name":"w1"})",
         error_reply("Workspace is unavailable. Its daemon may have stopped.")},
        {R"({"version":1,"op":"create","name":"-w"})", error_reply(name_sentence)},
        {create_body("w1"), std::string(ok_empty)},
        {create_body("w2"), error_reply("Detach before opening another workspace.")},
        {R"({"version":1,"op":"attach","name":"w1"})",
         error_reply("Detach before opening another workspace.")},
        {R"({"version":1,"op":"list"})",
         R"({"data":[{"approval_instance":null,"attached":true,"exited":false,"name":"w1"}],"ok":true,"version":1})"},
        {call(R"({"op":"close","id":1})"),
         error_reply("This operation is unavailable in workspaces.")},
        {call(R"({"op":"shell_state","id":1})"),
         error_reply("This operation is unavailable in workspaces.")},
        {call(R"({"op":"resize","id":99,"cols":1,"rows":1})"),
         error_reply("invalid terminal dimensions (2..512 columns, 1..256 rows, <=32768 cells)")},
        {call(R"({"op":"scroll","id":0,"lines":-3})"), std::string(ok_empty)},
        {R"({"version":1,"op":"image","image":1,"bytes":0})",
         error_reply("Invalid workspace image size.")},
        {R"({"version":1,"op":"image","image":1,"bytes":33554433})",
         error_reply("Invalid workspace image size.")},
        {R"({"version":1,"op":"image","image":1,"bytes":33554432})",
         error_reply("Workspace image no longer available.")},
        {R"({"version":1,"op":"end"})", std::string(ok_empty)},
        {R"({"version":1,"op":"list"})", R"({"data":[],"ok":true,"version":1})"},
        {R"({"version":1,"op":"end"})", error_reply("Attach to a workspace first.")},
        {create_body("w1"), std::string(ok_empty)},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.body);
        EXPECT_EQ(c.request(step.body), step.reply);
    }
    // A snapshot passes through in the engine's own envelope.
    auto snapshot = c.request(call(R"({"op":"snapshot","id":0})"));
    // The envelope made by the engine has its keys in another order, version first, so ok_empty
    // and its like do not fit here. The comparison stops at a prefix, since the rest depends on
    // what the shell has printed.
    ASSERT_TRUE(snapshot);
    EXPECT_TRUE(snapshot->starts_with(R"({"version":1,"ok":true,"data":{"changed":true,)"))
        << *snapshot;
}

TEST_F(WorkspaceProtocol, ImageRepliesCarryTheSessionsPixels) {
    Client c(table_);
    ASSERT_EQ(c.request(create_body("img")), ok_empty);
    {
        auto state = session_of(*table_, "img")->state();
        ASSERT_TRUE(state);
        // One red pixel as RGB, stored as RGBA.
        (void)(**state)->feed("\x1b_Ga=t,f=24,s=1,v=1,i=7;/wAA\x1b\\");
    }
    // An image reply starts with a zero byte, followed by the pixels: one RGBA pixel of 4 bytes
    // makes a reply of 5. The length is given because the text contains zero bytes, where a plain
    // literal would be cut.
    EXPECT_EQ(c.request(R"({"version":1,"op":"image","image":7,"bytes":4})"),
              std::string("\0\xff\0\0\xff", 5));
    // The size in the request must match the stored size exactly. Image 7 exists, but asking for 3
    // bytes, its size as RGB, gets the same answer as the unknown image 8.
    EXPECT_EQ(c.request(R"({"version":1,"op":"image","image":7,"bytes":3})"),
              error_reply("Workspace image no longer available."));
    EXPECT_EQ(c.request(R"({"version":1,"op":"image","image":8,"bytes":4})"),
              error_reply("Workspace image no longer available."));
}

TEST_F(WorkspaceProtocol, FramesOutsideTheLimitCloseUnansweredAndDetach) {
    struct Case {
        const char* name;
        std::string frame;
        bool answered;
    };
    // A frame at the limit is well formed but holds only spaces, so it gets a reply and the
    // connection goes on. The cut frame is 9 of 17 bytes: the length and five bytes of payload.
    const Case cases[] = {
        {"empty", frame_bytes(""), false},
        {"over", frame_bytes(std::string(max_request_frame + 1, ' ')), false},
        {"limit", frame_bytes(std::string(max_request_frame, ' ')), true},
        {"cut", frame_bytes("{\"version\":1}").substr(0, 9), false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Client c(table_);
        ASSERT_EQ(c.request(create_body(k.name)), ok_empty);
        c.send_raw(k.frame);
        if (k.answered) {
            EXPECT_EQ(c.reply(), error_reply("Invalid workspace request."));
            // An unreadable body costs the client neither its connection nor its attachment.
            EXPECT_EQ(attached(*table_, k.name), true);
            continue;
        }
        // The server is still waiting for the missing 8 bytes, so the close is what makes the cut
        // final. The other two frames are refused on their length while the client stays open.
        if (std::string_view(k.name) == "cut") c.close();
        ASSERT_TRUE(c.ended());
        EXPECT_FALSE(c.result().has_value());
        // No polling is needed: ended() is true after serve_client has returned, and by then its
        // attachment is gone. The workspace itself is still listed, only detached.
        EXPECT_EQ(attached(*table_, k.name), false);
    }
}

TEST_F(WorkspaceProtocol, HandshakeFrameIsRefusedAndTheConnectionClosed) {
    Client c(table_);
    EXPECT_EQ(c.request(R"({"version":2,"local":{"op":"check"}})"),
              error_reply("Invalid local workspace control frame."));
    EXPECT_TRUE(c.ended());
    // A refused handshake counts as a normal end for the server, since the client has already been
    // told the reason.
    EXPECT_TRUE(c.result().has_value());
}

// ---- Registry ---------------------------------------------------------------------------------

TEST(WorkspaceRegistry, NamesFollowTheRule) {
    // A name starts with an ASCII letter or digit; dots, dashes and underscores are allowed after
    // that. 64 characters pass and 65 do not, and the two bytes of an accented letter are refused.
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {std::string(64, 'a'), true},
        {"w1.dev-box_2", true},
        {"9lives", true},
        {"", false},
        {"-w", false},
        {".w", false},
        {"_w", false},
        {"a b", false},
        {"a/b", false},
        {"caf\xc3\xa9", false},
        {std::string(65, 'a'), false},
    };
    for (const auto& [name, valid] : cases) {
        SCOPED_TRACE(name);
        EXPECT_EQ(valid_name(name), valid);
    }
}

TEST_F(WorkspaceProtocol, LimitCountsStartingWorkspacesAndAnEndFreesAPlace) {
    // Holds the attachments, because ending a workspace takes one.
    std::vector<Attachment> held;
    // 31 real workspaces and the starting entry added below make 32, which is the limit.
    for (int i = 0; i < 31; ++i) {
        auto made = create(table_, "w" + std::to_string(i), {{}, "/bin/sh", 100});
        ASSERT_TRUE(made) << made.error();
        held.push_back(std::move(*made));
    }
    {
        std::lock_guard lock(table_->mutex);
        // An entry without a value is how the table marks a name whose workspace is still being
        // made. Placing it by hand holds that state still, with no race against a real create.
        table_->entries.emplace("starting", std::nullopt);
    }
    EXPECT_EQ(create(table_, "more", {{}, "/bin/sh", {}}).error(),
              "Workspace limit reached. End a workspace before creating another.");
    // The table is full here, so this also shows that a taken name is reported ahead of the limit.
    EXPECT_EQ(create(table_, "starting", {}).error(),
              "A workspace with this name already exists. Attach to it instead.");
    EXPECT_EQ(attach(table_, "starting").error(),
              "Workspace is still starting. Try again shortly.");
    EXPECT_EQ(list(*table_).size(), 31u) << "a starting workspace is not listed";

    ASSERT_TRUE(end(std::move(held.back())));
    // Drops the moved-from attachment, whose workspace has just been ended. The table is now at
    // 31, so the next create fits.
    held.pop_back();
    EXPECT_TRUE(create(table_, "more", {{}, "/bin/sh", {}}));
}

TEST_F(WorkspaceProtocol, FailedCreateLeavesTheNameFree) {
    // Each launch breaks one rule: a relative shell, a scrollback one line past the limit, a
    // directory that does not exist.
    const std::pair<Launch, const char*> failures[] = {
        {{{}, "sh", {}}, "shell must be an absolute executable path"},
        {{{}, "/bin/sh", 20001}, "scrollback exceeds 20000 lines"},
        {{"/nonexistent/dir", "/bin/sh", {}}, "working directory does not exist"},
    };
    for (const auto& [launch, sentence] : failures) {
        SCOPED_TRACE(sentence);
        auto made = create(table_, "w", launch);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error(), sentence);
        std::lock_guard lock(table_->mutex);
        // A failed create must take its placeholder out again, or the name would stay blocked as
        // still starting. The lock ends with the loop body, before the next create.
        EXPECT_TRUE(table_->entries.empty());
    }
    EXPECT_TRUE(create(table_, "w", {{}, "/bin/sh", {}}));
}

TEST_F(WorkspaceProtocol, ReattachGivesTheNewClientACleanCompleteView) {
    {
        Client first(table_);
        ASSERT_EQ(first.request(create_body("w", "/bin/bash")), ok_empty);
        auto session = session_of(*table_, "w");
        {
            auto state = session->state();
            ASSERT_TRUE(state);
            model::Model& m = ***state;
            std::string lines;
            // 80 lines are more than the screen holds, so there is history to scroll into. The
            // feed after them adds a bell and a clipboard write, which the next client must not
            // receive.
            for (int i = 0; i < 80; ++i) lines += "line " + std::to_string(i) + "\r\n";
            (void)m.feed(lines + "\a\x1b]52;c;aGVsbG8=\a");
        }
        // Taking a snapshot leaves the session with a record of what this client was sent. The
        // reattach below has to clear it; the scroll, selection and search that follow leave more
        // state of the same kind.
        EXPECT_EQ(first.request(call(R"({"op":"snapshot","id":0})"))->substr(0, 30),
                  R"({"version":1,"ok":true,"data":)");
        EXPECT_EQ(first.request(call(R"({"op":"scroll","id":0,"lines":-5})")), ok_empty);
        // The end column is included: columns 0 to 3 of the second row give the four letters of
        // the word, and the rows are joined by a newline.
        EXPECT_EQ(
            first.request(call(
                R"({"op":"select","id":0,"start_row":0,"start_col":0,"end_row":1,"end_col":3})")),
            R"({"data":{"text":"line 51\nline"},"ok":true,"version":1})");
        (void)first.request(call(R"({"op":"find","id":0,"text":"line 1"})"));

        // The first client is still connected at this point, so the attach has to be refused and
        // must not take the workspace over.
        Client second(table_);
        EXPECT_EQ(
            second.request(R"({"version":1,"op":"attach","name":"w"})"),
            error_reply("Workspace is already attached. Detach the other client and try again."));
    }
    // Comparing with false and not merely testing for it requires the name to be listed still: the
    // workspace must outlive its client.
    ASSERT_TRUE(eventually([&] { return attached(*table_, "w") == false; }));

    Client again(table_);
    ASSERT_EQ(again.request(R"({"version":1,"op":"attach","name":"w"})"), ok_empty);
    {
        auto state = session_of(*table_, "w")->state();
        ASSERT_TRUE(state);
        const model::Model& m = ***state;
        EXPECT_TRUE(m.clipboard.empty());
        // The old bell counts as already sent, so it does not ring for the new client. The next
        // line rules out that both counters are merely zero.
        EXPECT_EQ(m.bells_sent, m.bells);
        EXPECT_GT(m.bells, 0u);
        EXPECT_EQ(m.active_screen().display_offset, 0u);
        EXPECT_FALSE(m.active_screen().selection);
        EXPECT_FALSE(m.mark);
        // With no record of rows sent, the next snapshot has to carry the full view and not a
        // difference from what the first client saw.
        EXPECT_FALSE(m.sent_rows);
    }
    auto snapshot = again.request(call(R"({"op":"snapshot","id":0})"));
    ASSERT_TRUE(snapshot);
    // Attaching alone makes the view count as changed, even if the shell has printed nothing
    // since.
    EXPECT_NE(snapshot->find(R"("changed":true)"), std::string::npos);
    EXPECT_EQ(snapshot->find(R"("clipboard":["hello")"), std::string::npos) << *snapshot;
}

TEST_F(WorkspaceProtocol, ExitedShellIsListedUntilEndedAndAConnectionAttachesAgain) {
    Client c(table_);
    ASSERT_EQ(c.request(create_body("gone")), ok_empty);
    // Taken while the workspace exists, because after the end the table no longer leads to the
    // session.
    const auto pid = session_of(*table_, "gone")->pid;
    ASSERT_TRUE(pid);
    EXPECT_EQ(c.request(call(R"({"op":"input","id":0,"text":"exit\r"})")), ok_empty);
    // The shell's exit is noticed some time after the input is accepted, hence the polling. at(0)
    // throws on an empty list, so an exited workspace that vanished would fail here as well.
    ASSERT_TRUE(eventually([&] { return list(*table_).at(0).exited; }));
    EXPECT_EQ(
        c.request(R"({"version":1,"op":"list"})"),
        R"({"data":[{"approval_instance":null,"attached":true,"exited":true,"name":"gone"}],"ok":true,"version":1})");

    // An exited shell keeps the connection attached until the client ends the workspace.
    ASSERT_EQ(c.request(create_body("other")),
              error_reply("Detach before opening another workspace."));
    ASSERT_EQ(c.request(R"({"version":1,"op":"end"})"), ok_empty);
    // Signal 0 delivers nothing and just asks whether the pid exists. A zombie would still answer,
    // so the shell must have been reaped too.
    EXPECT_NE(::kill(static_cast<pid_t>(*pid), 0), 0) << "the ended shell is gone";
    ASSERT_EQ(c.request(create_body("other")), ok_empty);
    ASSERT_EQ(c.request(R"({"version":1,"op":"end"})"), ok_empty);
    ASSERT_EQ(c.request(create_body("gone")), ok_empty) << "an ended name can be created again";
}

}  // namespace
