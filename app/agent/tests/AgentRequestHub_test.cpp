/*
 * Checks the request hub from its pure helpers up to its running server. The helpers limit text
 * fields, validate request ids, describe who asked and from where, and match a caller's terminal
 * to a pane. The fixture tests then follow the hub's life: enabling and disabling can alternate,
 * while stop() is final. A frame handler may outlive its hub, so it holds a weak reference and has
 * an answer ready for when the hub is gone.
 */
#include "app/agent/AgentRequestHub.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/agent/tests/AgentHubTestSupport.h"
#include "app/base/UUID.h"
#include "app/bridge/OmbrixError.h"
#include "app/bridge/TerminalSession.h"

namespace {

namespace app = ombrix::app;
using app::AgentRequestHub;
using app::AgentRequests;
using app::testing::HubFixture;
using ombrix::app_json::Value;

// The limit counts bytes after JSON escaping, and the text is cut only between whole visible
// characters. For a"b with limit 2, the letter costs 1 and the escaped quotation mark 2, which
// makes 3, so only the letter is kept.
TEST(AgentRequestHub, BoundedFieldKeepsWholeCharactersWithinTheEscapedLimit) {
    struct Case {
        std::string text;
        std::size_t limit;
        std::string kept;
    };
    const std::vector<Case> cases = {
        {"a\"b", 2, "a"},                             // the quotation mark costs 2
        {"a\"b", 3, "a\""},                           //
        {"\xF0\x9F\x98\x80", 4, "\xF0\x9F\x98\x80"},  // four UTF-8 bytes fit 4
        {"\xF0\x9F\x98\x80", 3, ""},                  // but not 3
        {"e\xCC\x81x", 2, ""},           // e + combining acute (3 bytes) is one character
        {"e\xCC\x81x", 3, "e\xCC\x81"},  //
        {std::string("\x01", 1) + "a", 6, std::string("\x01", 1)},  // a control escapes to 6
        {"", 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
        EXPECT_EQ(AgentRequestHub::boundedField(c.text, c.limit), c.kept);
    }
}

TEST(AgentRequestHub, OriginAndSourceDescribeWhoAskedAndWhere) {
    ombrix::agent_ipc::LocalPeer peer;
    peer.uid = 1000;
    peer.pid = 4242;
    // A local caller is identified by process and user id. These go into the stored fields as well
    // as into the sentence a person reads.
    const AgentRequests::Origin local{peer};
    EXPECT_EQ(local.actor(), "local process 4242");
    EXPECT_EQ(local.fields(), (Value{{"peer_uid", 1000}, {"peer_pid", 4242}}));
    EXPECT_TRUE(
        local.explanation().starts_with("Connection opened by OS process 4242, user 1000."));
    const AgentRequests::Origin siri = AgentRequests::Origin::siri();
    // A person meets the desktop actions under the desktop's own name; the stored source keeps
    // its wire value.
    EXPECT_EQ(siri.actor(), "desktop actions");
    EXPECT_EQ(siri.fields(), (Value{{"request_source", "siri_shortcuts"}}));
    EXPECT_EQ(siri.explanation(),
              "Requested through desktop actions. Review the exact command and target; speech "
              "recognition may differ from what you intended. The directory is reported by the "
              "shell and is not verified. This command uses your shell's permissions. Reclaim "
              "returns input without stopping it.");

    using Kind = AgentRequests::Source::Kind;
    // The sentence compares the source pane with the pane where the command will run. Asked about
    // 7 it says "here"; asked about 9 it names both terminals, so the reader sees that they
    // differ.
    const AgentRequests::Source here{Kind::Pane, 7};
    EXPECT_EQ(here.describe(7),
              "Requested by a program started in this pane. The command runs "
              "here, in Terminal 7.");
    EXPECT_EQ(here.describe(9),
              "Requested by a program started in another pane, Terminal 7. The "
              "command runs in Terminal 9, not in the requesting pane.");
    EXPECT_EQ(here.fields(), (Value{{"source_pane_session_id", 7}}));
    // For a caller outside the panes the id is a mere placeholder: neither the sentence nor the
    // stored fields mention it.
    const AgentRequests::Source outside{Kind::OutsidePanes, 0};
    EXPECT_EQ(outside.describe(9), "Requested by a program outside every Ombrix pane.");
    EXPECT_EQ(outside.fields(), (Value{{"source", "outside_panes"}}));
    // An unknown source gives no sentence and an empty object, so nothing is claimed about where
    // the request came from.
    EXPECT_EQ(AgentRequests::Source{}.describe(9), std::nullopt);
    EXPECT_EQ(AgentRequests::Source{}.fields(), Value::object());
}

// An id has 1 to 64 bytes: 64 pass, 65 and 0 do not. Dots, underscores, colons and hyphens are
// allowed next to letters and digits, while spaces and non-ASCII letters are refused.
TEST(AgentRequestHub, RequestIDsAreShortAndPlain) {
    EXPECT_TRUE(AgentRequestHub::isValidRequestID("a.b_c:d-9"));
    EXPECT_TRUE(AgentRequestHub::isValidRequestID(std::string(64, 'x')));
    EXPECT_FALSE(AgentRequestHub::isValidRequestID(""));
    EXPECT_FALSE(AgentRequestHub::isValidRequestID(std::string(65, 'x')));
    EXPECT_FALSE(AgentRequestHub::isValidRequestID("a b"));
    EXPECT_FALSE(AgentRequestHub::isValidRequestID("caf\xC3\xA9"));
}

class AgentRequestHubTest : public ::testing::Test, public HubFixture {};

TEST_F(AgentRequestHubTest, EachHubIsANewLaunch) {
    const std::string& instance = hub().instance();
    ASSERT_TRUE(ombrix::UUID::parse(instance));
    // Parsing and printing must give back the same text, which proves that the instance is already
    // in canonical UUID form.
    EXPECT_EQ(ombrix::UUID::parse(instance)->uuidString(), instance);
    HubFixture other;
    EXPECT_NE(other.hub().instance(), instance);
}

TEST_F(AgentRequestHubTest, EnablingTwiceFailsAndKeepsServingStopIsFinal) {
    hub().setEnabled(true);
    EXPECT_TRUE(hub().enabled());
    try {
        // A second start throws but must leave the running server alone, so the flag and the
        // server are both checked again after the catch.
        hub().setEnabled(true);
        ADD_FAILURE() << "a second start succeeded";
    } catch (const app::OmbrixError& error) {
        EXPECT_STREQ(error.what(), "Local request server is already running.");
    }
    EXPECT_TRUE(hub().enabled());
    EXPECT_TRUE(hub().server().isRunning());

    hub().setEnabled(false);
    EXPECT_FALSE(hub().server().isRunning());
    // Enabling works again after a plain disable. The failure further down is therefore caused by
    // stop(), not by the earlier switch-off.
    hub().setEnabled(true);
    hub().stop();
    EXPECT_FALSE(hub().enabled());
    try {
        hub().setEnabled(true);
        ADD_FAILURE() << "enabled after stop";
    } catch (const app::OmbrixError& error) {
        EXPECT_STREQ(error.what(), "Request service has stopped.");
    }
    EXPECT_FALSE(hub().enabled());
    EXPECT_FALSE(hub().server().isRunning());
}

TEST_F(AgentRequestHubTest, AFrameForAHubThatIsGoneIsAnsweredHostStopped) {
    std::weak_ptr<AgentRequestHub*> gone;
    {
        auto life = std::make_shared<AgentRequestHub*>(nullptr);
        // The only owner goes away at the end of this block, so the handler gets a reference that
        // can no longer be locked.
        gone = life;
    }
    const auto handler = AgentRequestHub::requestHandler(gone);
    std::string reply;
    std::thread caller([&] { reply = handler(R"({"version":1,"op":"list"})", {}); });
    runUntil([&] { return !reply.empty(); });
    caller.join();
    EXPECT_EQ(reply, R"({"version":1,"ok":false,"error":"Host stopped"})");
    EXPECT_EQ(reply.size(), 47u);
}

// failure() keeps the first message, since later ones are often only its consequences, while the
// callback is told about both.
TEST_F(AgentRequestHubTest, FailureLatchKeepsTheFirstSentenceAndTellsEachTime) {
    std::vector<std::string> told;
    hub().onFailure = [&](const std::string& message) { told.push_back(message); };
    hub().fail("first");
    hub().fail("second");
    EXPECT_EQ(hub().failure(), "first");
    EXPECT_EQ(told, (std::vector<std::string>{"first", "second"}));
}

}  // namespace

namespace {

TEST_F(AgentRequestHubTest, TheCallersTerminalNamesAPaneOnlyWhenExactlyOneShellReportsIt) {
    app::TerminalView& first = addPane().view();
    app::TerminalView& second = addPane().view();
    // Builds one observation of a pane: the terminal device its shell reports and whether that
    // shell has exited.
    auto shell = [](std::uint64_t tty, bool exited = false) {
        app::ShellState state;
        state.tty_device = tty;
        state.exited = exited;
        return std::optional<app::ShellState>(state);
    };
    using Observed = std::vector<std::pair<app::TerminalView*, std::optional<app::ShellState>>>;
    // Only the second shell reports device 6, so the match is unique and that pane is returned.
    // With no match, or more than one, the result is null.
    EXPECT_EQ(AgentRequestHub::soleMatch(Observed{{&first, shell(5)}, {&second, shell(6)}}, 6),
              &second);
    // Two panes whose shells report the caller's terminal: the caller is outside every pane.
    EXPECT_EQ(AgentRequestHub::soleMatch(Observed{{&first, shell(6)}, {&second, shell(6)}}, 6),
              nullptr);
    // An exited shell or a pane without an observation claims nothing.
    EXPECT_EQ(
        AgentRequestHub::soleMatch(Observed{{&first, shell(6, true)}, {&second, shell(6)}}, 6),
        &second);
    EXPECT_EQ(AgentRequestHub::soleMatch(Observed{{&first, std::nullopt}}, 6), nullptr);
}

}  // namespace
