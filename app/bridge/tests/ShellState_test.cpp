// Shell summaries and shell states decode by JSON type, treat every state member as optional and
// fail as a whole when a nested record fails.
#include "app/bridge/ShellState.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "app/bridge/AgentDispatch.h"
#include "app/bridge/ControlSummary.h"

namespace ombrix::app {
namespace {

// A decoding failure passes through to the caller, which the failure test relies on.
ShellState decode(const std::string& json) {
    return ShellState::decode(app_json::parse(json));
}

TEST(ShellState, EngineReplyDecodesEveryMember) {
    // The unknown members "later" and "other" must be ignored.
    const ShellState state = decode(
        R"({"control":{"owner":"human","agent":false,"audit_seq":3},"exited":false,)"
        R"("program_status":{"source":"osc7501","untrusted":true,"records":[]},)"
        R"("shell":{"cwd":null,"ready":false,"last_command_id":18446744073709551615,)"
        R"("rejected":0,"untrusted":true,"later":1},"title":"t","tty_device":0,"other":[]})");
    ASSERT_TRUE(state.shell);
    // A null directory reads the same as a missing one.
    EXPECT_EQ(state.shell->cwd, std::nullopt);
    EXPECT_FALSE(state.shell->ready);
    // The largest 64-bit value; reading it through a double would round it, since a double is
    // exact only up to 2^53.
    EXPECT_EQ(state.shell->last_command_id, std::numeric_limits<std::uint64_t>::max());
    ASSERT_TRUE(state.control);
    EXPECT_EQ(state.control->owner, "human");
    EXPECT_EQ(state.control->prompt_edited, std::nullopt);
    EXPECT_EQ(state.exited, false);
    EXPECT_EQ(state.title, "t");
    // Zero is a value of its own here, distinct from a missing device.
    EXPECT_EQ(state.tty_device, 0u);
    ASSERT_TRUE(state.program_status);
    EXPECT_TRUE(state.program_status->records.empty());

    const ShellState empty = decode(R"({"tty_device":null,"shell":null})");
    // Null members and missing ones both end up empty, and encoding then leaves them out instead
    // of writing null.
    EXPECT_FALSE(empty.shell || empty.control || empty.title || empty.exited ||
                 empty.program_status || empty.tty_device);
    EXPECT_EQ(app_json::write(empty.encode()), "{}");
}

TEST(ShellState, FailuresOfAnyMemberFailTheWhole) {
    // The valid members shared by two cases. Each adds its own last_command_id, so that member
    // alone can cause the failure.
    const std::string summary = R"("cwd":"/tmp","ready":true,"rejected":0,"untrusted":true)";
    // In order: a missing ready flag, a negative and a fractional command id, a ready flag given
    // as text, control without audit_seq, a number where a boolean belongs, a status record
    // without an id, and a negative device.
    for (const std::string& json : {
             // The literals are wrapped in std::string because a braced list in a range-for needs
             // one element type, and the concatenated entries already are strings.
             std::string(
                 R"({"shell":{"cwd":"/","last_command_id":1,"rejected":0,"untrusted":true}})"),
             R"({"shell":{)" + summary + R"(,"last_command_id":-1}})",
             R"({"shell":{)" + summary + R"(,"last_command_id":1.5}})",
             std::string(
                 R"({"shell":{"ready":"yes","last_command_id":1,"rejected":0,"untrusted":true}})"),
             std::string(R"({"control":{"owner":"a","agent":true}})"),
             std::string(R"({"control":{"owner":"a","agent":1,"audit_seq":1}})"),
             std::string(R"({"program_status":{"source":"s","untrusted":true,"records":[{}]}})"),
             std::string(R"({"tty_device":-2})"),
         }) {
        SCOPED_TRACE(json);
        EXPECT_THROW((void)decode(json), DecodingError);
    }
}

TEST(ShellState, RecordsEncodeBackToTheirKeys) {
    // Written in the encoder's member order, since the result is compared as text. An empty title
    // and a relative directory must survive unchanged.
    const std::string json =
        R"({"shell":{"cwd":"rel","ready":true,"last_command_id":4,"rejected":1,"untrusted":true},)"
        R"("control":{"owner":"helper","agent":true,"audit_seq":9,"prompt_edited":false},)"
        R"("title":"","exited":true,"tty_device":34816})";
    EXPECT_EQ(app_json::write(decode(json).encode()), json);

    const auto dispatch = AgentDispatch::decode(
        app_json::parse(R"({"accepted":true,"after_command_id":12,"completion_untrusted":true})"));
    EXPECT_EQ(dispatch, (AgentDispatch{true, 12, true}));
    // One member is not enough: unlike those of a shell state, the members of a dispatch are not
    // all optional.
    EXPECT_THROW((void)AgentDispatch::decode(app_json::parse(R"({"accepted":true})")),
                 DecodingError);
}

TEST(ShellState, AgentErrorsCarryTheirSentences) {
    EXPECT_STREQ(ShellNotReady().what(),
                 "The target needs an empty, idle integrated shell prompt (bash or zsh).");
    // The error takes the cause as an exception pointer, appends its message to the fixed sentence
    // and keeps the pointer, so a caller can rethrow the cause with its own type.
    const DispatchUnknown unknown(std::make_exception_ptr(Error("unknown or closed session")));
    EXPECT_STREQ(unknown.what(),
                 "Dispatch outcome is unknown; inspect the terminal and reclaim control. Do not "
                 "retry automatically. unknown or closed session");
    EXPECT_THROW(std::rethrow_exception(unknown.cause()), Error);
}

}  // namespace
}  // namespace ombrix::app
