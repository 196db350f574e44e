/*
 * Tests the event log's files at the byte level: the line format, size limits, recovery of a torn
 * tail, rotation into previous.jsonl, refusal of unsuitable files and the synchronization of
 * durable writes. Clock, instance and synchronize call are fixed or replaced, so a record's length
 * can be predicted to the byte. Tests seed files in an isolated home, write through
 * AgentEventFiles and then read the files back directly. Sequence numbers belong to the
 * AgentEventFiles object and begin at 1 whatever the seeded files hold.
 */
#include "app/agent/AgentEventFiles.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "AgentTestSupport.h"
#include "app/bridge/OmbrixError.h"

namespace {

namespace fs = std::filesystem;
using namespace ombrix::app;
using namespace ombrix::app::testing;
using nlohmann::json;

constexpr std::int64_t fixedTimeMs = 1'700'000'000'000;
constexpr const char* instance = "0B7C2C4E-58A1-4C39-9D0E-6A4A2D1F3E77";
constexpr std::int64_t hubLimit = 4 * 1024 * 1024;

// By default synchronize reports success without reaching the disk; a test that cares about fsync
// passes its own function.
AgentEventSystem fixedClock(std::function<int(int)> synchronize = [](int) { return 0; }) {
    return {.nowMs = [] { return fixedTimeMs; }, .synchronize = std::move(synchronize)};
}

// An empty string means the body threw nothing. Exceptions other than OmbrixError pass through and
// fail the test.
template <class Body>
std::string failureOf(Body body) {
    try {
        body();
    } catch (const OmbrixError& error) {
        return error.what();
    }
    return "";
}

// The filler is plain x, which JSON does not escape, so one pad byte lengthens the line by exactly
// one byte.
AgentEventRecord padded(std::size_t padBytes, std::string session = "S") {
    return {.event = "session_opened",
            .session = std::move(session),
            .provenance = AgentEventProvenance::Host,
            .fields = {{"pad", std::string(padBytes, 'x')}}};
}

/// A record whose line is exactly `lineBytes` long while the sequence has one digit, found by
/// measuring an unpadded line written to a scratch log.
AgentEventRecord lineOf(std::size_t lineBytes, std::string session = "S") {
    // Measured once, line feed included, with a one-letter session; other sessions must be one
    // letter too or the length is off. The format comes to 180 bytes unpadded, so lineOf(200) pads
    // with 20. A length below the unpadded one would wrap around in the unsigned subtraction.
    static const std::size_t unpadded = [] {
        ScratchDirectory probe;
        AgentEventFiles files((probe.path() / "log").string(), hubLimit, instance, fixedClock());
        files.write(padded(0), false);
        return fs::file_size(probe.path() / "log" / "events.jsonl");
    }();
    return padded(lineBytes - unpadded, std::move(session));
}

// Needs a line feed after the last record. A torn or malformed line makes json::parse throw, so a
// test that gets through here has also shown that its lines are whole.
std::vector<json> records(const std::string& bytes) {
    std::vector<json> parsed;
    for (std::size_t start = 0; start < bytes.size();) {
        const std::size_t end = bytes.find('\n', start);
        parsed.push_back(json::parse(bytes.substr(start, end - start)));
        start = end + 1;
    }
    return parsed;
}

// The parts of a record that show order and origin; the defaulted comparison lets whole vectors be
// compared at once.
struct Summary {
    std::string event;
    std::uint64_t sequence;
    std::string session;
    bool operator==(const Summary&) const = default;
};

std::vector<Summary> summaries(const std::string& bytes) {
    std::vector<Summary> out;
    for (const json& record : records(bytes)) {
        out.push_back({record["event"], record["sequence"], record["session"]});
    }
    return out;
}

class AgentEventFilesTest : public ::testing::Test {
protected:
    fs::path directory() const { return home_ / "data/Ombrix/agent-events"; }
    fs::path file(const char* name) const { return directory() / name; }
    // The marker keeps an absent file apart from one that exists but is empty.
    std::string contents(const char* name) const { return readFile(file(name)).value_or("<none>"); }
    // Each call starts a new writer with its own numbering, on the same directory.
    AgentEventFiles make(std::int64_t limit = hubLimit, AgentEventSystem system = fixedClock()) {
        return AgentEventFiles(directory().string(), limit, instance, std::move(system));
    }
    /// The directory made as the store makes it, for cases that place files first.
    void createDirectory() {
        // The mode is set explicitly because create_directories applies the umask, and a directory
        // that is not 0700 is refused.
        fs::create_directories(directory()), fs::permissions(directory(), fs::perms::owner_all);
    }

