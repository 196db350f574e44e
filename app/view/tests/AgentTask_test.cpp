/*
 * Checks how a task tied to a Git worktree is validated, stored as JSON, labelled in a pane and
 * matched to what is on disk. The value tests start from validTask and change one thing per case.
 * The disk tests work on real folders: LinkedLayout lays down a worktree whose .git file points to
 * a metadata entry that points back, and its task() names the same paths, so a case can break one
 * link and see what checkoutMetadataDirectory and hasOriginalCheckout answer. A TempFolder must
 * outlive the use of its paths, because its destructor deletes the tree.
 */
#include "app/view/AgentTask.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/bridge/OmbrixError.h"
#include "app/view/AgentTaskPane.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;

// Lower-case hex of the shorter accepted length; the validity table shows that 64 digits also
// pass, while 41 and 63 do not.
const std::string commit40(40, 'a');

// The baseline must itself be valid, which the "as made" case confirms. Otherwise a case expecting
// false could pass for the wrong reason.
AgentTask validTask() {
    AgentTask task;
    task.id = *UUID::parse("6f1c2a34-0b5d-4e7f-8a9b-0c1d2e3f4a5b");
    task.name = "feature";
    task.worktree = "/work/tree";
    task.repository = "/work/repo/.git";
    task.baseCommit = commit40;
    return task;
}

