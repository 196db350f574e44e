// Pane sessions on the linked engine (through a recording table that forwards to it), on a live
// bash, and as workspace sessions over a scripted connection.
#include "app/bridge/TerminalSession.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/ChromeDocument.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/ShellState.h"
#include "app/bridge/WorkspaceApproval.h"
#include "app/bridge/WorkspaceConnection.h"
#include "app/bridge/tests/FakeEngine.h"
#include "app/bridge/tests/SnapshotFixtures.h"
#include "engine/common/base64.h"
#include "platform/dispatch.h"
#include "platform/testing/isolated_home.h"

namespace ombrix::app {
namespace {

using testing::fake;
using testing::FakeEngine;

// Runs the action and returns the message of the std::exception it throws, so tests can compare
// whole sentences. The "(no failure)" result lets the same helper assert success; an exception not
// derived from std::exception passes through and fails the test.
std::string failure(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(no failure)";
}

app_json::Value parsed(const std::string& bytes) {
    return app_json::parse(bytes);
}

// Fixture for sessions on the fake engine table. The table's state is global, so it is reset on
// both sides of each test; with forwarding on, requests are recorded and then answered by the
// linked engine.
class LocalSession : public ::testing::Test {
protected:
    void SetUp() override {
        FakeEngine::reset();
        fake.forward = true;
    }
    void TearDown() override {
        // Checked before the reset, while the count still belongs to the test that just ran.
        EXPECT_EQ(fake.badFrees, 0);
        FakeEngine::reset();
    }

    // Takes the settings by value and forces headless on, so a test sets just the members it is
    // about.
    static std::shared_ptr<TerminalSession> headless(TerminalSession::Creation creation = {}) {
        creation.headless = true;
        return TerminalSession::create(creation, FakeEngine::table());
    }