    IsolatedHome home_;
};

TEST_F(AgentEventFilesTest, RecordIsOneSortedLineWithEscapedSlashesAndRawUtf8) {
    AgentEventFiles files = make();
    files.write({.event = "session_opened",
                 .session = "S",
                 .provenance = AgentEventProvenance::ProgramUntrusted,
                 .fields = {{"path", "/tmp/\xC3\xA9"}, {"count", 2}, {"known", nullptr}}},
                false);
    // Keys come out sorted, slashes as \/ and a null field is kept. The two bytes of the accented
    // letter sit outside the raw literals, where escapes such as \xC3 would not be interpreted.
    EXPECT_EQ(contents("events.jsonl"),
              std::string(R"({"event":"session_opened","fields":{"count":2,"known":null,)"
                          R"("path":"\/tmp\/)") +
                  "\xC3\xA9" +
                  R"("},"instance":"0B7C2C4E-58A1-4C39-9D0E-6A4A2D1F3E77",)"
                  R"("provenance":"program_untrusted","sequence":1,"session":"S",)"
                  R"("time_ms":1700000000000,"version":1})"
                  "\n");
    // The write made the directory and the files itself, so these modes are the ones the store
    // sets.
    EXPECT_EQ(fs::status(directory()).permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(file("events.jsonl")).permissions(),
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(fs::exists(file("writer.lock")));
}

