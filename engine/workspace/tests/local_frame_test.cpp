// The approval channel's request frames: exactly the members each variant has, version 2.
#include <string>

#include <gtest/gtest.h>

#include "engine/workspace/local_frame.h"

namespace {

using namespace ombrix::workspace::local;

// Checks refusals and the chosen variant through a table, then the decoded values of one create
// frame. The expected numbers are positions in `Start`: create 0, attach 1, bind 2, so reordering
// the variant means changing the table.
TEST(WorkspaceLocalFrame, StartFrames) {
    struct Case {
        std::string frame;
        int start;  ///< the Start index, or -1 when refused
    };
    // The first two cases show that member order is free and that `cwd` may be left out, while a
    // create without `scrollback` or `folder_history` is refused although the struct has defaults
    // for them. Further down, a repeated "version", text after the closing brace and an array in
    // place of the object are refused too.
    const Case cases[] = {
        {R"({"version":2,"local":{"op":"create","name":"w","shell":"/bin/zsh","scrollback":5000,"folder_history":true}})",
         0},
        {R"({"local":{"folder_history":false,"scrollback":1,"cwd":"/tmp","shell":"/bin/bash","name":"w","op":"create"},"version":2})",
         0},
        {R"({"version":2,"local":{"op":"create","name":"w","shell":"/bin/zsh","folder_history":true}})",
         -1},
        {R"({"version":2,"local":{"op":"create","name":"w","shell":"/bin/zsh","scrollback":5000}})",
         -1},
        {R"({"version":2,"local":{"op":"attach","name":"w","instance":"i"}})", 1},
        {R"({"version":2,"local":{"op":"attach","name":"w"}})", -1},
        {R"({"version":2,"local":{"op":"attach","name":"w","instance":"i","x":1}})", -1},
        {R"({"version":2,"local":{"op":"bind","name":"w","instance":"i","attachment":"a","secret":"s"}})",
         2},
        {R"({"version":2,"local":{"op":"bind","name":"w","instance":"i","attachment":"a","secret":7}})",
         -1},
        {R"({"version":2,"local":{"op":"check"}})", -1},
        {R"({"version":2})", -1},
        {R"({"version":1,"local":{"op":"attach","name":"w","instance":"i"}})", -1},
        {R"({"version":2,"local":{"op":"attach","name":"w","instance":"i"},"extra":1})", -1},
        {R"({"version":2,"version":2,"local":{"op":"attach","name":"w","instance":"i"}})", -1},
        {R"({"version":2,"local":{"op":"attach","name":"w","instance":"i"}} x)", -1},
        {R"([2,{"op":"attach","name":"w","instance":"i"}])", -1},
        {R"({"version":2,"local":{"op":"attach","name":"w","instance":"i"},"pad":")" +
             std::string(32768, ' ') + R"("})",
         -1},
    };
    for (const Case& c : cases) {
        // Cuts the trace to 120 characters, since the padded frame is over 32768 bytes long.
        SCOPED_TRACE(c.frame.substr(0, 120));
        auto start = decode_start(c.frame);
        if (c.start < 0) {
            EXPECT_FALSE(start);
        } else {
            // Must be fatal: the next line dereferences the result. A failure here therefore ends
            // the whole test, not just this case.
            ASSERT_TRUE(start) << start.error();
            EXPECT_EQ(static_cast<int>(start->index()), c.start);
        }
    }
    // Gives `cwd` as an explicit null, which has to decode like an absent one. The 7 and the true
    // differ from the defaults of 0 and false, so they can only have come from the frame.
    auto create = decode_start(
        R"({"version":2,"local":{"op":"create","name":"w","shell":"/bin/zsh","cwd":null,"scrollback":7,"folder_history":true}})");
    ASSERT_TRUE(create);
    const auto& c = std::get<start::Create>(*create);
    EXPECT_EQ(c.shell, "/bin/zsh");
    EXPECT_FALSE(c.cwd);
    EXPECT_EQ(c.scrollback, 7u);
    EXPECT_TRUE(c.folder_history);
}

// Does the same for later frames, with positions in `Operation` running from review at 0 to
// receipt at 5.
TEST(WorkspaceLocalFrame, OperationFrames) {
    struct Case {
        const char* frame;
        int operation;  ///< the Operation index, or -1 when refused
    };
    // The number cases sit at the edges of the field types. `pid` is a signed 32-bit value, so -1
    // is accepted and 2147483648, one above the maximum, is refused; `deadline_ns` is unsigned, so
    // -1 is refused. "Allow" fails because decision words are case-sensitive, and a bind frame
    // fails because it belongs to `Start`.
    const Case cases[] = {
        {R"({"version":2,"local":{"op":"review","request_id":"r-1","pid":42,"command":"ls","deadline_ns":1}})",
         0},
        {R"({"version":2,"local":{"op":"review","request_id":"r-1","pid":-1,"command":"ls","deadline_ns":1}})",
         0},
        {R"({"version":2,"local":{"op":"review","request_id":"r-1","pid":2147483648,"command":"ls","deadline_ns":1}})",
         -1},
        {R"({"version":2,"local":{"op":"review","request_id":"r-1","pid":1,"command":"ls","deadline_ns":-1}})",
         -1},
        {R"({"version":2,"local":{"op":"decide","request_id":"r","ticket":"t","decision":"allow"}})",
         1},
        {R"({"version":2,"local":{"op":"decide","request_id":"r","ticket":"t","decision":"Allow"}})",
         -1},
        {R"({"version":2,"local":{"op":"reclaim"}})", 2},
        {R"({"version":2,"local":{"op":"check"}})", 3},
        {R"({"version":2,"local":{"op":"check","x":1}})", -1},
        {R"({"version":2,"local":{"op":"audit","after":0}})", 4},
        {R"({"version":2,"local":{"op":"audit"}})", -1},
        {R"({"version":2,"local":{"op":"receipt","request_id":"r"}})", 5},
        {R"({"version":3,"local":{"op":"check"}})", -1},
        {R"({"version":2,"local":{"op":"bind","name":"w","instance":"i","attachment":"a","secret":"s"}})",
         -1},
        {R"({"version":2,"local":{}})", -1},
        {R"({"version":2,"local":"check"})", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        auto operation = decode_operation(c.frame);
        if (c.operation < 0) {
            EXPECT_FALSE(operation);
        } else {
            ASSERT_TRUE(operation) << operation.error();
            EXPECT_EQ(static_cast<int>(operation->index()), c.operation);
        }
    }
    // A default `Decide` holds `Cancel`, so reading `Deny` shows that the word was really decoded.
    auto decide = decode_operation(
        R"({"version":2,"local":{"op":"decide","request_id":"r","ticket":"t","decision":"deny"}})");
    ASSERT_TRUE(decide);
    EXPECT_EQ(std::get<operation::Decide>(*decide).decision, Decision::Deny);
}

}  // namespace
