/*
 * Drives Control through its lease, grant and audit rules and checks both its replies and its
 * public state. An actor acquires a lease, the lease holder gets one command authorised, and
 * consuming that grant takes the same lease, grant id, command and directory. The fixture replaces
 * both clocks with a shared FakeTime, so expiry and audit times move when a test changes them. The
 * acquire and authorize helpers unwrap replies expected to succeed; refusals are checked by
 * calling control directly and comparing the error text.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "engine/agent-core/control.h"
#include "engine/common/json.h"

namespace ombrix::control {
namespace {

using namespace std::chrono_literals;

/// Time the tests move by hand: uptime for grants, the wall clock for audit records.
struct FakeTime {
    clock::Uptime::time_point uptime{std::chrono::hours(5)};
    // Milliseconds; the audit documents print this number unchanged as time_ms.
    std::uint64_t wall = 1'700'000'000'000;
};

struct ControlTest : ::testing::Test {
    // Declared before control because members are initialised in declaration order and the clock
    // lambdas copy this pointer while control is being built.
    std::shared_ptr<FakeTime> time = std::make_shared<FakeTime>();
    // The lambdas hold their own shared_ptr copies and read through them at call time, so a change
    // made through time shows at the next clock call.
    Control control{Clocks{
        .uptime = [t = time] { return t->uptime; },
        .wall_ms = [t = time] { return t->wall; },
    }};

    std::string dump(const json::Value& value) { return json::write(value); }

    // Returns the lease id from the reply. The error text is streamed in the macro's failure
    // branch, so error() is not called on a successful reply.
    std::uint64_t acquire(std::string_view actor = "agent") {
        auto reply = control.acquire(actor);
        EXPECT_TRUE(reply) << reply.error();
        return *reply->find("lease")->if_unsigned();
    }

    // The default directory is /tmp, so a later consume has to pass "/tmp" to match a grant made
    // without a third argument.
    std::uint64_t authorize(std::uint64_t lease, std::string_view command,
                            std::optional<std::string> cwd = "/tmp") {
        auto reply = control.authorize(lease, command, std::move(cwd));
        EXPECT_TRUE(reply) << reply.error();
        EXPECT_EQ(*reply->find("expires_in_ms")->if_unsigned(), 30000u);
        return *reply->find("authorization")->if_unsigned();
    }

    std::vector<std::string> events() {
        std::vector<std::string> out;
        for (const Audit& a : control.audit_ring) out.push_back(a.event);
        return out;
    }
};

TEST_F(ControlTest, AcquireAuthoriseConsumeRelease) {
    const std::uint64_t lease = acquire("codex");
    // A fresh Control numbers its first lease 1, and the grant below takes 2.
    EXPECT_EQ(lease, 1u);
    EXPECT_EQ(dump(control.summary()),
              R"({"agent":true,"audit_seq":1,"owner":"codex","prompt_edited":false})");

    const std::uint64_t grant = authorize(lease, "ls -la");
    EXPECT_EQ(grant, 2u);
    ASSERT_TRUE(control.consume(lease, grant, "ls -la", "/tmp"));
    // Consuming moves the command from granted to dispatched: the flag is set and the grant is
    // gone, so it cannot be spent twice.
    EXPECT_TRUE(control.awaiting_completion);
    EXPECT_FALSE(control.grant.has_value());

    EXPECT_EQ(dump(*control.release(lease)), "{}");
    EXPECT_FALSE(control.controller.has_value());
    // Leases and grants draw from one counter, so the next lease skips the grant's id.
    EXPECT_EQ(acquire(), 3u);

    EXPECT_EQ(events(), (std::vector<std::string>{"acquired", "authorized", "dispatched",
                                                  "released", "acquired"}));
    // The command is filled in for authorized and dispatched and null for the lease events. The
    // times are equal because the test never moves the clock.
    EXPECT_EQ(
        dump(control.audit(std::nullopt)),
        R"({"events":[)"
        R"({"actor":"codex","command":null,"event":"acquired","seq":1,"time_ms":1700000000000},)"
        R"({"actor":"codex","command":"ls -la","event":"authorized","seq":2,"time_ms":1700000000000},)"
        R"({"actor":"codex","command":"ls -la","event":"dispatched","seq":3,"time_ms":1700000000000},)"
        R"({"actor":"codex","command":null,"event":"released","seq":4,"time_ms":1700000000000},)"
        R"({"actor":"agent","command":null,"event":"acquired","seq":5,"time_ms":1700000000000}],)"
        R"("last_seq":5,"oldest_seq":1})");
}

TEST_F(ControlTest, ActorRules) {
    const std::string longest(64, 'a');
    // In order: empty, one byte over the limit, a tab, U+0085 as a two-byte UTF-8 control, and a
    // lone byte that is not valid UTF-8.
    for (const std::string& bad : {std::string(), std::string(65, 'a'), std::string("a\tb"),
                                   std::string("a\xc2\x85"), std::string("\xff")}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(control.acquire(bad).error(), "actor must be 1..64 bytes without controls");
    }
    // Succeeds because the refused names above left no controller behind; 64 bytes is the
    // inclusive limit.
    EXPECT_TRUE(control.acquire(longest));
    EXPECT_EQ(control.acquire("other").error(), "terminal already has an agent controller");
    // Refused acquisitions leave no audit event, unlike refused commands.
    EXPECT_EQ(events(), std::vector<std::string>{"acquired"});
}

TEST_F(ControlTest, GrantExpiresAfterThirtySecondsOfUptime) {
    const std::uint64_t lease = acquire();
    std::uint64_t grant = authorize(lease, "make");
    // One millisecond short of the 30 s lifetime, so the grant still holds. The second half of the
    // test waits exactly 30 s and is refused, so the end point is exclusive.
    time->uptime += 29'999ms;
    // The wall clock does not govern the grant.
    time->wall += 3'600'000;
    ASSERT_TRUE(control.consume(lease, grant, "make", "/tmp"));

    // The first grant was spent by consume, so a new one is needed even for the same command.
    grant = authorize(lease, "make");
    time->uptime += 30s;
    // The failed attempt discards the grant, which is why the identical call after it reports a
    // missing authorization instead of an expired one.
    EXPECT_EQ(control.consume(lease, grant, "make", "/tmp").error(),
              "authorization expired or does not match command and working directory");
    EXPECT_EQ(control.consume(lease, grant, "make", "/tmp").error(),
              "command requires a fresh host authorization");
    EXPECT_EQ(events().back(), "authorization_rejected");
    // Audit times follow the wall clock: 1,700,000,000,000 plus the 3,600,000 ms added above.
    EXPECT_EQ(control.audit_ring.back().time_ms, 1'700'003'600'000u);
}

TEST_F(ControlTest, GrantIsBoundToCommandDirectoryAndId) {
    const std::uint64_t lease = acquire();
    struct Attempt {
        const char* name;
        // When false, the lease number is passed in place of the grant id; it comes from the same
        // counter but names a different thing.
        bool use_grant_id;
        std::string command;
        std::optional<std::string> cwd;
    };
    const std::vector<Attempt> mismatches = {
        {"trailing space", true, "git status ", "/repo"},
        {"other directory", true, "git status", "/other"},
        {"no directory", true, "git status", std::nullopt},
        {"lease id as authorization", false, "git status", "/repo"},
    };
    for (const Attempt& a : mismatches) {
        SCOPED_TRACE(a.name);
        // Authorises anew in each round, since the mismatch in the round before dropped the grant.
        const std::uint64_t grant = authorize(lease, "git status", "/repo");
        const auto result =
            control.consume(lease, a.use_grant_id ? grant : lease, a.command, a.cwd);
        EXPECT_EQ(result.error(),
                  "authorization expired or does not match command and working directory");
        EXPECT_FALSE(control.grant.has_value());
        EXPECT_FALSE(control.awaiting_completion);
    }
    // A missing directory matches a missing directory, but it is no wildcard: the "no directory"
    // row fails against a grant for /repo.
    const std::uint64_t grant = authorize(lease, "git status", std::nullopt);
    EXPECT_TRUE(control.consume(lease, grant, "git status", std::nullopt));
}

TEST_F(ControlTest, StaleLeasesAreRefusedWithoutAudit) {
    const char* stale = "stale or invalid control lease";
    // Nobody holds the terminal yet, so even 1, the number the first lease will get, is refused,
    // and 0 does not pass as "no lease".
    EXPECT_EQ(control.release(1).error(), stale);
    EXPECT_EQ(control.deny(0).error(), stale);
    EXPECT_EQ(control.authorize(0, "ls", std::nullopt).error(), stale);
    EXPECT_EQ(control.consume(0, 0, "ls", std::nullopt).error(), stale);

    const std::uint64_t lease = acquire();
    const std::uint64_t grant = authorize(lease, "ls");
    // Here lease + 1 is 2, the grant's own id, so a grant number does not work as a lease.
    EXPECT_EQ(control.release(lease + 1).error(), stale);
    // A mismatched lease keeps the grant for its rightful holder.
    EXPECT_EQ(control.consume(lease + 1, grant, "ls", "/tmp").error(), stale);
    EXPECT_TRUE(control.grant.has_value());
    EXPECT_EQ(events(), (std::vector<std::string>{"acquired", "authorized"}));
}

TEST_F(ControlTest, CommandRulesAreAudited) {
    const std::uint64_t lease = acquire();
    // The blank string is refused although it has a legal length and no control characters;
    // "a\x7f" covers DEL.
    for (const std::string& bad : {std::string("ls\nrm -rf /"), std::string("   "), std::string(),
                                   std::string(4097, 'x'), std::string("a\x7f")}) {
        SCOPED_TRACE(bad.substr(0, 16));
        EXPECT_EQ(control.authorize(lease, bad, std::nullopt).error(),
                  "command must be 1..4096 bytes on one line without controls");
        // With a valid lease a refused command is recorded, whereas a stale lease leaves no event.
        EXPECT_EQ(events().back(), "authorization_rejected");
    }
    EXPECT_FALSE(control.grant.has_value());
    authorize(lease, std::string(4096, 'x'));
}

TEST_F(ControlTest, DenyAndReclaimDropTheGrant) {
    std::uint64_t lease = acquire();
    authorize(lease, "ls");
    // Denying drops the pending grant but leaves the lease in force, so the agent can ask again.
    EXPECT_EQ(dump(*control.deny(lease)), "{}");
    EXPECT_FALSE(control.grant.has_value());
    EXPECT_TRUE(control.controller.has_value());

    const std::uint64_t grant = authorize(lease, "ls");
    // Passing no lease is the human's way to take over; it needs no id and ends both lease and
    // grant.
    EXPECT_TRUE(control.release(std::nullopt));
    EXPECT_FALSE(control.controller.has_value());
    // The lease is checked before the grant, so the error names the lease.
    EXPECT_EQ(control.consume(lease, grant, "ls", "/tmp").error(),
              "stale or invalid control lease");
    EXPECT_EQ(control.audit_ring.back().event, "human_reclaimed");
    EXPECT_EQ(control.audit_ring.back().actor, "agent");

    // Reclaiming while the human already has control still succeeds and is audited as "human".
    EXPECT_TRUE(control.release(std::nullopt));
    EXPECT_EQ(control.audit_ring.back().actor, "human");
    // Six events: one acquire, two authorisations, one denial and two reclaims. The refused
    // consume adds none.
    EXPECT_EQ(dump(control.summary()),
              R"({"agent":false,"audit_seq":6,"owner":"human","prompt_edited":false})");
}

TEST_F(ControlTest, AuditRingKeepsTheLast64InOrder) {
    // One more than the ring holds, so sequence number 1 is evicted and 2 to 65 remain.
    for (int i = 0; i < 65; ++i) control.record("human_input_blocked");
    EXPECT_EQ(control.audit_ring.size(), audit_capacity);
    const json::Value all = control.audit(0);
    EXPECT_EQ(*all.find("oldest_seq")->if_unsigned(), 2u);
    EXPECT_EQ(*all.find("last_seq")->if_unsigned(), 65u);
    const json::Array& list = *all.find("events")->if_array();
    ASSERT_EQ(list.size(), 64u);
    for (std::size_t i = 0; i < list.size(); ++i) {
        EXPECT_EQ(*list[i].find("seq")->if_unsigned(), i + 2);
    }
    // The argument is the last sequence number already seen: 63 yields 64 and 65, and 65 yields
    // nothing.
    EXPECT_EQ(control.audit(63).find("events")->if_array()->size(), 2u);
    EXPECT_TRUE(control.audit(65).find("events")->if_array()->empty());
    EXPECT_EQ(dump(Control().audit(std::nullopt)),
              R"({"events":[],"last_seq":0,"oldest_seq":null})");
}

TEST_F(ControlTest, CountersDoNotWrap) {
    control.counter = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(control.acquire("agent").error(), "control identifier exhausted");
    // Leaves exactly one number. The lease takes the maximum, and the authorisation after it finds
    // none left.
    control.counter -= 1;
    const std::uint64_t lease = acquire();
    EXPECT_EQ(control.authorize(lease, "ls", std::nullopt).error(), "control identifier exhausted");
    EXPECT_FALSE(control.grant.has_value());

    // The audit counter differs from the id counter: recording at the maximum is no error, and the
    // number stays where it is.
    control.audit_seq = std::numeric_limits<std::uint64_t>::max();
    control.record("denied");
    EXPECT_EQ(control.audit_seq, std::numeric_limits<std::uint64_t>::max());
}

}  // namespace
}  // namespace ombrix::control