// The largest accepted line is 8192 bytes at the 4 MiB limit but 3584 at 4096, which is 512 less
// than the segment; one byte more is refused in both. A limit of 1000 behaves as 4096. A record
// that would pass the limit moves the segment to previous.jsonl first, while one that ends exactly
// on it stays: 3796 + 300 = 4096.
TEST_F(AgentEventFilesTest, LimitsRecoveryAndRotation) {
    const std::string refused = "Event exceeds its storage limit.";
    // 4091 letters and a line feed make 4092 bytes, 4 short of the limit, so a 300-byte line has
    // to rotate. The former previous.jsonl is replaced, which is why the rotation record says that
    // older segments may be missing.
    const std::string nearlyFull = std::string(4096 - 4 - 1, 'o') + "\n";
    const json dropped = {{"event", "incomplete_record_dropped"}};
    const json rotated = {{"event", "retention_rotated"}};
    // Three rows cover the search for the last line feed. Two 8-byte lines and 10 torn bytes keep
    // 16 and drop 10. With 8193 bytes after the only line feed, it lies outside the last 8193
    // bytes and the whole 8201 are dropped. With 8192 after it, it is the first byte of that
    // range, so 8 bytes stay.
    struct Case {
        const char* name;
        std::int64_t limit;
        std::string events;    // "events.jsonl" before the write ("" = absent)
        std::string previous;  // "previous.jsonl" before the write ("" = absent)
        // Length of the line to be written, its line feed included.
        std::size_t lineBytes;
        // Empty when the write must succeed.
        std::string error;
        std::vector<Summary> expected;  // the records after the seeded bytes that stay
        std::size_t keptBytes = 0;      // the seeded bytes of "events.jsonl" that stay
        json firstFields = nullptr;     // fields of the first new record, when it is the store's
        // The last row sets this although its file was torn: the 4 torn bytes are cut first,
        // leaving 4001. The recovery record does not fit into the remaining 95 bytes, so it
        // rotates the segment and the rotation record takes number 1 ahead of it.
        std::string previousAfter = "<none>";
    } cases[] = {
        {"a line of 8192 bytes", hubLimit, "", "", 8192, "", {{"session_opened", 1, "P"}}},
        {"a line of 8193 bytes", hubLimit, "", "", 8193, refused, {}},
        {"3584 bytes at a limit of 4096", 4096, "", "", 3584, "", {{"session_opened", 1, "P"}}},
        {"3585 bytes at a limit of 4096", 4096, "", "", 3585, refused, {}},
        {"a limit of 1000 accepts as 4096", 1000, "", "", 3584, "", {{"session_opened", 1, "P"}}},
        {"a limit of 1000 refuses as 4096", 1000, "", "", 3585, refused, {}},
        {"a 10-byte torn tail after complete lines",
         hubLimit,
         "{\"a\":1}\n{\"b\":2}\n0123456789",
         "",
         300,
         "",
         {{"incomplete_record_dropped", 1, "P"}, {"session_opened", 2, "P"}},
         16,
         {{"dropped_bytes", 10}}},
        {"no line feed in the last 8193 bytes",
         hubLimit,
         "{\"a\":1}\n" + std::string(8193, 'x'),
         "",
         300,
         "",
         {{"incomplete_record_dropped", 1, "P"}, {"session_opened", 2, "P"}},
         0,
         {{"dropped_bytes", 8 + 8193}}},
        {"a line feed as the first of the last 8193 bytes",
         hubLimit,
         "{\"a\":1}\n" + std::string(8192, 'x'),
         "",
         300,
         "",
         {{"incomplete_record_dropped", 1, "P"}, {"session_opened", 2, "P"}},
         8,
         {{"dropped_bytes", 8192}}},
        {"a segment 4 bytes short of its limit",
         4096,
         nearlyFull,
         "older\n",
         300,
         "",
         {{"retention_rotated", 1, "host"}, {"session_opened", 2, "P"}},
         0,
         {{"older_segments_may_be_missing", true}},
         nearlyFull},
        {"a segment that ends exactly at the limit",
         4096,
         std::string(4096 - 300 - 1, 'o') + "\n",
         "",
         300,
         "",
         {{"session_opened", 1, "P"}},
         4096 - 300},
        {"a torn tail whose recovery record rotates",
         4096,
         std::string(4000, 'x') + "\ntorn",
         "",
         300,
         "",
         {{"retention_rotated", 1, "host"},
          {"incomplete_record_dropped", 2, "P"},
          {"session_opened", 3, "P"}},
         0,
         {{"older_segments_may_be_missing", true}},
         std::string(4000, 'x') + "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts from an empty directory, so no segment or lock file carries over from
        // the one before.
        fs::remove_all(directory());
        createDirectory();
        if (!c.events.empty()) writeFile(file("events.jsonl"), c.events);
        if (!c.previous.empty()) writeFile(file("previous.jsonl"), c.previous);
        AgentEventFiles files = make(c.limit);
        // Limits below 4096 are raised to it.
        EXPECT_EQ(files.segmentLimit(), std::max<std::int64_t>(c.limit, 4096));
        EXPECT_EQ(failureOf([&] { files.write(lineOf(c.lineBytes, "P"), false); }), c.error);

        EXPECT_EQ(contents("previous.jsonl"), c.previousAfter);
        if (!c.error.empty()) {
            // A refusal for size comes before anything is put into the log: events.jsonl is not
            // even created.
            EXPECT_EQ(contents("events.jsonl"), "<none>");
            continue;
        }
        const std::string after = contents("events.jsonl");
        // Bytes before the cut must stay as they were; what follows them is parsed as new records.
        EXPECT_EQ(after.substr(0, c.keptBytes), c.events.substr(0, c.keptBytes));
        const std::string added = after.substr(c.keptBytes);
        EXPECT_EQ(summaries(added), c.expected);
        if (!c.firstFields.is_null()) {
            // Recovery and rotation records are the store's own, so they carry host, whatever
            // record set them off.
            EXPECT_EQ(records(added).front()["provenance"], "host");
            EXPECT_EQ(records(added).front()["fields"], c.firstFields);
        }
        // The pending record is the last line, whole.
        const std::size_t lastStart = added.rfind('\n', added.size() - 2) + 1;
        // The search starts one byte before the final line feed and so finds the end of the line
        // before. With a single line it finds nothing, and npos + 1 wraps to 0, the start.
        EXPECT_EQ(added.size() - lastStart, c.lineBytes);
    }
}

TEST_F(AgentEventFilesTest, RefusedRecordKeepsItsNumber) {
    AgentEventFiles files = make();
    EXPECT_EQ(failureOf([&] { files.write(lineOf(8193), false); }),
              "Event exceeds its storage limit.");
    // The refused record has used up number 1, so the first line in the file is number 2. Readers
    // of the log can meet such gaps.
    files.write(lineOf(200), false);
    EXPECT_EQ(summaries(contents("events.jsonl")),
              (std::vector<Summary>{{"session_opened", 2, "S"}}));
}

TEST_F(AgentEventFilesTest, TornTailInTheSameLaunchLeavesNoGapInTheNumbering) {
    AgentEventFiles files = make();
    files.write(lineOf(200, "A"), false);
    files.write(lineOf(200, "A"), false);
    const std::string good = contents("events.jsonl");
    // Adds 10 torn bytes behind the back of a writer that has already used numbers 1 and 2.
    writeFile(file("events.jsonl"), good + "0123456789");

    // The recovery record takes 3 and the pending record 4, and both carry the pending record's
    // session, B, not that of the earlier lines.
    files.write(lineOf(200, "B"), true);
    const std::string after = contents("events.jsonl");
    EXPECT_EQ(after.substr(0, good.size()), good);
    EXPECT_EQ(summaries(after), (std::vector<Summary>{{"session_opened", 1, "A"},
                                                      {"session_opened", 2, "A"},
                                                      {"incomplete_record_dropped", 3, "B"},
                                                      {"session_opened", 4, "B"}}));
    EXPECT_EQ(records(after)[2]["fields"], (json{{"dropped_bytes", 10}}));
}

TEST_F(AgentEventFilesTest, ReadReturnsPreviousThenCurrentByteForByte) {
    AgentEventFiles files = make();
    // With neither segment present the result is empty, not an error; further down, either one may
    // be missing by itself.
    EXPECT_EQ(files.read(), "");
    writeFile(file("events.jsonl"), "current\n");
    EXPECT_EQ(files.read(), "current\n");
    writeFile(file("previous.jsonl"), "older\n");
    EXPECT_EQ(files.read(), "older\ncurrent\n");
    fs::remove(file("events.jsonl"));
    EXPECT_EQ(files.read(), "older\n");
}

/// Everything below a folder as lstat sees it, with file contents and link targets.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        struct stat info {};
        ::lstat(entry.path().c_str(), &info);
        // The mode holds the file type as well, and the link count would reveal a hard link that
        // was added or removed.
        std::string state = std::to_string(info.st_mode) + "/" + std::to_string(info.st_nlink);
        if (S_ISLNK(info.st_mode)) state += " -> " + fs::read_symlink(entry.path()).string();
        // Contents are read for regular files alone: opening the FIFO case for reading would block
        // without a writer.
        if (S_ISREG(info.st_mode)) state += " " + readFile(entry.path()).value_or("?");
        entries[entry.path().string()] = state;
    }
    return entries;
}

