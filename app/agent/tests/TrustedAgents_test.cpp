// Trusted clients of one launch: enrolment limits, the token's shape and checks, the rate limit
// and the listing order.
#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/agent/TrustedAgents.h"
#include "app/bridge/OmbrixError.h"
#include "engine/common/base64.h"

namespace ombrix::app {
namespace {

// One sentence answers every refused name, whether it is empty, too long or holds a forbidden
// character.
constexpr const char* badName = "Enter a client name of 1 to 48 UTF-8 bytes on one line.";

// An empty result means the client was enrolled and stays in `agents`, where it takes up its name
// and one of the places.
std::string enrolmentError(TrustedAgents& agents, const std::string& name) {
    try {
        (void)agents.enroll(name);
    } catch (const OmbrixError& error) {
        return error.what();
    }
    return "";
}

TEST(TrustedAgents, NamesAreOneTrimmedLineOf1To48Bytes) {
    // The limit counts bytes, not characters: 16 Chinese characters of 3 bytes each make 48 and
    // pass, and a 17th makes 51. Spaces at the ends are trimmed, but a tab there is refused, as
    // are invisible, direction-changing and line-separating characters.
    const struct {
        std::string name;
        bool accepted;
    } cases[] = {
        {"  builder  ", true},
        {std::string(48, 'n'), true},
        {std::string(49, 'n'), false},
        {"\u4e2d\u6587\u540d\u5b57\u4e2d\u6587\u540d\u5b57\u4e2d\u6587\u540d\u5b57\u4e2d\u6587"
         "\u540d\u5b57",
         true},
        {"\u4e2d\u6587\u540d\u5b57\u4e2d\u6587\u540d\u5b57\u4e2d\u6587\u540d\u5b57\u4e2d\u6587"
         "\u540d\u5b57\u4e2d",
         false},
        {"   ", false},
        {"two\nlines", false},
        {"\ttabbed", false},
        {"tabbed\t", false},
        {"zero\u200dwidth", false},
        {"rtl\u202eoverride", false},
        {"line\u2028break", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new registry for each case, so that neither the client limit nor a name already taken
        // can affect the result.
        TrustedAgents agents;
        const std::string error = enrolmentError(agents, c.name);
        EXPECT_EQ(error, c.accepted ? "" : badName);
        EXPECT_EQ(agents.clients().size(), c.accepted ? 1u : 0u);
    }
    TrustedAgents agents;
    // The table only shows that the padded name is accepted; this shows that the trimmed form is
    // what gets stored.
    EXPECT_EQ(agents.enroll("  builder  ").client.name, "builder");
}

TEST(TrustedAgents, ANameIsUniqueIgnoringCaseUntilRevoked) {
    TrustedAgents agents;
    const auto first = agents.enroll("Builder");
    EXPECT_EQ(enrolmentError(agents, "builder"),
              "A trusted agent already uses that name. Revoke it before issuing a replacement "
              "token.");
    EXPECT_EQ(agents.revoke(first.client.id), first.client);
    EXPECT_EQ(enrolmentError(agents, "builder"), "");
    // The name is in use again, but by a client with a new id, so the old id finds nothing to
    // revoke.
    EXPECT_EQ(agents.revoke(first.client.id), std::nullopt);
}

TEST(TrustedAgents, ALaunchTrustsSixteenClients) {
    TrustedAgents agents;
    std::vector<TrustedAgents::Client> clients;
    for (int i = 0; i < 16; ++i)
        clients.push_back(agents.enroll("client " + std::to_string(i)).client);
    EXPECT_EQ(enrolmentError(agents, "one more"), "This launch can trust up to 16 clients.");
    (void)agents.revoke(clients[3].id);
    // Revoking one of the sixteen frees its place for the name that was just refused.
    EXPECT_EQ(enrolmentError(agents, "one more"), "");
}

TEST(TrustedAgents, AFailingRandomSourceEnrolsNobody) {
    // Stands in for the system's random source and fails the way a system call does, with -1 and
    // `errno` set.
    TrustedAgents agents([](void*, std::size_t, unsigned) -> ssize_t {
        errno = EIO;
        return -1;
    });
    EXPECT_EQ(enrolmentError(agents, "builder"), "Could not generate a trusted agent token.");
    EXPECT_TRUE(agents.clients().empty());
}

TEST(TrustedAgents, ATokenIsTheIdADotAndThirtyTwoSecretBytes) {
    TrustedAgents agents;
    const auto one = agents.enroll("one");
    const auto two = agents.enroll("two");
    // 36 characters of id, the dot, and 44 of padded base64 for 32 bytes make 81. The test stops
    // here on another length, because the lines below index into the token.
    ASSERT_EQ(one.token.size(), 81u);
    EXPECT_EQ(one.token.substr(0, 36), one.client.id.uuidString());
    EXPECT_EQ(one.token[36], '.');
    const auto secret = base64::decode(one.token.substr(37));
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->size(), 32u);
    EXPECT_NE(one.token.substr(37), two.token.substr(37));

    EXPECT_EQ(agents.authenticate(one.token), one.client);
    EXPECT_EQ(agents.authenticate(two.token), two.client);
    std::string lower = one.token;
    // Only the id part ignores case. The base64 after the dot is left alone, since there a change
    // of case gives different bytes.
    for (std::size_t i = 0; i < 36; ++i) lower[i] = static_cast<char>(std::tolower(lower[i]));
    EXPECT_EQ(agents.authenticate(lower), one.client);
}

TEST(TrustedAgents, ATokenThatIsNotExactlyAnEnrolledOneAuthenticatesNobody) {
    TrustedAgents agents;
    const auto client = agents.enroll("builder");
    std::string changed = client.token;
    // Index 50 falls inside the secret, which starts at 37. Choosing between two letters makes
    // sure the character really changes.
    changed[50] = changed[50] == 'A' ? 'B' : 'A';
    std::string swapped = client.token;
    // Both halves are genuine but belong to different clients: the id of "other" with the secret
    // of "builder".
    swapped.replace(0, 36, agents.enroll("other").client.id.uuidString());
    // Several of these keep the right length of 81, so length alone cannot refuse them: the fourth
    // swaps the last character for a dot, and the fifth has 43 letters and a space after its dot.
    const std::string tokens[] = {
        client.token + "\n",
        changed,
        swapped,
        client.token.substr(0, 80) + ".",
        client.token.substr(0, 36) + "." + std::string(43, 'A') + " ",
        "",
    };
    for (const std::string& token : tokens) {
        SCOPED_TRACE(token);
        EXPECT_EQ(agents.authenticate(token), std::nullopt);
    }
    // A relaunch starts with nobody trusted.
    EXPECT_EQ(TrustedAgents().authenticate(client.token), std::nullopt);
    (void)agents.revoke(client.client.id);
    EXPECT_EQ(agents.authenticate(client.token), std::nullopt);
}

TEST(TrustedAgents, TwelveAdmissionsFitInAnySixtySeconds) {
    TrustedAgents agents;
    const auto client = agents.enroll("builder").client;
    // Admissions at 100, 101 and so on up to 111 fill the window.
    for (int i = 0; i < 12; ++i) EXPECT_TRUE(agents.consumeRequest(client, 100 + i));
    EXPECT_FALSE(agents.consumeRequest(client, 159.9));
    // The first admission is exactly 60 s old now and no longer counts.
    EXPECT_TRUE(agents.consumeRequest(client, 160));
    // The window now holds 101 to 111 and 160, twelve again, and the next place opens at 161. The
    // admission at 160 also shows that the refusal at 159.9 was not counted.
    EXPECT_FALSE(agents.consumeRequest(client, 160.5));
    EXPECT_TRUE(agents.contains(client));
    // The id alone is not enough; the name has to match too.
    EXPECT_FALSE(agents.contains({client.id, "renamed"}));
    (void)agents.revoke(client.id);
    // By 1000 every admission has long expired, so this refusal comes from the revocation and not
    // from the rate limit.
    EXPECT_FALSE(agents.consumeRequest(client, 1000));
    EXPECT_FALSE(agents.contains(client));
}

TEST(TrustedAgents, ClientsAreListedByCodePointsAfterNormalisation) {
    TrustedAgents agents;
    for (const char* name : {"beta", "Zulu", "alpha", "e\u0301clair", "\u00e9t\u00e9"})
        (void)agents.enroll(name);
    std::vector<std::string> names;
    for (const auto& client : agents.clients()) names.push_back(client.name);
    // Capital Z (U+005A) sorts before the small letters. Both accented names start with U+00E9
    // once composed, so "c" before "t" decides between them. The listed name keeps the decomposed
    // spelling it was enrolled with.
    EXPECT_EQ(names,
              (std::vector<std::string>{"Zulu", "alpha", "beta", "e\u0301clair", "\u00e9t\u00e9"}));
}

}  // namespace
}  // namespace ombrix::app
