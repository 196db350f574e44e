/*
 * Exercises loading and saving of JSON and plain text settings on real files in scratch folders.
 * The tests cover what a save must preserve (mode, owner, symbolic link, first backup) and what
 * must be refused with a sentence that names the file. The last test covers the comparison of JSON
 * values, which needs no file.
 */
#include "agent-ipc/settings_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "agent-ipc/tests/installer_test_support.h"

namespace ombrix::agent_ipc {
namespace {

namespace fs = std::filesystem;
using installer_testing::existsAt;
using installer_testing::failureOf;
using installer_testing::modeOf;
using installer_testing::readFile;
using installer_testing::ScratchDirectory;
using installer_testing::writeFile;
using nlohmann::json;

class UmaskScope {
public:
    // umask returns the mask it replaces, which the destructor puts back. The mask belongs to the
    // whole process, so without the restore it would leak into later tests.
    explicit UmaskScope(mode_t mask) : saved_(::umask(mask)) {}
    ~UmaskScope() { ::umask(saved_); }

private:
    mode_t saved_;
};

TEST(SettingsFile, MissingFileLoadsEmptyAndSaveCreatesPrivateFileWithoutBackup) {
    ScratchDirectory dir;
    fs::path path = dir / "a/b/settings.json";
    EXPECT_EQ(SettingsFile::load(path), json::object());
    EXPECT_EQ(TextSettingsFile::load(dir / "none.toml"), "");

    // With a mask of 0 nothing is filtered out, so the 0600 expected below has to come from the
    // save itself.
    UmaskScope open_umask(0);
    SettingsFile::save({{"k", 1}}, path);
    EXPECT_EQ(modeOf(path), 0600u);
    // There was no earlier file, so there is nothing to back up.
    EXPECT_FALSE(existsAt(dir / "a/b/settings.json.ombrix-backup"));
    EXPECT_EQ(SettingsFile::load(path), json({{"k", 1}}));
    // No temporary file is left beside the target.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir / "a/b"), fs::directory_iterator()), 1);
}

TEST(SettingsFile, SaveKeepsModeAndBacksUpOnceWithTheSameMode) {
    ScratchDirectory dir;
    fs::path path = dir / "settings.json";
    fs::path backup = dir / "settings.json.ombrix-backup";
    writeFile(path, "{\"old\": true}", 0644);

    // A restrictive umask must not narrow the file, nor an open one widen it.
    UmaskScope strict_umask(077);
    SettingsFile::save({{"new", 1}}, path);
    // Creating the file with mode 0644 alone would give 0644 & ~077 = 0600 here, so the mode has
    // to be set apart from the creation.
    EXPECT_EQ(modeOf(path), 0644u);
    EXPECT_EQ(modeOf(backup), 0644u);
    EXPECT_EQ(readFile(backup), "{\"old\": true}");

    // The second save must not refresh the backup: it keeps the content from before the first
    // save, not {"new": 1}.
    SettingsFile::save({{"newer", 2}}, path);
    EXPECT_EQ(readFile(backup), "{\"old\": true}");
    EXPECT_EQ(SettingsFile::load(path), json({{"newer", 2}}));
}

// A save run with more rights than the file's owner (sudo) used to leave the replaced file, and
// its backup, owned by the one who ran it.
TEST(SettingsFile, SaveKeepsTheOwnerOfTheFileItReplaces) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to own a file as someone else";
    ScratchDirectory dir;
    fs::path path = dir / "settings.json";
    writeFile(path, "{}", 0640);
    // chown takes bare numbers, so no account with these ids has to exist.
    ASSERT_EQ(::chown(path.c_str(), 4321, 4322), 0);
    SettingsFile::save({{"a", 1}}, path);
    for (const fs::path& file : {path, dir / "settings.json.ombrix-backup"}) {
        struct stat status {};
        ASSERT_EQ(::stat(file.c_str(), &status), 0);
        EXPECT_EQ(status.st_uid, 4321u) << file;
        EXPECT_EQ(status.st_gid, 4322u) << file;
        // The mask drops the file type bits that st_mode also carries and keeps the permission and
        // special bits.
        EXPECT_EQ(status.st_mode & 07777, 0640u) << file;
    }
}

TEST(SettingsFile, ZeroByteFileLoadsEmptyAndIsBackedUp) {
    ScratchDirectory dir;
    fs::path path = dir / "settings.json";
    // Zero bytes count as an empty object, whereas a file holding only white space is refused as
    // invalid JSON by the malformed content test.
    writeFile(path, "", 0640);
    EXPECT_EQ(SettingsFile::load(path), json::object());
    SettingsFile::save(json::object(), path);
    EXPECT_EQ(readFile(dir / "settings.json.ombrix-backup"), "");
    EXPECT_EQ(modeOf(path), 0640u);
}

TEST(SettingsFile, LinkToExistingFileReplacesTargetAndBacksUpBesideTheLink) {
    ScratchDirectory dir;
    // Target and link live in different folders so that the test can tell beside which of them the
    // backup lands.
    fs::path target = dir / "real/settings.json";
    fs::path link = dir / "conf/settings.json";
    writeFile(target, "{\"a\": 1}", 0600);
    fs::create_directories(link.parent_path());
    fs::create_symlink(target, link);

    EXPECT_EQ(SettingsFile::resolved(link), target);
    SettingsFile::save({{"b", 2}}, link);
    // Renaming a new file over the link's own path would turn the link into a regular file and
    // leave the target with its old content.
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(SettingsFile::load(target), json({{"b", 2}}));
    EXPECT_EQ(readFile(dir / "conf/settings.json.ombrix-backup"), "{\"a\": 1}");
    EXPECT_FALSE(existsAt(dir / "real/settings.json.ombrix-backup"));
}

TEST(SettingsFile, DanglingLinkFailsAndNothingIsWritten) {
    ScratchDirectory dir;
    fs::path link = dir / "settings.json";
    fs::create_symlink(dir / "missing/target.json", link);
    // Load and save, for JSON and for text, must all fail with this same sentence.
    std::string sentence =
        link.string() + " is a symbolic link to a missing file; it was left unchanged.";
    EXPECT_EQ(failureOf([&] { SettingsFile::load(link); }), sentence);
    EXPECT_EQ(failureOf([&] { TextSettingsFile::load(link); }), sentence);
    EXPECT_EQ(failureOf([&] { SettingsFile::save(json::object(), link); }), sentence);
    EXPECT_EQ(failureOf([&] { TextSettingsFile::save("x", link); }), sentence);
    // Save creates absent parent folders for an ordinary path, so this checks that it did not do
    // so for the link's target.
    EXPECT_FALSE(existsAt(dir / "missing"));
}

TEST(SettingsFile, MalformedContentFailsWithSentenceNamingTheFile) {
    ScratchDirectory dir;
    fs::path path = dir / "settings.json";
    struct Case {
        const char* bytes;
        const char* ending;
    };
    // Arrays parse but get their own sentence, while bare values such as 12 or null are expected
    // to be reported as not valid JSON. An ending that starts with ";" marks the rows where the
    // text before it may vary.
    const Case cases[] = {
        {"[]", " is not a JSON object; it was left unchanged."},
        {"[1, {}]", " is not a JSON object; it was left unchanged."},
        {"{", "; it was left unchanged."},
        {"   \n", "; it was left unchanged."},
        {"\"text\"", "; it was left unchanged."},
        {"12", "; it was left unchanged."},
        {"null", "; it was left unchanged."},
        {"true", "; it was left unchanged."},
        {"{\"a\": 1,}", "; it was left unchanged."},
        {"// comment\n{}", "; it was left unchanged."},
        {"{\"a\": \"\xFF\"}", "; it was left unchanged."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.bytes);
        writeFile(path, c.bytes);
        std::string message = failureOf([&] { SettingsFile::load(path); });
        EXPECT_TRUE(message.starts_with(path.string())) << message;
        EXPECT_TRUE(message.ends_with(c.ending)) << message;
        // For these rows only the start, the end and this phrase are fixed, which leaves room for
        // detail in between.
        if (std::string_view(c.ending).starts_with(";")) {
            EXPECT_NE(message.find("is not valid JSON"), std::string::npos) << message;
        }
    }
}

TEST(SettingsFile, SerialisedFormIsSortedWithUnescapedSlashAndOneFinalLineFeed) {
    ScratchDirectory dir;
    fs::path path = dir / "settings.json";
    // The keys are given as zeta, alpha and y, x, so the sorted output cannot come from insertion
    // order.
    SettingsFile::save({{"zeta", "/a/b"}, {"alpha", {{"y", 1}, {"x", "é"}}}}, path);
    EXPECT_EQ(
        readFile(path),
        "{\n  \"alpha\": {\n    \"x\": \"é\",\n    \"y\": 1\n  },\n  \"zeta\": \"/a/b\"\n}\n");
}

TEST(TextSettingsFile, SavesBytesVerbatimAndRefusesInvalidUtf8) {
    ScratchDirectory dir;
    fs::path path = dir / "config.toml";
    // No line feed is added to text, unlike the JSON form, which ends with one.
    TextSettingsFile::save("a = 1", path);
    EXPECT_EQ(readFile(path), "a = 1");
    EXPECT_EQ(TextSettingsFile::load(path), "a = 1");

    // Four ways to break UTF-8: an overlong form, an encoded surrogate, a code point above
    // U+10FFFF and a sequence cut off before its last byte.
    for (const char* bad : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "abc\xE2\x82"}) {
        writeFile(path, bad);
        EXPECT_EQ(failureOf([&] { TextSettingsFile::load(path); }),
                  path.string() + " is not valid UTF-8 text; it was left unchanged.");
    }
}

