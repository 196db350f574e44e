/*
 * Drives the saved-approvals store against a real settings file in an isolated home and checks
 * what it reads, what it writes and when it announces a change. The table test seeds the file with
 * JSON text, opens the store on it, runs one action, then compares the error, the number of
 * notifications, the file's identity and the list that a new store reads back. The second test
 * covers what the table cannot tell apart: a removed key and a stored empty list.
 */
#include "app/agent/SavedAgentApprovals.h"

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AgentTestSupport.h"
#include "app/base/app_json.h"
#include "app/base/crypto.h"
#include "app/bridge/OmbrixError.h"
#include "app/support/NotificationCenter.h"
#include "app/support/UserDefaults.h"

namespace {

using namespace ombrix;
using namespace ombrix::app;
using namespace ombrix::app::testing;

// A fixed hash per number, so a test can name the same entry again without keeping it, and
// different numbers stand for different commands.
std::string fingerprint(int n) {
    return crypto::sha256Hex("command " + std::to_string(n));
}

/// The fingerprints 0 ..< count, then `extra` when given.
std::vector<std::string> fingerprints(int count, std::optional<std::string> extra = {}) {
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) list.push_back(fingerprint(i));
    // The extra entry goes last because the tests expect a save to append to the list.
    if (extra) list.push_back(*extra);
    return list;
}

/// The JSON text of an array of the fingerprints 0 ..< count.
std::string storedList(int count) {
    return app_json::write(app_json::Value(fingerprints(count)));
}

/// Whether the settings file was replaced or changed since `before`.
struct FileIdentity {
    // Two signs of a write: replacing the file by a rename gives a new inode, and writing in place
    // moves the modification time.
    ino_t inode = 0;
    std::int64_t modified = 0;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const std::string& path) {
    struct stat info {};
    // A missing file has the all-zero identity, so creating it counts as a change. The case with
    // nothing stored depends on this.
    if (::stat(path.c_str(), &info) != 0) return {};
    // Whole nanoseconds, so two writes within one second still differ: 2 s and 5 ns become
    // 2000000005.
    return {info.st_ino, info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

TEST(SavedAgentApprovals, SeededSettingsFollowTheReadingRule) {
    const std::string full = "Saved Bash approvals are full. Clear them in Settings → Agents.";
    // Number 1000 lies outside every seeded range (at most 0 to 256), so saving it is never a
    // duplicate.
    const std::string fresh = fingerprint(1000);
    struct Case {
        const char* name;
        std::optional<std::string> seeded;  // JSON text in the settings file before start
        int countBefore;
        std::function<void(SavedAgentApprovals&)> act;
        std::string error;
        int posts;
        std::vector<std::string> after;  // the list once the action ran
        bool fileWritten;
    } cases[] = {
        {"nothing stored", std::nullopt, 0, [&](auto& s) { s.save(fresh); }, "", 1, {fresh}, true},
        {"a duplicate", storedList(3), 3, [](auto& s) { s.save(fingerprint(1)); }, "", 0,
         fingerprints(3), false},
        {"255 stored", storedList(255), 255, [&](auto& s) { s.save(fresh); }, "", 1,
         fingerprints(255, fresh), true},
        {"256 stored", storedList(256), 256, [&](auto& s) { s.save(fresh); }, full, 0,
         fingerprints(256), false},
        {"257 stored read as empty",
         storedList(257),
         0,
         [&](auto& s) { s.save(fresh); },
         "",
         1,
         {fresh},
         true},
        {"a JSON string",
         "\"" + fingerprint(0) + "\"",
         0,
         [&](auto& s) { s.save(fresh); },
         "",
         1,
         {fresh},
         true},
        {"a number", "7", 0, [&](auto& s) { s.save(fresh); }, "", 1, {fresh}, true},
        {"text that does not parse",
         "[\"" + fingerprint(0),
         0,
         [&](auto& s) { s.save(fresh); },
         "",
         1,
         {fresh},
         true},
        {"an element that is not a string",
         "[\"" + fingerprint(0) + "\",5]",
         0,
         [&](auto& s) { s.save(fresh); },
         "",
         1,
         {fresh},
         true},
        {"clearing", storedList(2), 2, [](auto& s) { s.clear(); }, "", 1, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        IsolatedHome home;
        const std::string path = UserDefaults::standardPath().string();
        // The seed goes through a temporary store that is gone before `defaults` opens the same
        // path, so the code under test gets it from the file.
        if (c.seeded) UserDefaults(path).setData(SavedAgentApprovals::key, *c.seeded);
        UserDefaults defaults(path);
        SavedAgentApprovals saved(defaults);
        int posts = 0;
        // Registered after seeding, so only the action's notifications are counted. `posts` is
        // declared first and therefore outlives the observer that refers to it.
        const auto observation = NotificationCenter::defaultCenter().addObserver(
            SavedAgentApprovals::changed, [&] { ++posts; });

        EXPECT_EQ(saved.count(), c.countBefore);
        // Every seed holds fingerprint 0, the refused ones too. A count of 0 must therefore come
        // with a failed lookup, which shows that a malformed or oversized list is dropped whole
        // and not read in part.
        EXPECT_EQ(saved.contains(fingerprint(0)), c.countBefore > 0);
        // Taken after the lookups, so only a write made by the action can change it.
        const FileIdentity before = identityOf(path);
        std::string error;
        try {
            c.act(saved);
        } catch (const OmbrixError& failure) {
            error = failure.what();
        }
        EXPECT_EQ(error, c.error);
        EXPECT_EQ(posts, c.posts);
        EXPECT_EQ(identityOf(path) != before, c.fileWritten);

        // A fresh store on the same file reads what was saved.
        UserDefaults reread(path);
        EXPECT_EQ(SavedAgentApprovals(reread).fingerprints(), c.after);
    }
}

TEST(SavedAgentApprovals, ClearingRemovesTheKeySoAPromptIsAskedAgain) {
    IsolatedHome home;
    UserDefaults defaults(UserDefaults::standardPath());
    SavedAgentApprovals saved(defaults);
    saved.save(fingerprint(0));
    EXPECT_TRUE(saved.contains(fingerprint(0)));
    saved.clear();
    // An empty list would also read as no approvals, so the key itself is looked up.
    EXPECT_FALSE(defaults.contains(SavedAgentApprovals::key));
    EXPECT_FALSE(saved.contains(fingerprint(0)));
    EXPECT_EQ(saved.count(), 0);
}

}  // namespace
