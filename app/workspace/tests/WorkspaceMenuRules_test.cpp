// The workspace forms' decisions without a display: the New checks in their order, the frame
// that creates or attaches, the picker's rows and choice, and End's title.
#include "app/workspace/WorkspaceMenuRules.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/workspace/tests/workspace_test_support.h"

namespace {

using namespace ombrix::app;
using ombrix::app::testing::failure;

// The tests only compare this value for equality, to see whether an instance is carried through or
// dropped.
const std::string instance(64, 'a');

// Rows that break two rules at once prove the order: the name is checked first, then the
// directory, then approvals on a remote host.
TEST(WorkspaceMenuRules, NewChecksRunInOrderAndStopAtTheFirstFailure) {
    struct Case {
        NewWorkspaceEntry entry;
        std::string message;  ///< "" when the form passes
    };
    // Entries read host, name, directory, approvals. The first has an empty name and a relative
    // directory, yet reports the name; the "relative" entry on "build" also asks for remote
    // approvals, yet reports the directory. The 65- and 64-character names mark the length limit
    // from both sides. "~/src" counts as relative, while an empty directory passes.
    const std::vector<Case> cases = {
        {{"", "", "relative", false}, WorkspaceMenuRules::invalidName},
        {{"build", "", "/tmp", true}, WorkspaceMenuRules::invalidName},
        {{"", "-demo", "", false}, WorkspaceMenuRules::invalidName},
        {{"", "dé", "", false}, WorkspaceMenuRules::invalidName},
        {{"", std::string(65, 'a'), "", false}, WorkspaceMenuRules::invalidName},
        {{"build", "demo", "relative", true}, WorkspaceMenuRules::relativeDirectory},
        {{"", "demo", "~/src", false}, WorkspaceMenuRules::relativeDirectory},
        {{"build", "demo", "/srv", true}, WorkspaceMenuRules::remoteApprovals},
        {{"build", "demo", "", true}, WorkspaceMenuRules::remoteApprovals},
        // The host is not checked here: a bad one fails in the background.
        {{"-oProxyCommand=x", "demo", "", false}, ""},
        {{"", std::string(64, 'a'), "", true}, ""},
        {{"", "demo.1_x-y", "/", false}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry.host + "|" + c.entry.name + "|" + c.entry.directory);
        // An entry that passes yields "" here, so one comparison covers both accepted and refused
        // forms.
        EXPECT_EQ(failure([&] { (void)WorkspaceMenuRules::checkNew(c.entry, {}); }), c.message);
    }
}

TEST(WorkspaceMenuRules, NewRequestCarriesTheFormAndThePreferences) {
    TerminalPreferences preferences;
    preferences.scrollback = 1234;
    // The empty host must become an absent one, which is how the target marks this computer. The
    // approvals flag alone makes needsApprovals true, as no instance exists yet for a workspace
    // still to be created.
    const auto local = WorkspaceMenuRules::checkNew({"", "demo", "", true}, preferences);
    EXPECT_EQ(local.target, (WorkspaceTarget{std::nullopt, "demo"}));
    EXPECT_TRUE(local.create);
    EXPECT_EQ(local.directory, std::nullopt) << "an empty directory becomes absent";
    EXPECT_EQ(local.instance, std::nullopt);
    EXPECT_TRUE(local.allowRequests);
    EXPECT_TRUE(WorkspaceMenuRules::needsApprovals(local));
    EXPECT_EQ(local.preferences.scrollback, 1234);

    // Approvals are off because checkNew refuses them for any host; with them on, this call would
    // throw instead of returning a request.
    const auto remote = WorkspaceMenuRules::checkNew({"me@build", "demo", "/srv", false}, {});
    EXPECT_EQ(remote.target, (WorkspaceTarget{"me@build", "demo"}));
    EXPECT_EQ(remote.directory, "/srv");
    EXPECT_FALSE(WorkspaceMenuRules::needsApprovals(remote));
}

// Whole dumped strings are compared, so an extra key, a missing key or a changed key order fails
// the test.
TEST(WorkspaceMenuRules, OpenFrameKeys) {
    struct Case {
        std::optional<std::string> host;
        bool create;
        std::optional<std::string> directory;
        std::string shell;
        std::string frame;
    };
    // The shell is sent only when creating locally: "/bin/zsh" appears in the second frame but not
    // in the third, whose host is "build". The scrollback goes with both kinds of create. An
    // attach carries just the operation and the name, even though a shell and a scrollback are set
    // in the request.
    const std::vector<Case> cases = {
        {std::nullopt, true, std::nullopt, "", R"({"op":"create","name":"demo","scrollback":777})"},
        {std::nullopt, true, "/srv", "/bin/zsh",
         R"({"op":"create","name":"demo","cwd":"/srv","shell":"/bin/zsh","scrollback":777})"},
        {"build", true, std::nullopt, "/bin/zsh",
         R"({"op":"create","name":"demo","scrollback":777})"},
        {"build", true, "/srv", "",
         R"({"op":"create","name":"demo","cwd":"/srv","scrollback":777})"},
        {std::nullopt, false, std::nullopt, "/bin/zsh", R"({"op":"attach","name":"demo"})"},
        {"build", false, std::nullopt, "", R"({"op":"attach","name":"demo"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frame);
        WorkspaceOpenRequest request;
        request.target = {c.host, "demo"};
        request.create = c.create;
        request.directory = c.directory;
        request.preferences.shell = c.shell;
        request.preferences.scrollback = 777;
        EXPECT_EQ(WorkspaceMenuRules::openFrame(request).dump(), c.frame);
    }
}

TEST(WorkspaceMenuRules, PickerRowsTitleAndNote) {
    // The two flags are attached, then exited. "busy" sets both and its row says only
    // "(attached)", so attached takes precedence over exited.
    const std::vector<WorkspaceListing> listings = {
        {"plain", false, false, std::nullopt},
        {"busy", true, true, instance},
        {"done", false, true, std::nullopt},
    };
    // The approvals suffix needs both an instance and a local host, so the same "busy" listing
    // loses it in the remote rows below.
    const std::vector<std::string> local = {"plain", "busy (attached) · local approvals",
                                            "done (exited)"};
    const std::vector<std::string> remote = {"plain", "busy (attached)", "done (exited)"};
    for (std::size_t i = 0; i < listings.size(); ++i) {
        EXPECT_EQ(WorkspaceMenuRules::pickerItem(listings[i], std::nullopt), local[i]);
        EXPECT_EQ(WorkspaceMenuRules::pickerItem(listings[i], "build"), remote[i]);
    }
    EXPECT_EQ(WorkspaceMenuRules::pickerTitle(std::nullopt), "Workspaces on This Computer");
    EXPECT_EQ(WorkspaceMenuRules::pickerTitle("me@build"), "Workspaces on me@build");
    // One listing with an instance is enough to offer approvals. Leaving out listings[1], the only
    // one that has an instance, turns the answer to false, and so does naming a host.
    EXPECT_TRUE(WorkspaceMenuRules::pickerOffersApprovals(listings, std::nullopt));
    EXPECT_FALSE(WorkspaceMenuRules::pickerOffersApprovals(listings, "build"));
    EXPECT_FALSE(
        WorkspaceMenuRules::pickerOffersApprovals({listings[0], listings[2]}, std::nullopt));
}

// The checkbox and the listing's instance are separate inputs: the instance alone decides the
// channel for a local pick, while the checkbox decides whether agent requests are allowed.
TEST(WorkspaceMenuRules, PickedListingBecomesAnAttach) {
    const WorkspaceListing approved{"busy", true, false, instance};
    const WorkspaceListing plain{"plain", false, false, std::nullopt};

    const auto off = WorkspaceMenuRules::pick(approved, std::nullopt, false, {});
    EXPECT_FALSE(off.create);
    EXPECT_EQ(off.instance, instance);
    EXPECT_FALSE(off.allowRequests);
    EXPECT_TRUE(WorkspaceMenuRules::needsApprovals(off))
        << "an instance goes through the approval channel with the checkbox off";
    EXPECT_TRUE(WorkspaceMenuRules::pick(approved, std::nullopt, true, {}).allowRequests);

    // A remote pick drops the instance even though the listing has one, so the attach does not go
    // through the approval channel.
    const auto remote = WorkspaceMenuRules::pick(approved, "build", false, {});
    EXPECT_EQ(remote.target, (WorkspaceTarget{"build", "busy"}));
    EXPECT_EQ(remote.instance, std::nullopt);
    EXPECT_FALSE(WorkspaceMenuRules::needsApprovals(remote));

    // Ticking the checkbox is refused in two cases with the same message: a local listing without
    // an instance, and a remote one even when it has an instance.
    EXPECT_EQ(failure([&] { (void)WorkspaceMenuRules::pick(plain, std::nullopt, true, {}); }),
              WorkspaceMenuRules::noApprovalInstance);
    EXPECT_EQ(failure([&] { (void)WorkspaceMenuRules::pick(approved, "build", true, {}); }),
              WorkspaceMenuRules::noApprovalInstance);
    // The same plain listing is accepted once the checkbox is off, and attaches without the
    // approval channel.
    EXPECT_FALSE(WorkspaceMenuRules::needsApprovals(
        WorkspaceMenuRules::pick(plain, std::nullopt, false, {})));
}

// The host is part of the title only when there is one, so workspaces of the same name on
// different machines can be told apart before ending one.
TEST(WorkspaceMenuRules, EndTitle) {
    EXPECT_EQ(WorkspaceMenuRules::endTitle({std::nullopt, "demo"}), "End demo?");
    EXPECT_EQ(WorkspaceMenuRules::endTitle({"me@build", "demo"}), "End demo @ me@build?");
}

}  // namespace