TEST(SettingsFile, NonRegularFileIsRefusedWithoutBlocking) {
    ScratchDirectory dir;
    fs::path fifo = dir / "settings.json";
    // A plain open for reading would wait for a writer that never comes, so a load that opens the
    // path that way would hang here instead of failing.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(failureOf([&] { SettingsFile::load(fifo); }),
              fifo.string() + " is not a regular file; it was left unchanged.");
    // Save has to fail too, but its wording is left open.
    EXPECT_NE(failureOf([&] { SettingsFile::save(json::object(), fifo); }), "");
}

TEST(SettingsFile, JsonEqualityComparesNumbersByValueAndFalseAsZero) {
    struct Case {
        json a;
        json b;
        bool equal;
    };
    // The two rows with large numbers catch lossy comparisons. 18446744073709551615 has the same
    // 64 bits as -1, so a cast to signed would call them equal. 9007199254740993 is 2^53 + 1 and
    // rounds to 9007199254740992 as a double, so comparing through doubles would do the same.
    const Case cases[] = {
        {1, 1.0, true},
        {false, 0, true},
        {true, 1, true},
        {true, 2, false},
        {false, nullptr, false},
        {"1", 1, false},
        {json::array({1, "x"}), json::array({1.0, "x"}), true},
        {json::array({1}), json::array({1, 1}), false},
        {{{"required", false}}, {{"required", 0}}, true},
        {{{"a", 1}}, {{"a", 1}, {"b", 1}}, false},
        {json(std::uint64_t{18446744073709551615u}), json(std::int64_t{-1}), false},
        {json(std::int64_t{9007199254740993}), json(std::int64_t{9007199254740992}), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.a.dump() + " vs " + c.b.dump());
        EXPECT_EQ(jsonEqual(c.a, c.b), c.equal);
        // The swapped call checks symmetry: a comparison that walked only the keys of its first
        // argument would accept {"a": 1} against {"a": 1, "b": 1} in one direction.
        EXPECT_EQ(jsonEqual(c.b, c.a), c.equal);
    }
}

}  // namespace
}  // namespace ombrix::agent_ipc
