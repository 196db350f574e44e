/*
 * Plays short sequences of agent activities into an `AgentAttention` and compares the kind, the
 * unread flag and the conversation it ends with. One table drives the first test; each row starts
 * from its own mark, so rows do not affect each other. The second test converts the attention
 * kinds and the activity states to text and back, and checks that near misses are refused.
 */
#include "app/view/AgentAttention.h"

#include <vector>

#include <gtest/gtest.h>

#include "app/view/AgentActivityReport.h"

namespace ombrix::app {
namespace {

using Kind = AgentAttention::Kind;
using Conversation = AgentAttention::Conversation;

// These name the visibility argument of `report`, so that a table row reads as a pane behind
// others or in front.
constexpr bool hidden = false;
constexpr bool shown = true;

// One call of `report`. A step without a conversation leaves the one the mark already has, as the
// last row of the table shows.
struct Step {
    const char* activity;
    bool visible;
    std::optional<Conversation> conversation = std::nullopt;
};

// A starting mark, the steps applied to it and the state expected after the last one. The
// defaulted `conversation` expects that the mark names none.
struct Case {
    const char* name;
    AgentAttention start;
    std::vector<Step> steps;
    std::optional<Kind> kind;
    bool unread;
    std::optional<Conversation> conversation = std::nullopt;
};

// The conversation the session rows begin with. The reset rows change either the id or the agent
// alone, which shows that both parts identify a conversation.
const Conversation first{"codex", "s1"};

// Unread depends on visibility only when something changes. A new `waiting` on a hidden pane marks
// it unread, and the same report in front leaves it so, because a repeat does not touch the flag.
// A remembered failure differs: a hidden `idle` marks it unread again, while `idle` in front
// leaves it as it was.
TEST(AgentAttention, ReportFollowsTheUpdateRule) {
    const std::vector<Case> cases{
        {"waiting on a hidden pane, again once in front",
         {},
         {{"waiting", hidden}, {"waiting", shown}},
         Kind::Waiting,
         true},
        {"done in front, then idle keeps completed",
         {},
         {{"done", shown}, {"idle", shown}},
         Kind::Completed,
         false},
        {"error hidden, then idle hidden",
         {},
         {{"error", hidden}, {"idle", hidden}},
         Kind::Failed,
         true},
        {"failed read, idle hidden marks it unread again",
         {std::nullopt, Kind::Failed, false},
         {{"idle", hidden}},
         Kind::Failed,
         true},
        {"failed read, idle in front changes nothing",
         {std::nullopt, Kind::Failed, false},
         {{"idle", shown}},
         Kind::Failed,
         false},
        {"failed, working hidden clears the kind and stays unread",
         {},
         {{"error", hidden}, {"working", hidden}},
         std::nullopt,
         true},
        {"failed, working in front clears both",
         {},
         {{"error", hidden}, {"working", shown}},
         std::nullopt,
         false},
        {"working without a kind changes nothing",
         {std::nullopt, std::nullopt, true},
         {{"working", shown}},
         std::nullopt,
         true},
        {"idle on a hidden waiting pane clears the kind and leaves it unread",
         {},
         {{"waiting", shown}, {"idle", hidden}},
         std::nullopt,
         true},
        {"idle on a waiting pane in front clears both",
         {},
         {{"waiting", hidden}, {"idle", shown}},
         std::nullopt,
         false},
        {"idle leaves approval alone",
         {std::nullopt, Kind::Approval, false},
         {{"idle", hidden}},
         Kind::Approval,
         false},
        {"idle leaves completed alone",
         {std::nullopt, Kind::Completed, false},
         {{"idle", hidden}},
         Kind::Completed,
         false},
        {"a repeated completed keeps unread as it was",
         {std::nullopt, Kind::Completed, false},
         {{"done", hidden}},
         Kind::Completed,
         false},
        {"a repeat never clears unread",
         {},
         {{"error", hidden}, {"error", shown}},
         Kind::Failed,
         true},
        {"an unknown activity changes nothing",
         {std::nullopt, Kind::Waiting, false},
         {{"Waiting", hidden}, {"thinking", hidden}},
         Kind::Waiting,
         false},
        {"another session of the same agent resets, then applies",
         {},
         {{"error", hidden, first}, {"working", shown, Conversation{"codex", "s2"}}},
         std::nullopt,
         false,
         Conversation{"codex", "s2"}},
        {"another agent with the same id resets, then applies",
         {},
         {{"waiting", hidden, first}, {"done", shown, Conversation{"grok", "s1"}}},
         Kind::Completed,
         false,
         Conversation{"grok", "s1"}},
        {"the same conversation does not reset",
         {},
         {{"waiting", hidden, first}, {"waiting", shown, first}},
         Kind::Waiting,
         true,
         first},
        {"no conversation keeps the mark's own",
         {},
         {{"error", hidden, first}, {"idle", hidden}},
         Kind::Failed,
         true,
         first},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The mark is a copy, since the cases are const and `report` changes it in place. Only the
        // final state is compared, so a transition needs a row of its own to be checked.
        AgentAttention mark = c.start;
        for (const Step& step : c.steps)
            mark.report(step.activity, step.visible, step.conversation);
        EXPECT_EQ(mark.kind, c.kind);
        EXPECT_EQ(mark.unread, c.unread);
        EXPECT_EQ(mark.conversation, c.conversation);
    }
}

// The text of a kind is a phrase for people and not the activity word of a report, so "waiting" is
// no kind although "Waiting for you" is. The activity states cover working, waiting and error;
// "done" and "idle" have no state, and matching is case-sensitive.
TEST(AgentAttention, TextFormsConvertBothWaysAndRejectOthers) {
    for (Kind kind : {Kind::Approval, Kind::Waiting, Kind::Failed, Kind::Completed}) {
        EXPECT_EQ(attentionKind(text(kind)), kind);
    }
    EXPECT_EQ(text(Kind::Waiting), "Waiting for you");
    EXPECT_EQ(attentionKind("waiting"), std::nullopt);

    using State = AgentActivityReport::State;
    for (State state : {State::Working, State::Waiting, State::Error}) {
        EXPECT_EQ(activityState(text(state)), state);
    }
    EXPECT_EQ(text(State::Error), "error");
    EXPECT_EQ(activityState("done"), std::nullopt);
    EXPECT_EQ(activityState("idle"), std::nullopt);
    EXPECT_EQ(activityState("Working"), std::nullopt);
}

}  // namespace
}  // namespace ombrix::app
