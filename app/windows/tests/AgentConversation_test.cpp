/*
 * Exercises AgentConversation in both directions: as the source of a shell command that resumes an
 * agent session, and as a value stored in JSON. The command side answers std::nullopt for input it
 * refuses, while the decoding side throws DecodingError. Both work on plain values, so no
 * application or window is needed.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/windows/AgentConversation.h"

namespace {

using ombrix::DecodingError;
using ombrix::app::AgentConversation;
namespace app_json = ombrix::app_json;

TEST(AgentConversation, ResumeCommandNeedsAKnownAgentAndAnIdThatIsNoOption) {
    struct Case {
        std::string agent;
        std::string id;
        std::optional<std::string> command;
    };
    // Dots, dashes and underscores are accepted inside an id but not as its first character, so
    // "7f.x_Y" passes while "-rf", which a shell tool would read as an option, does not. The
    // length limit lies at 128: 128 letters give a command, 129 give none.
    const Case cases[] = {
        {"codex", "abc-123", "codex resume abc-123"},
        {"claude-code", "7f.x_Y", "claude --resume 7f.x_Y"},
        {"agy", "A", "agy --conversation A"},
        {"kimi", std::string(128, 'k'), "kimi --session " + std::string(128, 'k')},
        {"kimi", std::string(129, 'k'), std::nullopt},
        {"codex", "-rf", std::nullopt},
        {"codex", "_x", std::nullopt},
        {"codex", ".x", std::nullopt},
        {"codex", "", std::nullopt},
        {"codex", "a b", std::nullopt},
        {"codex", "a;rm", std::nullopt},
        {"codex", "\xc3\xa9t\xc3\xa9", std::nullopt},
        {"Codex", "abc", std::nullopt},
        {"aider", "abc", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent + " " + c.id);
        EXPECT_EQ((AgentConversation{c.agent, c.id, 1}.resumeCommand()), c.command);
    }
    // The general id check accepts a leading dash that resumeCommand() refuses, so it can't stand
    // in for the stricter rule.
    EXPECT_TRUE(AgentConversation::isValidAgentSessionID("-leading-dash-is-a-valid-id"));
}

TEST(AgentConversation, JSONRoundTripsAndRefusesMissingOrMistypedKeys) {
    const AgentConversation conversation{"grok", "s-1", 1766102400.25};
    const app_json::Value json = conversation.json();
    EXPECT_EQ(json.dump(), R"({"agent":"grok","sessionID":"s-1","reported":1766102400.25})");
    EXPECT_EQ(AgentConversation::decode(app_json::parse(json.dump())), conversation);
    // Key order is free, unknown keys are ignored and an integer is accepted for the time.
    EXPECT_EQ(AgentConversation::decode(
                  app_json::parse(R"({"reported":3,"sessionID":"s","agent":"muse","extra":[1]})")),
              (AgentConversation{"muse", "s", 3}));
    for (const char* text :
         {R"({"agent":"grok","sessionID":"s"})", R"({"agent":"grok","reported":1})",
          R"({"sessionID":"s","reported":1})", R"({"agent":1,"sessionID":"s","reported":1})",
          R"({"agent":"grok","sessionID":"s","reported":"1"})",
          R"({"agent":"grok","sessionID":"s","reported":null})", "[]", "null"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW((void)AgentConversation::decode(app_json::parse(text)), DecodingError);
    }
}

}  // namespace
