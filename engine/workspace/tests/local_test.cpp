/*
 * Checks the rule for request ids, the random id generator, the test of who wrote a frame, and the
 * probe that tells whether a peer is still connected. The sender cases are built from real process
 * credentials, including those of a child that has already been reaped, because the outcome
 * depends on live processes and not just on numbers. The tests share no state and can run in any
 * order.
 */
#include "engine/workspace/local.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace ombrix;
using namespace ombrix::workspace;
using namespace ombrix::workspace::local;

TEST(WorkspaceLocalIds, RequestIdRule) {
    // The 64 and 65 character ids pin the upper bound, and the empty id pins the lower one.
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {std::string(64, 'z'), true},
        {"A-b.c:d_9", true},
        {"", false},
        {std::string(65, 'z'), false},
        {"a b", false},
        {"a/b", false},
        {"é", false},
    };
    for (const auto& [id, valid] : cases) EXPECT_EQ(valid_id(id), valid) << id;
}

TEST(WorkspaceLocalIds, RandomIdsAreIndependentLowercaseHex) {
    auto a = random_id();
    auto b = random_id();
    ASSERT_TRUE(a && b);
    // 64 hex digits hold 256 bits, so two equal ids would point to a broken generator and not to
    // chance.
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

TEST(WorkspaceLocalPeer, OnlyOneStampedWriterThatIsTheAppIsASender) {
    // A process that has ended: its pid may already be another's.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    // The child has left by now, so this runs in the parent alone. The wait that follows reaps the
    // child, so its pid does not even name a zombie.
    ASSERT_GT(gone, 0);
    ::waitpid(gone, nullptr, 0);

    const process::PeerCredentials self{::getpid(), ::geteuid(), ::getegid()};
    const std::string unavailable = "Workspace client credentials are unavailable.";
    const std::string not_app = "Local workspace approval requires the installed Ombrix app.";
    struct Case {
        const char* label;
        Senders senders;
        std::string refusal;
    };
    const Case cases[] = {
        {"no read", {}, unavailable},
        {"an unstamped read", {{self}, true}, unavailable},
        {"two writers", {{self, {::getppid(), ::geteuid(), ::getegid()}}, false}, not_app},
        {"a writer that has ended", {{{gone, ::geteuid(), ::getegid()}}, false}, unavailable},
        // This test program, not the `ombrix` beside it.
        {"one writer", {{self}, false}, not_app},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        auto sender = Sender::of(c.senders);
        ASSERT_FALSE(sender);
        EXPECT_EQ(sender.error(), c.refusal);
    }
}

TEST(WorkspaceLocalPeer, LivenessSeesTheClose) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    EXPECT_TRUE(live(pair[0]));
    ::close(pair[1]);
    // Nothing was ever sent, so the close alone has to be noticed.
    EXPECT_FALSE(live(pair[0]));
    ::close(pair[0]);
}

}  // namespace