    static app_json::Value lastCreate() {
        const auto creates = fake.requestsOf("create");
        // With no create recorded this gives a default value, so a comparison fails plainly
        // instead of calling back() on an empty vector.
        return creates.empty() ? app_json::Value() : parsed(creates.back());
    }
};

TEST_F(LocalSession, CreateSendsOnlyTheMembersGiven) {
    auto first = headless({.cols = 20,
                           .rows = 5,
                           .shell = "",
                           .directory = "",
                           .scrollback = 100,
                           .shellIntegrationDirectory = "",
                           .folderHistory = true});
    // Empty shell and directory are left out, and so is folder history when it is true. The
    // integration directory differs: an empty string given for it is still sent, while the second
    // session below leaves it unset and sends nothing.
    EXPECT_EQ(app_json::write(lastCreate()),
              R"({"op":"create","cols":20,"rows":5,"headless":true,"scrollback":100,)"
              R"("shell_integration_dir":""})");

    auto second = headless({.shell = "/bin/sh", .directory = "/", .folderHistory = false});
    const app_json::Value create = lastCreate();
    EXPECT_EQ(create["shell"], "/bin/sh");
    EXPECT_EQ(create["cwd"], "/");
    EXPECT_EQ(create["folder_history"], false);
    EXPECT_FALSE(create.contains("shell_integration_dir"));
    EXPECT_FALSE(create.contains("restored_text"));
    // Engine ids start no lower than 1 and grow from one session to the next.
    EXPECT_GE(first->id(), 1u);
    EXPECT_GT(second->id(), first->id());
    second->close();
    first->close();
}

TEST_F(LocalSession, RestoredTextReachesTheEngineAsItsNewestSixteenKibibytes) {
    // The engine refuses restored text over 16 KiB, so creating at all shows the bound.
    std::string text;
    while (text.size() < 40'000) text += std::string(99, 'a' + text.size() % 26) + "\n";
    auto session = headless({.restoredText = text.substr(text.size() - 40'000)});
    const std::string sent = lastCreate()["restored_text"];
    // The text sent may be shorter than the bound, but it has to be the tail of the input: the
    // oldest output is what gets dropped.
    EXPECT_LE(sent.size(), TerminalSession::maxRestoredTextBytes);
    EXPECT_TRUE(text.ends_with(sent));
    session->close();
}

TEST_F(LocalSession, CreationFailuresLeaveNoSession) {
    EXPECT_EQ(failure([] { (void)headless({.cols = 1}); }),
              "invalid terminal dimensions (2..512 columns, 1..256 rows, <=32768 cells)");
    // With forwarding off, the engine is not asked and the reply set below is returned instead.
    fake.forward = false;
    // Each reply claims success but has no usable id: it is absent, negative, a string, or the
    // data is an array. All of them must end in the same error, not in a session with a bad
    // handle.
    for (const char* reply :
         {R"({"version":1,"ok":true,"data":{}})", R"({"version":1,"ok":true,"data":{"id":-1}})",
          R"({"version":1,"ok":true,"data":{"id":"1"}})",
          R"({"version":1,"ok":true,"data":[1]})"}) {
        SCOPED_TRACE(reply);
        fake.reply = reply;
        EXPECT_EQ(failure([] { (void)headless(); }), "No terminal handle");
    }
    // The same path with a valid id succeeds, which shows that the replies above failed because of
    // their id alone.
    fake.reply = R"({"version":1,"ok":true,"data":{"id":1}})";
    auto session = headless();
    EXPECT_EQ(session->id(), 1u);
    session->close();
}

TEST_F(LocalSession, CallSetsOpAndIdAndPassesEngineSentencesOn) {
    auto session = headless();
    // The caller's op and id are overwritten. If they won, this feed would arrive as a close for
    // session 999.
    const Data data = session->call("feed", {{"op", "close"}, {"id", 999}, {"text", "hi"}});
    EXPECT_EQ(data.view(), "{}");
    const app_json::Value sent = parsed(fake.requestsOf("feed").back());
    EXPECT_EQ(sent["op"], "feed");
    EXPECT_EQ(sent["id"], session->id());
    // An engine error becomes an exception with the engine's own wording, here for a string where
    // a number is needed and below for a size under the minimum.
    EXPECT_EQ(failure([&] {
                  (void)session->call("scroll", {{"lines", "x"}});
              }),
              "invalid type: string \"x\", expected i32");
    EXPECT_EQ(failure([&] {
                  (void)session->call("resize", {{"cols", 1}, {"rows", 1}});
              }),
              "invalid terminal dimensions (2..512 columns, 1..256 rows, <=32768 cells)");
    session->close();
}

TEST_F(LocalSession, ClosingTwiceSendsOneClose) {
    auto session = headless();
    session->close();
    session->close();
    EXPECT_EQ(fake.requestsOf("close").size(), 1u);
    EXPECT_EQ(failure([&] { session->input("x", false); }), "Session is closed");
    EXPECT_EQ(failure([&] { (void)session->call("close"); }), "Session is closed");
    // After a close, the queries answer with an empty optional, while input and call throw.
    EXPECT_EQ(session->prepareClose(), std::nullopt);
    EXPECT_EQ(session->duplicateNotifyFD(), std::nullopt);
    EXPECT_EQ(session->imagePixels(1, 1, 1), std::nullopt);
    // One create and one close: nothing tried after the first close added a request.
    EXPECT_EQ(fake.requests.size(), 2u);
}

TEST_F(LocalSession, CloseThroughCallReturnsTheEnginesData) {
    auto session = headless();
    // Closing through call returns the engine's data and also marks the session closed, as
    // prepareClose shows below. The id passed in is replaced here too.
    EXPECT_EQ(session->call("close", {{"id", 12345}}).view(), "{}");
    EXPECT_EQ(parsed(fake.requestsOf("close").back())["id"], session->id());
    EXPECT_EQ(session->prepareClose(), std::nullopt);
}

TEST_F(LocalSession, SessionsDroppedUnclosedAreClosedOnTheGlobalQueue) {
    // The second round starts after the first round's closes have freed their replies, so late
    // frees cannot leak into its starting count.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        std::vector<std::shared_ptr<TerminalSession>> sessions;
        for (int i = 0; i < 64; ++i) sessions.push_back(headless({.cols = 2, .rows = 1}));
        // Taken after the creates, so that the next 64 frees belong to the closes. Clearing the
        // vector drops the last reference to each session.
        const int before = fake.frees;
        sessions.clear();
        // Until each close has freed its reply, the global queue still reads it.
        ASSERT_TRUE(
            FakeEngine::waitUntil([&](const FakeEngine& f) { return f.frees == before + 64; }));
    }
    // Two rounds of 64 sessions, with one close for each dropped session.
    EXPECT_EQ(fake.requestsOf("close").size(), 128u);
}

TEST_F(LocalSession, ImagePixelsOfAKittyImage) {
    auto session = headless();
    // A Kitty graphics command for image 7, 2 by 1 pixels at 32 bits each: 2 * 1 * 4 = 8 bytes,
    // the length of the array.
    const std::vector<std::uint8_t> pixels = {1, 2, 3, 4, 5, 6, 7, 8};
    (void)session->call(
        "feed", {{"text", "\x1b_Ga=T,f=32,s=2,v=1,i=7;" + base64::encode(pixels) + "\x1b\\"}});
    // Width and height count only through their product times four. 2x1 and 1x2 both ask for 8
    // bytes and succeed, 1x1 asks for 4 and gets nothing, and image 8 does not exist.
    EXPECT_EQ(session->imagePixels(7, 2, 1), pixels);
    EXPECT_EQ(session->imagePixels(7, 1, 2), pixels);
    EXPECT_EQ(session->imagePixels(7, 1, 1), std::nullopt);
    EXPECT_EQ(session->imagePixels(8, 2, 1), std::nullopt);

    // Forgets the earlier reads so that the final check covers just the four calls below.
    fake.imageReads.clear();
    // 4096 * 2048 * 4 is 33,554,432 bytes, the largest size still passed to the engine, which has
    // no such image. One more column, a zero width or a negative height is refused before any
    // read, so a single read is recorded.
    EXPECT_EQ(session->imagePixels(7, 4096, 2048), std::nullopt);
    EXPECT_EQ(session->imagePixels(7, 4097, 2048), std::nullopt);
    EXPECT_EQ(session->imagePixels(7, 0, 5), std::nullopt);
    EXPECT_EQ(session->imagePixels(7, 5, -1), std::nullopt);
    EXPECT_EQ(fake.imageReads, std::vector<std::size_t>{33'554'432});
    session->close();
}

TEST_F(LocalSession, PaneChromeAndProgramStatusOfAHeadlessSession) {
    auto session = headless({.cols = 40, .rows = 5});
    (void)session->call("feed", {{"text",
                                  "\x1b]771;{\"status\":{\"text\":\"Building\",\"tone\":\"info\"},"
                                  "\"progress\":\"indeterminate\"}\x07"
                                  "\x1b]7501;state=working:id=build:progress=40\x07"}});
    const app_json::Value snapshot = parsed(std::string(session->call("snapshot").view()));
    ASSERT_TRUE(snapshot.contains("chrome")) << app_json::write(snapshot);
    // Indeterminate progress is shown as an ellipsis after the text, where a number would give a
    // percentage.
    EXPECT_EQ(ChromeDocument::decode(snapshot["chrome"]).presentation(), "Building \u2026");

    const ShellState state = session->shellState();
    ASSERT_TRUE(state.program_status);
    // Built from the id, state and progress fields of the second escape sequence, and marked as
    // reported because the program in the pane supplied them.
    EXPECT_EQ(state.program_status->presentation(), "Reported: build: working 40%");
    // A headless session has no terminal device to name.
    EXPECT_EQ(state.tty_device, std::nullopt);
    session->close();
}

TEST(LiveSession, ShellStateAndNotifyDescriptorOfABashPane) {
    // A fresh home of its own, also the folder the shell starts in.
    const ombrix::testing::IsolatedHome home;
    // No table is passed here, so this session does not go through the fake engine.
    auto session = TerminalSession::create({
        .cols = 80,
        .rows = 24,
        .shell = "/bin/bash",
        .directory = home.path().string(),
        .scrollback = 1000,
        .shellIntegrationDirectory = OMBRIX_SOURCE_DIR "/shell-integration",
        .folderHistory = false,
    });
    std::optional<ShellState> state;
    // Polls up to 400 times, 50 ms apart, which allows bash about 20 seconds to become ready. The
    // first pass does not sleep, and since the body runs at least once, state is set when it is
    // dereferenced below.
    for (int i = 0; i < 400 && !(state && state->shell && state->shell->ready); ++i) {
        if (state) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        state = session->shellState();
    }
    ASSERT_TRUE(state->shell && state->shell->ready);
    EXPECT_EQ(state->shell->cwd, home.path().string());
    EXPECT_TRUE(state->shell->untrusted);
    EXPECT_TRUE(state->tty_device.has_value());
    // Comparing with false also rejects an empty optional: the state has to be known, not just
    // missing.
    EXPECT_EQ(state->exited, false);
    ASSERT_TRUE(state->control);
    EXPECT_FALSE(state->control->agent);

    // The duplicate belongs to the caller, which closes it below. It must carry close-on-exec so
    // that programs started later do not inherit it.
    const auto fd = session->duplicateNotifyFD();
    ASSERT_TRUE(fd);
    EXPECT_NE(::fcntl(*fd, F_GETFD) & FD_CLOEXEC, 0);
    char drained[256];
    // Empties earlier notifications so that the poll below waits for a new one. The loop ends when
    // read returns 0 or -1, so it relies on the descriptor being non-blocking; otherwise it would
    // hang once drained.
    while (::read(*fd, drained, sizeof drained) > 0) {
    }
    session->input("echo ready\n", false);
    pollfd readable{*fd, POLLIN, 0};
    EXPECT_EQ(::poll(&readable, 1, 30'000), 1);
    ::close(*fd);
    session->close();
    EXPECT_EQ(session->duplicateNotifyFD(), std::nullopt);
}

// ---- workspace sessions ----

/// A connection that answers from a script and records what it was asked.
class ScriptedConnection final : public WorkspaceConnection {
public:
    std::vector<app_json::Value> sent;
    // Byte limit and protocol version of each exchange, at the same index as its request in sent.
    std::vector<std::pair<std::size_t, int>> limits;
    std::string reply = R"({"version":1,"ok":true,"data":{"done":true}})";
    bool socketOpen = true;
    int closes = 0;
    std::optional<std::vector<std::uint8_t>> pixelReply;
    std::vector<std::pair<std::uint32_t, std::size_t>> pixelAsks;

    void closeSocketLocked() override {
        // Counts only the change from open to closed, so a repeated close does not raise the
        // number.
        if (socketOpen) ++closes;
        socketOpen = false;
    }
    std::optional<int> connectedSocket() override {
        return socketOpen ? std::optional<int>(7) : std::nullopt;
    }
    std::string exchange(const app_json::Value& request, std::size_t limit, int version) override {
        // Holds the connection's io mutex while recording and answering. It answers even when
        // socketOpen is false, so a refusal after closing must come from the session.
        std::lock_guard guard(io);
        sent.push_back(request);
        limits.emplace_back(limit, version);
        return reply;
    }
    // Records the image and the byte count asked for, then returns the scripted pixels whatever
    // was asked.
    std::optional<std::vector<std::uint8_t>> pixels(std::uint32_t image,
                                                    std::size_t count) override {
        pixelAsks.emplace_back(image, count);
        return pixelReply;
    }
};

/// An approval channel that only knows whether it is connected.
class ScriptedApproval final : public WorkspaceApproval {
public:
    bool isConnected = true;
    int disconnects = 0;

    const std::string& instance() const override { return text; }
    const std::string& attachment() const override { return text; }
    std::uint64_t device() const override { return 0; }
    std::uint64_t initialAuditSequence() const override { return 0; }
    UUID generation() const override { return UUID(UUID::Bytes{}); }
    bool reclaiming() const override { return false; }
    bool connected() const override { return isConnected; }
    void disconnect() override {
        // Counts every call, even when already disconnected, so a count of 1 proves that the
        // session disconnected once and not twice.
        ++disconnects;
        isConnected = false;
    }
    Scope scope(std::chrono::nanoseconds) const override { return {generation(), 0}; }
    // This and the other task functions are not coroutines, so they throw at the call itself,
    // without waiting for the task to be awaited. A test that strays into them fails with
    // "unused".
    Task<Review> begin(std::string, std::string, const agent_ipc::LocalPeer&, Scope) override {
        throw OmbrixError("unused");
    }
    Task<AgentDispatch> dispatch(Review, const agent_ipc::LocalPeer&, Scope) override {
        throw OmbrixError("unused");
    }
    Task<void> cancel(Review, bool) override { throw OmbrixError("unused"); }
    Task<std::string> receipt(std::string) override { throw OmbrixError("unused"); }
    Task<void> check() override { throw OmbrixError("unused"); }
    Task<Data> audit(std::uint64_t) override { throw OmbrixError("unused"); }
    // Drops the callback without calling it.
    void reclaim(std::function<void(std::exception_ptr)>) override {}

private:
    std::string text = std::string(64, 'a');
};

// Keeps its own references to the connection and the approval so that they can be inspected after
// the session is gone. They are declared before session because its initializer passes them on.
struct Workspace {
    std::shared_ptr<ScriptedConnection> connection = std::make_shared<ScriptedConnection>();
    std::shared_ptr<ScriptedApproval> approval = std::make_shared<ScriptedApproval>();
    std::shared_ptr<TerminalSession> session;

    // Without a host the workspace is on this machine; a host name makes it remote, which changes
    // how the approval is treated.
    explicit Workspace(std::optional<std::string> host = std::nullopt)
        : session(TerminalSession::attach({host, "main"}, connection, approval)) {}
};

/// The first workspace session of the process, attached before any test runs.
std::uint64_t firstWorkspaceID = 0;
std::uint64_t secondWorkspaceID = 0;

class FirstWorkspaceIDs : public ::testing::Environment {
public:
    void SetUp() override {
        // Each temporary session is dropped at the end of its statement, yet its id is not handed
        // out again.
        firstWorkspaceID = Workspace().session->id();
        secondWorkspaceID = Workspace().session->id();
    }
};
// Registered during static initialization, ahead of the test run. GoogleTest takes ownership of
// the environment and deletes it.
const auto* const firstIDs = ::testing::AddGlobalTestEnvironment(new FirstWorkspaceIDs);

TEST(WorkspaceSession, IdsCountDownFromTheLargestUnsignedValue) {
    // 2^64 - 1, with the next id one lower.
    EXPECT_EQ(firstWorkspaceID, 18446744073709551615u);
    EXPECT_EQ(secondWorkspaceID, 18446744073709551614u);
    const Workspace a, b;
    EXPECT_EQ(b.session->id(), a.session->id() - 1);
}

TEST(WorkspaceSession, CallsTravelAsCallFramesWithIdZero) {
    Workspace w;
    // The op argument replaces the caller's "resize", and the id becomes 0 instead of 5 or the
    // session's own id, which is not sent to the host.
    const Data data = w.session->call("input", {{"op", "resize"}, {"id", 5}, {"text", "x"}});
    EXPECT_EQ(data.view(), R"({"done":true})");
    ASSERT_EQ(w.connection->sent.size(), 1u);
    EXPECT_EQ(app_json::write(w.connection->sent[0]),
              R"({"op":"call","request":{"op":"input","id":0,"text":"x"}})");
    // The reply limit is 8 MiB (8 * 1,048,576), with protocol version 1.
    EXPECT_EQ(w.connection->limits[0], (std::pair<std::size_t, int>{8'388'608, 1}));

    w.connection->reply = R"({"version":1,"ok":false,"error":"unknown or closed session"})";
    EXPECT_EQ(failure([&] { (void)w.session->call("input"); }), "unknown or closed session");
}

TEST(WorkspaceSession, RefusesTheMainThreadAndLocalOnlyOperations) {
    Workspace w;
    dispatch::LoopQueue mainQueue;
    dispatch::MainQueueBinding binding(mainQueue);
    std::string refused;
    // The call has to run as a block on the bound main queue to be refused. The block captures
    // locals by reference, which holds because run_pending runs it before they go out of scope.
    mainQueue.async([&] { refused = failure([&] { w.session->input("x", false); }); });
    mainQueue.run_pending();
    EXPECT_EQ(refused, "This workspace action requires an asynchronous request.");
    EXPECT_EQ(failure([&] { (void)w.session->shellState(); }),
              "Local shell state is unavailable in workspaces.");
    EXPECT_EQ(w.session->duplicateNotifyFD(), std::nullopt);
    // The refusals happen before anything is sent, so the connection saw no request.
    EXPECT_TRUE(w.connection->sent.empty());

    // Pixels have their own route: 2 * 1 * 4 = 8 bytes are asked of the connection, and its answer
    // is returned unchanged.
    w.connection->pixelReply = std::vector<std::uint8_t>(8, 1);
    EXPECT_EQ(w.session->imagePixels(3, 2, 1), w.connection->pixelReply);
    EXPECT_EQ(w.connection->pixelAsks,
              (std::vector<std::pair<std::uint32_t, std::size_t>>{{3, 8}}));
}

TEST(WorkspaceSession, CloseDetachesWithoutAnExchange) {
    Workspace w;
    // The empty object is produced without asking the host. Closing drops the socket and the
    // approval channel, so the workspace is detached, not ended.
    EXPECT_EQ(w.session->call("close").view(), "{}");
    EXPECT_TRUE(w.connection->sent.empty());
    EXPECT_EQ(w.connection->closes, 1);
    EXPECT_EQ(w.approval->disconnects, 1);
    EXPECT_EQ(failure([&] { (void)w.session->call("input"); }), "Workspace is detached.");
    EXPECT_EQ(failure([&] { (void)w.session->call("close"); }), "Workspace is detached.");
    // Unlike a second close through call, this one is silent, and it does not disconnect the
    // approval again.
    w.session->close();
    EXPECT_EQ(w.approval->disconnects, 1);
}

TEST(WorkspaceSession, DroppingAnUnclosedSessionDisconnectsAtOnce) {
    Workspace w;
    // Releases the only reference, so the destructor runs here. The counts are checked without
    // waiting, in contrast to local sessions, whose close goes through a queue.
    w.session.reset();
    EXPECT_EQ(w.connection->closes, 1);
    EXPECT_EQ(w.approval->disconnects, 1);
}

TEST(WorkspaceSession, EndWorkspaceDisconnectsOnlyWhenTheHostAgreed) {
    Workspace w;
    // A refusal from the host must leave everything connected, so that the pane remains usable.
    w.connection->reply = R"({"version":1,"ok":false,"error":"workspace is busy"})";
    EXPECT_EQ(failure([&] { w.session->endWorkspace(); }), "workspace is busy");
    EXPECT_TRUE(w.connection->socketOpen);
    EXPECT_EQ(w.approval->disconnects, 0);

    w.connection->reply = R"({"version":1,"ok":true,"data":{}})";
    w.session->endWorkspace();
    // The end request is sent as a frame of its own, not wrapped in a call frame.
    EXPECT_EQ(app_json::write(w.connection->sent.back()), R"({"op":"end"})");
    EXPECT_EQ(w.connection->limits.back(), (std::pair<std::size_t, int>{8'388'608, 1}));
    EXPECT_FALSE(w.connection->socketOpen);
    EXPECT_EQ(w.approval->disconnects, 1);
    EXPECT_TRUE(w.session->workspaceDisconnected());
    // Ending the workspace is not closing the pane.
    EXPECT_EQ(failure([&] { (void)w.session->call("input"); }), R"((no failure))");

    // This test does not use the local fixture, so it resets the shared fake itself, before and
    // after. The scripted reply gives the local session id 4.
    FakeEngine::reset();
    fake.reply = R"({"version":1,"ok":true,"data":{"id":4}})";
    auto local = TerminalSession::create({}, FakeEngine::table());
    EXPECT_EQ(failure([&] { local->endWorkspace(); }), "This terminal is not a workspace.");
    EXPECT_FALSE(local->workspaceDisconnected());
    EXPECT_TRUE(local->acceptsLocalAgentRequests());
    local->close();
    FakeEngine::reset();
}

TEST(WorkspaceSession, NoApprovalIsKeptForARemoteHost) {
    Workspace remote("build.example");
    EXPECT_EQ(remote.session->workspaceApproval(), nullptr);
    EXPECT_FALSE(remote.session->acceptsLocalAgentRequests());
    // Has no effect on a remote workspace, which did not keep the approval; only its socket
    // decides whether it is disconnected.
    remote.approval->isConnected = false;
    EXPECT_FALSE(remote.session->workspaceDisconnected());
    remote.connection->socketOpen = false;
    EXPECT_TRUE(remote.session->workspaceDisconnected());

    Workspace here;
    EXPECT_EQ(here.session->workspaceApproval(), here.approval);
    EXPECT_TRUE(here.session->acceptsLocalAgentRequests());
    // On this machine a lost approval channel is enough: the workspace counts as disconnected and
    // refuses local agent requests although its socket is still open.
    here.approval->isConnected = false;
    EXPECT_TRUE(here.session->workspaceDisconnected());
    EXPECT_FALSE(here.session->acceptsLocalAgentRequests());
}

TEST(WorkspaceSession, SnapshotsAreCheckedAndCarryNoClipboard) {
    const std::string control = R"(,"control":{"owner":"human","agent":false,"audit_seq":1})";
    Workspace here, remote("build.example");
    for (Workspace* w : {&here, &remote}) {
        // Both hosts send the same control block and clipboard. The clipboard is dropped for
        // either one, while the control block survives only for the workspace on this machine.
        w->connection->reply =
            testing::envelope(testing::snapshotJSON(control + R"(,"clipboard":["secret"])"));
        const auto s = w->session->snapshot();
        ASSERT_TRUE(s);
        EXPECT_TRUE(s->clipboard.empty());
        EXPECT_EQ(s->control.has_value(), w == &here);
        EXPECT_EQ(app_json::write(w->connection->sent.back()["request"]),
                  R"({"op":"snapshot","id":0,"compact":true,"allow_shift":true,"cells":"binary"})");
    }
    // 513 columns is one over the limit of 512. A malformed snapshot also closes the socket,
    // whereas an ordinary error reply leaves it open.
    here.connection->reply = testing::envelope(testing::snapshotJSON("", 513, 1));
    EXPECT_EQ(failure([&] { (void)here.session->snapshot(); }),
              "Invalid workspace screen snapshot.");
    EXPECT_FALSE(here.connection->socketOpen);
}

}  // namespace
}  // namespace ombrix::app