/// A child process holding the lock on `path` until the returned holder is dropped.
std::shared_ptr<void> lockInOtherProcess(const fs::path& path) {
    // One pipe reports that the lock was tried, the other keeps the child alive. A second process
    // is used so that the lock is held by a real outside owner.
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) return nullptr;
    const pid_t child = ::fork();
    // The child closes its copy of the release pipe's write end; otherwise its read below would
    // never see the end of file when the parent closes its own.
    if (child == 0) {
        ::close(ready[0]), ::close(release[1]);
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Without LOCK_NB a lock already taken would hang the child, and the parent with it; this
        // way it answers n and the expectation fails.
        char byte = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &byte, 1);
        (void)!::read(release[0], &byte, 1);
        ::_exit(0);
    }
    char byte = 0;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    EXPECT_EQ(byte, 'y');
    ::close(ready[0]), ::close(ready[1]), ::close(release[0]);
    // A shared_ptr runs its deleter even for a null pointer, so it serves as a scope guard.
    // Closing the pipe ends the child's read, and waitpid returns once the child has exited, so
    // the lock is free when the holder is gone.
    return std::shared_ptr<void>(nullptr, [child, fd = release[1]](void*) {
        ::close(fd);
        ::waitpid(child, nullptr, 0);
    });
}

TEST_F(AgentEventFilesTest, RefusesUnsafeFilesAndRepairsNothing) {
    const std::string openRefused = "Cannot open private event file.";
    const std::string unsafe = "Unsafe or oversized event file.";
    const std::string directoryRefused =
        "Event directory must be owned by you with mode 0700 and cannot be a symlink.";
    const std::string locked = "Another Ombrix instance owns event recording.";
    // Target of the symbolic links. It lies inside the snapshot, so a write that followed a link
    // would show up as changed contents.
    const fs::path outside = home_ / "data/outside.txt";
    struct Case {
        const char* name;
        // Prepares the directory and returns what must stay alive during the case: the lock
        // holder, or null when nothing is held.
        std::function<std::shared_ptr<void>(const fs::path& dir)> arrange;
        std::string writeError;
        // Empty for the two writer.lock cases: reading does not need the lock, so it works while
        // another process holds it.
        std::string readError;
    } cases[] = {
        {"events.jsonl is a symbolic link to another file",
         [&](const fs::path& dir) {
             fs::create_symlink(outside, dir / "events.jsonl");
             return nullptr;
         },
         openRefused, openRefused},
        {"events.jsonl has a second hard link",
         [&](const fs::path& dir) {
             writeFile(dir / "events.jsonl", "{}\n");
             fs::create_hard_link(dir / "events.jsonl", home_ / "data/second-link");
             return nullptr;
         },
         unsafe, unsafe},
        {"events.jsonl has mode 0644",
         [](const fs::path& dir) {
             writeFile(dir / "events.jsonl", "{}\n", 0644);
             return nullptr;
         },
         unsafe, unsafe},
        {"events.jsonl is a FIFO",
         [](const fs::path& dir) {
             ::mkfifo((dir / "events.jsonl").c_str(), 0600);
             return nullptr;
         },
         unsafe, unsafe},
        {"events.jsonl is larger than the limit",
         [](const fs::path& dir) {
             // 4096 letters and a line feed are 4097 bytes, one more than the limit used below.
             writeFile(dir / "events.jsonl", std::string(4096, 'x') + "\n");
             return nullptr;
         },
         unsafe, unsafe},
        {"previous.jsonl is a symbolic link when the segment rotates",
         [&](const fs::path& dir) {
             // 4001 bytes plus a 200-byte line pass 4096, which forces the rotation that then
             // meets the link.
             writeFile(dir / "events.jsonl", std::string(4000, 'x') + "\n");
             fs::create_symlink(outside, dir / "previous.jsonl");
             return nullptr;
         },
         openRefused, openRefused},
        {"writer.lock is a symbolic link",
         [&](const fs::path& dir) {
             fs::create_symlink(outside, dir / "writer.lock");
             return nullptr;
         },
         openRefused, ""},
        {"the directory has mode 0755",
         [](const fs::path& dir) {
             fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read |
                                      fs::perms::group_exec | fs::perms::others_read |
                                      fs::perms::others_exec);
             return nullptr;
         },
         directoryRefused, directoryRefused},
        {"the directory is a symbolic link to a private folder",
         [&](const fs::path& dir) {
             // The link leads to a directory of mode 0700, so the refusal is due to the link and
             // not to the permissions.
             fs::remove(dir);
             fs::create_directory(home_ / "data/elsewhere");
             fs::permissions(home_ / "data/elsewhere", fs::perms::owner_all);
             fs::create_directory_symlink(home_ / "data/elsewhere", dir);
             return nullptr;
         },
         directoryRefused, directoryRefused},
        {"a regular file where a folder above it belongs",
         [](const fs::path& dir) {
             // Puts a file in place of the parent folder, so creating the event directory fails
             // with ENOTDIR.
             fs::remove_all(dir.parent_path());
             writeFile(dir.parent_path(), "a file\n");
             return nullptr;
         },
         "Cannot create event directory: Not a directory (os error 20).",
         "Cannot create event directory: Not a directory (os error 20)."},
        {"another process holds writer.lock",
         [](const fs::path& dir) { return lockInOtherProcess(dir / "writer.lock"); }, locked, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(home_ / "data");
        createDirectory();
        writeFile(outside, "not a log\n");
        // Held until the end of the iteration; dropping it earlier would free the lock before the
        // writes are tried. The snapshot follows, so it includes what the case arranged.
        const std::shared_ptr<void> held = c.arrange(directory());
        const auto before = snapshot(home_ / "data");

        AgentEventFiles files = make(4096);
        // The durable and the queued form must be refused with the same error, and the first
        // refusal must not have repaired anything that would let the second pass.
        EXPECT_EQ(failureOf([&] { files.write(lineOf(200), true); }), c.writeError);
        EXPECT_EQ(failureOf([&] { files.write(lineOf(200), false); }), c.writeError);
        EXPECT_EQ(failureOf([&] { (void)files.read(); }), c.readError);
        auto after = snapshot(home_ / "data");
        // writer.lock is the one file a refused write may leave behind, empty.
        if (!before.contains((directory() / "writer.lock").string())) {
            // Forgiven just where the case did not place the file itself; a writer.lock that was
            // there before has to be unchanged.
            after.erase((directory() / "writer.lock").string());
        }
        EXPECT_EQ(after, before);
    }
}

TEST_F(AgentEventFilesTest, RecordsInsideADurableWriteAreNotSynchronizedOnTheirOwn) {
    std::vector<bool> directories;
    // Notes for each synchronize call whether the descriptor is a directory, and reports success.
    const auto recordingSync = [&](int fd) {
        struct stat info {};
        ::fstat(fd, &info);
        directories.push_back(S_ISDIR(info.st_mode));
        return 0;
    };
    // A torn tail whose recovery record rotates the segment: three records, two fsyncs.
    createDirectory();
    // Cutting the 4 torn bytes leaves 4001, so the recovery record has to rotate the segment.
    writeFile(file("events.jsonl"), std::string(4000, 'x') + "\ntorn");
    AgentEventFiles files = make(4096, fixedClock(recordingSync));
    files.write(lineOf(200), true);
    // First the file, then its directory, once for the whole write and not once per record.
    EXPECT_EQ(directories, (std::vector<bool>{false, true}));
    EXPECT_EQ(summaries(contents("events.jsonl")).size(), 3u);
}

}  // namespace