/// A private folder removed with all it holds.
class TempFolder {
public:
    TempFolder() {
        // mkdtemp replaces the six X's in place, so it needs a writable buffer rather than a
        // literal, and `pattern` holds the real name afterwards.
        std::string pattern = "/tmp/ombrix-task-XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        // The canonical form matters because the tests compare strings with resolved paths. If
        // /tmp were itself a symbolic link, the raw name would never match them.
        path_ = fs::canonical(pattern).string();
    }
    ~TempFolder() {
        // The error_code overload keeps a failed removal from throwing out of the destructor,
        // which would end the test program.
        std::error_code error;
        fs::remove_all(path_, error);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

void writeFile(const std::string& path, std::string_view contents) {
    // Binary mode keeps carriage returns and invalid bytes as given, and truncation lets a test
    // replace a pointer file already written. The stream closes on return, so the next statement
    // reads the full contents.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

TEST(AgentTask, ValidityFollowsTheStoredTaskRule) {
    // Lengths are counted in bytes and tested on both sides of each limit: "/" plus 4095 letters
    // makes 4096 and passes, one more letter fails. Names are held to a stricter character rule
    // than paths: U+200B is refused in a name, while U+2028 is accepted in a repository path.
    const struct {
        const char* what;
        void (*change)(AgentTask&);
        bool valid;
    } cases[] = {
        {"as made", [](AgentTask&) {}, true},
        {"name of 255 bytes", [](AgentTask& t) { t.name = std::string(255, 'n'); }, true},
        {"name of 256 bytes", [](AgentTask& t) { t.name = std::string(256, 'n'); }, false},
        {"empty name", [](AgentTask& t) { t.name.clear(); }, false},
        {"name with a tab", [](AgentTask& t) { t.name = "a\tb"; }, false},
        {"name with a line feed", [](AgentTask& t) { t.name = "a\nb"; }, false},
        {"name with U+200B", [](AgentTask& t) { t.name = "a\u200Bb"; }, false},
        {"name in other scripts", [](AgentTask& t) { t.name = "fix/é中"; }, true},
        {"worktree of 4096 bytes", [](AgentTask& t) { t.worktree = "/" + std::string(4095, 'w'); },
         true},
        {"worktree of 4097 bytes", [](AgentTask& t) { t.worktree = "/" + std::string(4096, 'w'); },
         false},
        {"relative worktree", [](AgentTask& t) { t.worktree = "work/tree"; }, false},
        {"repository of 4097 bytes",
         [](AgentTask& t) { t.repository = "/" + std::string(4096, 'r'); }, false},
        {"repository with DEL", [](AgentTask& t) { t.repository = "/r\x7f"; }, false},
        {"repository with U+2028", [](AgentTask& t) { t.repository = "/r\u2028"; }, true},
        {"64 hex digits", [](AgentTask& t) { t.baseCommit = std::string(64, '0'); }, true},
        {"41 hex digits", [](AgentTask& t) { t.baseCommit = std::string(41, 'a'); }, false},
        {"63 hex digits", [](AgentTask& t) { t.baseCommit = std::string(63, 'a'); }, false},
        {"one upper-case digit", [](AgentTask& t) { t.baseCommit[7] = 'A'; }, false},
        {"not hex", [](AgentTask& t) { t.baseCommit[0] = 'g'; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh task per case keeps one change from leaking into the next.
        AgentTask task = validTask();
        c.change(task);
        EXPECT_EQ(task.isValid(), c.valid);
    }
}

TEST(AgentTask, JsonFormRoundTripsAndReadsOptionalKeys) {
    AgentTask task = validTask();
    task.agentID = "codex";
    // Extreme values guard the number handling: a negative device, and 2^64 - 1 as inode, which
    // neither a signed 64-bit integer nor a double can hold exactly.
    task.checkoutIdentity = AgentTask::CheckoutIdentity{-2, 18446744073709551615ull, 1700000000, 5};
    const AgentTaskPane pane{task, AgentTaskPane::Role::Tests};
    const app_json::Value json = pane.json();
    EXPECT_EQ(json["role"], "Tests");
    // The id was parsed from lower-case text but is written in upper case.
    EXPECT_EQ(json["task"]["id"], "6F1C2A34-0B5D-4E7F-8A9B-0C1D2E3F4A5B");
    EXPECT_EQ(AgentTaskPane::decode(json), pane);
    // Unlike the check above, this one goes through text, so it also covers how the writer and
    // parser treat the large inode and the negative device.
    EXPECT_EQ(AgentTaskPane::decode(app_json::parse(app_json::write(json))), pane);

    // Absent optional fields are left out, and read back from a missing key or null.
    const AgentTask bare = validTask();
    const app_json::Value bareJson = bare.json();
    EXPECT_FALSE(bareJson.contains("agentID"));
    EXPECT_FALSE(bareJson.contains("checkoutIdentity"));
    app_json::Value withNulls = bareJson;
    withNulls["agentID"] = nullptr;
    withNulls["checkoutIdentity"] = nullptr;
    EXPECT_EQ(AgentTask::decode(withNulls), bare);
    EXPECT_EQ(AgentTask::decode(bareJson), bare);

    // An id is read in either case.
    app_json::Value lower = bareJson;
    lower["id"] = "6f1c2a34-0b5d-4e7f-8a9b-0c1d2e3f4a5b";
    EXPECT_EQ(AgentTask::decode(lower).id, bare.id);
}

TEST(AgentTask, DecodingRefusesMissingKeysWrongTypesAndUnknownRoles) {
    // The pane form nests the task under "task" beside "role", so the cases can damage either
    // level.
    const app_json::Value good = AgentTaskPane{validTask(), AgentTaskPane::Role::Agent}.json();
    // If the undamaged value did not decode, each case below would throw whatever its change was,
    // and the table would prove nothing.
    ASSERT_NO_THROW((void)AgentTaskPane::decode(good));
    const struct {
        const char* what;
        void (*change)(app_json::Value&);
    } cases[] = {
        {"role in lower case", [](app_json::Value& v) { v["role"] = "agent"; }},
        {"unknown role", [](app_json::Value& v) { v["role"] = "Shell"; }},
        {"no role", [](app_json::Value& v) { v.erase("role"); }},
        {"no task", [](app_json::Value& v) { v.erase("task"); }},
        {"no base commit", [](app_json::Value& v) { v["task"].erase("baseCommit"); }},
        {"null name", [](app_json::Value& v) { v["task"]["name"] = nullptr; }},
        {"numeric agent", [](app_json::Value& v) { v["task"]["agentID"] = 3; }},
        {"id that is no UUID", [](app_json::Value& v) { v["task"]["id"] = "task-1"; }},
        {"identity without inode",
         [](app_json::Value& v) {
             // The whole identity object is replaced. An absent identity is fine, but one that is
             // present must be complete.
             v["task"]["checkoutIdentity"] = {
                 {"device", 1}, {"birthSeconds", 0}, {"birthNanoseconds", 0}};
         }},
        {"negative inode",
         [](app_json::Value& v) {
             // A plain conversion to unsigned 64 bits would turn -1 into 18446744073709551615, a
             // value the round-trip test accepts as a real inode, so the sign has to be checked
             // before converting.
             v["task"]["checkoutIdentity"] = {
                 {"device", 1}, {"inode", -1}, {"birthSeconds", 0}, {"birthNanoseconds", 0}};
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        app_json::Value bad = good;
        c.change(bad);
        EXPECT_THROW((void)AgentTaskPane::decode(bad), DecodingError);
    }
    // Decoding checks only the form: an invalid task still decodes.
    app_json::Value invalid = good;
    // Callers that need a usable task must therefore ask isValid after decoding; a successful
    // decode does not imply it.
    invalid["task"]["name"] = "";
    EXPECT_FALSE(AgentTaskPane::decode(invalid).task.isValid());
}

TEST(AgentTaskPane, LabelNamesTheRoleOrTheAgent) {
    // The agent id is matched exactly, so "Codex" with a capital falls back to "Agent" just as an
    // unknown or absent id does. For Tests and Logs the id plays no part in the label.
    const struct {
        AgentTaskPane::Role role;
        std::optional<std::string> agent;
        const char* label;
    } cases[] = {
        {AgentTaskPane::Role::Agent, "codex", "feature \u00B7 Codex"},
        {AgentTaskPane::Role::Agent, "muse", "feature \u00B7 Muse Code"},
        {AgentTaskPane::Role::Agent, "Codex", "feature \u00B7 Agent"},
        {AgentTaskPane::Role::Agent, "unknown-cli", "feature \u00B7 Agent"},
        {AgentTaskPane::Role::Agent, std::nullopt, "feature \u00B7 Agent"},
        {AgentTaskPane::Role::Tests, "codex", "feature \u00B7 Tests"},
        {AgentTaskPane::Role::Logs, "codex", "feature \u00B7 Logs"},
    };
    for (const auto& c : cases) {
        AgentTask task = validTask();
        task.agentID = c.agent;
        EXPECT_EQ((AgentTaskPane{task, c.role}.label()), c.label);
    }
}

TEST(AgentTask, ResolvesTheExistingPrefixAndStandardisesTheRest) {
    TempFolder folder;
    const std::string real = folder.path() + "/real";
    fs::create_directory(real);
    fs::create_directory_symlink(real, folder.path() + "/link");
    EXPECT_EQ(AgentTask::resolvedPath(folder.path() + "/link"), real);
    // The link is followed to `real`; "new" does not exist, so what follows is folded as text: "."
    // goes, "a/.." cancels out and the trailing slash is dropped, leaving "/new/b".
    EXPECT_EQ(AgentTask::resolvedPath(folder.path() + "/link/new/./a/../b/"), real + "/new/b");
    EXPECT_EQ(AgentTask::resolvedPath(folder.path() + "//link/.."), folder.path());
    // A relative path comes back untouched instead of being joined to the current directory.
    EXPECT_EQ(AgentTask::resolvedPath("relative/path"), "relative/path");
}

TEST(AgentTask, ContainsDirectoryInsideTheResolvedWorktree) {
    TempFolder folder;
    AgentTask task = validTask();
    task.worktree = folder.path() + "/tree";
    fs::create_directories(task.worktree + "/src");
    // The sibling "tree2" begins with the same characters as "tree", so a plain string prefix test
    // would wrongly count it as inside.
    fs::create_directory(task.worktree + "2");
    // The link's own path is outside the worktree but its target is inside, which separates
    // comparing resolved paths from comparing the paths as given.
    fs::create_directory_symlink(task.worktree + "/src", folder.path() + "/outside");

    EXPECT_TRUE(task.containsDirectory(task.worktree));
    EXPECT_TRUE(task.containsDirectory(task.worktree + "/src"));
    // A folder that does not exist yet still counts, judged by where it would be.
    EXPECT_TRUE(task.containsDirectory(task.worktree + "/src/not-yet"));
    EXPECT_TRUE(task.containsDirectory(folder.path() + "/outside"));
    EXPECT_FALSE(task.containsDirectory(task.worktree + "2"));
    // This path starts with the worktree followed by a slash, yet leaves it again through "..", so
    // it has to be folded before the comparison.
    EXPECT_FALSE(task.containsDirectory(task.worktree + "/../tree2"));
    EXPECT_FALSE(task.containsDirectory("tree/src"));
}

/// A linked worktree laid out as Git does, without Git: `<root>/repo/.git` is the common
/// directory, `<root>/repo/.git/worktrees/w` the metadata entry, `<root>/tree` the worktree.
struct LinkedLayout {
    // Must stay the first member: the initialisers below read its path, and members are
    // initialised in the order they are declared.
    TempFolder folder;
    std::string common = folder.path() + "/repo/.git";
    std::string metadata = common + "/worktrees/w";
    std::string tree = folder.path() + "/tree";

    LinkedLayout() {
        fs::create_directories(metadata);
        fs::create_directories(tree);
        // Relative to the metadata entry: from repo/.git/worktrees/w, two levels up is repo/.git.
        writeFile(metadata + "/commondir", "../..\n");
        // The back pointer names the worktree's .git file, not the worktree folder.
        writeFile(metadata + "/gitdir", tree + "/.git\n");
        writeFile(tree + "/.git", "gitdir: " + metadata + "\n");
    }
    // Both paths match the layout on disk, but no checkout identity is recorded, so a test that
    // needs one has to record it.
    AgentTask task() const {
        AgentTask t = validTask();
        t.worktree = tree;
        t.repository = common;
        return t;
    }
};

TEST(AgentTask, FindsTheMetadataDirectoryOfMainAndLinkedCheckouts) {
    LinkedLayout layout;
    EXPECT_EQ(layout.task().checkoutMetadataDirectory(), layout.metadata);

    // A main checkout: its own .git folder, which must be the task's repository.
    AgentTask main = layout.task();
    main.worktree = layout.folder.path() + "/repo";
    EXPECT_EQ(main.checkoutMetadataDirectory(), layout.common);
    // The metadata folder exists, but it is not this checkout's .git folder, so existing on disk
    // is not enough.
    main.repository = layout.metadata;
    EXPECT_EQ(main.checkoutMetadataDirectory(), std::nullopt);

    // A relative pointer is read from the worktree.
    writeFile(layout.tree + "/.git", "gitdir: ../repo/.git/worktrees/w");
    // The answer is the joined path with its ".." still in place, so callers comparing it as text
    // must standardise it first. The pointer here also lacks a line feed, which is accepted.
    EXPECT_EQ(layout.task().checkoutMetadataDirectory(), layout.tree + "/../repo/.git/worktrees/w");

    // A .git file pointing straight at the common directory, with no commondir.
    writeFile(layout.tree + "/.git", "gitdir: " + layout.common + "\n");
    EXPECT_EQ(layout.task().checkoutMetadataDirectory(), layout.common);
}

/// `head`, "/." repeated and `tail`, `total` bytes in all: a path that names the same file as
/// `head` + `tail` once standardised.
std::string padded(const std::string& head, const std::string& tail, std::size_t total) {
    // The loop adds two bytes at a time, so an odd remainder is first made up with one slash. For
    // head "/t", tail "/.git" and total 10, 3 bytes are left: one "/" and one "/." give
    // "/t//./.git". The total must be at least the length of both parts.
    std::string pad((total - head.size() - tail.size()) % 2, '/');
    while (head.size() + pad.size() + tail.size() < total) pad += "/.";
    return head + pad + tail;
}

TEST(AgentTask, RefusesMalformedPointerFiles) {
    // One line ending may follow the path, and no more. The last two cases isolate the size limit:
    // the 8193-byte file is the accepted 8192-byte path plus a single line feed, so only its
    // length can be the reason for refusing it.
    const struct {
        const char* what;
        const char* file;  // below the worktree ("tree") or the metadata entry ("meta")
        std::string (*contents)(const LinkedLayout&);
        bool found;
    } cases[] = {
        {"one line feed", "tree",
         [](const LinkedLayout& l) { return "gitdir: " + l.metadata + "\n"; }, true},
        {"carriage return and line feed", "tree",
         [](const LinkedLayout& l) { return "gitdir: " + l.metadata + "\r\n"; }, true},
        {"two line feeds", "tree",
         [](const LinkedLayout& l) { return "gitdir: " + l.metadata + "\n\n"; }, false},
        {"no space after the colon", "tree",
         [](const LinkedLayout& l) { return "gitdir:" + l.metadata; }, false},
        {"nothing after the prefix", "tree",
         [](const LinkedLayout&) { return std::string("gitdir: "); }, false},
        {"invalid UTF-8", "tree",
         [](const LinkedLayout& l) { return "gitdir: " + l.metadata + "\xFF"; }, false},
        {"0 bytes", "tree", [](const LinkedLayout&) { return std::string(); }, false},
        {"8192 bytes", "meta", [](const LinkedLayout& l) { return padded(l.tree, "/.git", 8192); },
         true},
        {"8193 bytes", "meta",
         [](const LinkedLayout& l) { return padded(l.tree, "/.git", 8192) + "\n"; }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkedLayout layout;
        const std::string file = std::string_view(c.file) == "tree" ? layout.tree + "/.git"
                                                                    : layout.metadata + "/gitdir";
        // Overwrites one pointer of an otherwise sound layout; the other files stay as the
        // constructor wrote them.
        writeFile(file, c.contents(layout));
        EXPECT_EQ(layout.task().checkoutMetadataDirectory().has_value(), c.found);
    }

    // A FIFO in place of the .git file answers at once instead of waiting for a writer.
    LinkedLayout layout;
    // mkfifo fails if the name is taken, so the pointer file has to go first.
    fs::remove(layout.tree + "/.git");
    ASSERT_EQ(::mkfifo((layout.tree + "/.git").c_str(), 0600), 0);
    // A plain blocking open for reading would wait here for a writer that never comes, so a
    // regression shows as a hang rather than a failed expectation.
    EXPECT_FALSE(layout.task().hasOriginalCheckout());
}

TEST(AgentTask, RefusesAMetadataEntryThatBelongsElsewhere) {
    const struct {
        const char* what;
        void (*change)(const LinkedLayout&);
    } cases[] = {
        {"back pointer to another worktree",
         [](const LinkedLayout& l) {
             writeFile(l.metadata + "/gitdir", l.folder.path() + "/other/.git\n");
         }},
        {"no back pointer", [](const LinkedLayout& l) { fs::remove(l.metadata + "/gitdir"); }},
        {"common directory of another repository",
         [](const LinkedLayout& l) {
             // The folder is created so that the refusal comes from its being a different
             // directory from the task's repository, not from its being missing.
             fs::create_directories(l.folder.path() + "/elsewhere");
             writeFile(l.metadata + "/commondir", l.folder.path() + "/elsewhere");
         }},
        {"empty commondir",
         [](const LinkedLayout& l) { writeFile(l.metadata + "/commondir", ""); }},
        {"metadata entry gone", [](const LinkedLayout& l) { fs::remove_all(l.metadata); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LinkedLayout layout;
        // Each change is applied after the layout is complete, and the task's own fields stay
        // correct, so only the state on disk can cause the refusal.
        c.change(layout);
        EXPECT_EQ(layout.task().checkoutMetadataDirectory(), std::nullopt);
        EXPECT_FALSE(layout.task().hasOriginalCheckout());
    }
}

TEST(AgentTask, RecordedIdentityTellsARecreatedMetadataDirectoryApart) {
    LinkedLayout layout;
    // The identity is on the returned task; the task made by layout.task() is a temporary.
    const AgentTask recorded = layout.task().recordingCheckoutIdentity();
    ASSERT_TRUE(recorded.checkoutIdentity);
    EXPECT_EQ(recorded.checkoutIdentity, AgentTask::CheckoutIdentity::of(layout.metadata));
    EXPECT_TRUE(recorded.hasOriginalCheckout());

    // Made again at the same path while the old one still exists, so it cannot get its inode.
    fs::rename(layout.metadata, layout.folder.path() + "/old");
    fs::create_directories(layout.metadata);
    writeFile(layout.metadata + "/commondir", "../..\n");
    writeFile(layout.metadata + "/gitdir", layout.tree + "/.git\n");
    // Path and pointer files are as before, so the recorded identity alone tells the two
    // directories apart. The task on the next line has none recorded and accepts the new
    // directory.
    EXPECT_FALSE(recorded.hasOriginalCheckout());
    EXPECT_TRUE(layout.task().hasOriginalCheckout());

    // With the worktree gone there is no checkout to identify, and recording reports that by
    // throwing instead of returning a task without an identity.
    fs::remove_all(layout.tree);
    try {
        (void)layout.task().recordingCheckoutIdentity();
        FAIL() << "no error";
    } catch (const OmbrixError& error) {
        EXPECT_STREQ(error.what(), "The task's Git checkout is unavailable.");
    }
    EXPECT_EQ(AgentTask::CheckoutIdentity::of(layout.tree), std::nullopt);
    // The file exists, so this shows that an identity is given for directories only.
    EXPECT_EQ(AgentTask::CheckoutIdentity::of(layout.metadata + "/gitdir"), std::nullopt);
}

}  // namespace
}  // namespace ombrix::app
