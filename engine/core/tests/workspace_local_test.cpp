/*
 * Checks the rule for request ids, the form of random ids, and how a connected Unix socket
 * identifies its peer and notices that it has gone.
 */
#include "engine/core/workspace_local.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace ombrix::workspace::local;

// Lengths 1 and 64 are the accepted ends, 0 and 65 the nearest refused ones; a non-ASCII letter is
// refused too.
TEST(WorkspaceLocalIds, RequestIdRule) {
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
    EXPECT_EQ(a->size(), 64u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*a, *b);
}

// Both ends belong to this process, so their tokens must be equal.
TEST(WorkspaceLocalPeer, BothEndsOfOnePairNameThisProcessAndLivenessSeesTheClose) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    auto own = audit_token(pair[0]);
    ASSERT_TRUE(own) << own.error();
    EXPECT_EQ(audit_token(pair[1]), own);

    EXPECT_TRUE(live(pair[0]));
    ::close(pair[1]);
    // Liveness concerns the other end: pair[0] is still open here, but its peer is closed.
    EXPECT_FALSE(live(pair[0]));
    ::close(pair[0]);
}

}  // namespace
