/*
 * Tests the event store as its callers use it: appends are queued from any thread, written in
 * order, and failures are reported on the main queue. exportLog comes after the appends queued
 * before it, so the tests use it to wait for them. Error handlers run when the main queue is
 * driven, which is why tests end with run_pending or wait with run_until; without that a reported
 * failure would go unseen. Durable appends are tasks that end after synchronization.
 */
#include "app/agent/AgentEventStore.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AgentTestSupport.h"
#include "app/bridge/OmbrixError.h"

namespace {

namespace fs = std::filesystem;
using namespace ombrix;
using namespace ombrix::app;
using namespace ombrix::app::testing;
using Value = app_json::Value;

class AgentEventStoreTest : public ::testing::Test {
protected:
    fs::path directory() const { return home_ / "data/Ombrix/agent-events"; }

    IsolatedHome home_;
    dispatch::LoopQueue mainQueue_;
    // Declared after the queue it refers to, so it is destroyed before it.
    dispatch::MainQueueBinding binding_{mainQueue_};
};

TEST_F(AgentEventStoreTest, WriterCutInsideALineIsRecoveredByTheNextProcess) {
    // The child's kernel writes the first 1000 bytes of the log and kills it inside its second
    // line; the next store must drop exactly the torn bytes before its own first record.
    const pid_t child = ::fork();
    // A process of its own is needed because the signal kills the writer. Status 127 means that
    // exec failed, and the signal check below then prints it.
    if (child == 0) {
        ::execl(OMBRIX_AGENT_EVENT_WRITER, OMBRIX_AGENT_EVENT_WRITER, directory().c_str(), "1000",
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    // SIGXFSZ is raised when a write passes the process's file size limit. A write that crosses
    // the limit is cut at it, which leaves exactly 1000 bytes.
    EXPECT_EQ(WTERMSIG(status), SIGXFSZ);
    const std::string torn = readFile(directory() / "events.jsonl").value();
    ASSERT_EQ(torn.size(), 1000u);
    // Without any line feed npos + 1 wraps to 0, which the next assertion catches.
    const std::size_t firstLine = torn.find('\n') + 1;
    ASSERT_GT(firstLine, 0u);

    AgentEventStore store(directory().string(), AgentEventStore::hubSegmentLimit);
    store.appendLater("session_closed", "next", AgentEventProvenance::Host, Value::object(),
                      [](std::string message) { ADD_FAILURE() << message; });
    const std::string log = store.exportLog();
    EXPECT_EQ(log.substr(0, firstLine), torn.substr(0, firstLine));

    const std::vector<Value> lines = logRecords(log);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["session"], "child");
    EXPECT_EQ(lines[0]["sequence"], 1);
    EXPECT_EQ(lines[1]["event"], "incomplete_record_dropped");
    EXPECT_EQ(lines[1]["session"], "next");
    EXPECT_EQ(lines[1]["provenance"], "host");
    // What is dropped is the part after the first line: if that line took 600 bytes, the count
    // would be 400.
    EXPECT_EQ(lines[1]["fields"], (Value{{"dropped_bytes", 1000 - firstLine}}));
    // Numbering restarts with the new store, so a sequence number identifies a record just
    // together with its instance.
    EXPECT_EQ(lines[1]["sequence"], 1);
    EXPECT_EQ(lines[2]["event"], "session_closed");
    EXPECT_EQ(lines[2]["sequence"], 2);
    for (const std::size_t i : {1, 2}) EXPECT_EQ(lines[i]["instance"], store.instance());
    EXPECT_NE(lines[0]["instance"], store.instance());
    mainQueue_.run_pending();
}

TEST_F(AgentEventStoreTest, RecordsFromManyThreadsAreNumberedInQueueOrder) {
    AgentEventStore store(directory().string(), AgentEventStore::hubSegmentLimit);
    // Creating the store touches no disk; the directory appears with the first write.
    EXPECT_FALSE(fs::exists(directory()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < 50; ++i) {
                store.appendLater("agent_activity_reported", std::to_string(t),
                                  AgentEventProvenance::ProgramUntrusted, {{"index", i}},
                                  [](std::string message) { ADD_FAILURE() << message; });
            }
        });
    }
    // Once the threads have ended, their 8 × 50 = 400 appends are queued, and the export below
    // comes after them.
    for (std::thread& thread : threads) thread.join();

    const std::vector<Value> lines = logRecords(store.exportLog());
    ASSERT_EQ(lines.size(), 400u);
    // The next index expected from each thread. Threads may interleave freely, but within one
    // thread the indexes must count up from 0.
    std::vector<int> next(8, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        // Numbers follow the order of the lines without gaps, so they are given out in the order
        // of writing and not by the calling threads.
        EXPECT_EQ(lines[i]["sequence"], i + 1);
        // Each thread's records keep the order it queued them in.
        const int thread = std::stoi(lines[i]["session"].get<std::string>());
        EXPECT_EQ(lines[i]["fields"]["index"], next[thread]++);
    }
    mainQueue_.run_pending();
}

TEST_F(AgentEventStoreTest, QueuedFailureReachesItsHandlerOnTheMainQueue) {
    fs::create_directories(directory());
    // Mode 0750 instead of 0700, which makes the queued write fail.
    fs::permissions(directory(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    AgentEventStore store(directory().string(), AgentEventStore::hubSegmentLimit);
    std::vector<std::string> messages;
    store.appendLater("session_opened", "S", AgentEventProvenance::Host, Value::object(),
                      [&](std::string message) {
                          EXPECT_TRUE(mainQueue_.is_current());
                          messages.push_back(std::move(message));
                      });
    // The handler runs while this loop drives the main queue, so `messages` needs no lock.
    ASSERT_TRUE(mainQueue_.run_until([&] { return !messages.empty(); }));
    EXPECT_EQ(messages, std::vector<std::string>{"Event directory must be owned by you with mode "
                                                 "0700 and cannot be a symlink."});
}

TEST_F(AgentEventStoreTest, WriterLockIsHeldUntilTheStoreGoes) {
    const std::string locked = "Another Ombrix instance owns event recording.";
    std::vector<std::string> failures;
    const auto collect = [&](std::string message) { failures.push_back(std::move(message)); };
    // Held by pointer so that it can be destroyed in the middle of the test.
    auto first = std::make_unique<AgentEventStore>(directory().string(), 4096);
    AgentEventStore second(directory().string(), 4096);

    // The export makes sure that this append has been written, and the lock taken, before the
    // second store tries; otherwise either of them could win.
    first->appendLater("a", "S", AgentEventProvenance::Host, Value::object(), collect);
    (void)first->exportLog();
    second.appendLater("b", "S", AgentEventProvenance::Host, Value::object(), collect);
    (void)second.exportLog();
    first->appendLater("c", "S", AgentEventProvenance::Host, Value::object(), collect);
    // Destroying the store still writes the queued record c, as the export below shows, and then
    // gives up the lock, so the second store can take it for d.
    first.reset();
    second.appendLater("d", "S", AgentEventProvenance::Host, Value::object(), collect);
    const std::vector<Value> lines = logRecords(second.exportLog());
    // Delivers the refusal of b to `failures` before it is checked.
    mainQueue_.run_pending();

    EXPECT_EQ(failures, std::vector<std::string>{locked});
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["event"], "a");
    EXPECT_EQ(lines[1]["event"], "c");
    EXPECT_EQ(lines[2]["event"], "d");
    // A record refused at the lock has taken no number.
    EXPECT_EQ(lines[2]["sequence"], 1);
}

TEST_F(AgentEventStoreTest, ExportIsBothSegmentsByteForByte) {
    AgentEventStore store(directory().string(), 4096);
    EXPECT_EQ(store.exportLog(), "");
    // 40 records are more than 4096 bytes once they average over 102, which these lines do, so the
    // segment rotates on the way.
    for (int i = 0; i < 40; ++i) {
        store.appendLater("session_opened", "S", AgentEventProvenance::Host,
                          {{"path", "/tmp/" + std::to_string(i)}},
                          [](std::string message) { ADD_FAILURE() << message; });
    }
    const std::string exported = store.exportLog();
    const std::string previous = readFile(directory() / "previous.jsonl").value_or("");
    const std::string current = readFile(directory() / "events.jsonl").value_or("");
    // An empty file here would mean that no rotation took place and that the comparison below
    // proves little.
    ASSERT_FALSE(previous.empty());
    EXPECT_EQ(exported, previous + current);
    EXPECT_LE(previous.size(), 4096u);
    EXPECT_NE(exported.find(R"("path":"\/tmp\/39")"), std::string::npos);
    mainQueue_.run_pending();
}

TEST_F(AgentEventStoreTest, DurableAppendEndsOnlyAfterBothSynchronizations) {
    // Guards `calls`, which the replaced synchronize function fills outside the test's own thread.
    std::mutex mutex;
    std::vector<std::string> calls;
    // Index of the synchronize call that is to fail, counted from 0; -1 lets them succeed.
    int failing = -1;
    AgentEventSystem system = AgentEventSystem::standard();
    system.synchronize = [&](int fd) {
        struct stat info {};
        ::fstat(fd, &info);
        std::lock_guard guard(mutex);
        calls.push_back(S_ISDIR(info.st_mode) ? "directory" : "file");
        // The call was added just above, so size - 1 is its own index: with failing = 1 the file's
        // fsync passes and the directory's fails.
        if (static_cast<int>(calls.size()) - 1 == failing) {
            // The store puts errno into the message for the file, which gives os error 5 in the
            // table; the directory's message has no such part.
            errno = EIO;
            return -1;
        }
        return ::fsync(fd);
    };
    struct Case {
        const char* name;
        bool durable;
        int failing;
        std::vector<std::string> calls;
        std::string error;
    } cases[] = {
        {"queued", false, -1, {}, ""},
        {"durable", true, -1, {"file", "directory"}, ""},
        {"durable, the file's fsync fails",
         true,
         0,
         {"file"},
         "Cannot synchronize event file: Input/output error (os error 5)."},
        {"durable, the directory's fsync fails",
         true,
         1,
         {"file", "directory"},
         "Cannot synchronize event directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(directory());
        calls.clear();
        // Set before the store exists, so no synchronization can still see the previous case's
        // value.
        failing = c.failing;
        AgentEventStore store(directory().string(), AgentEventStore::hubSegmentLimit, system);
        std::string error;
        if (c.durable) {
            Task<void> task = store.appendDurably("execution_requested", "S",
                                                  AgentEventProvenance::Host, Value::object());
            task.start();
            ASSERT_TRUE(mainQueue_.run_until([&] { return task.is_done(); }));
            // The task has ended: both fsyncs are behind it, or its error is the failed one's.
            std::lock_guard guard(mutex);
            EXPECT_EQ(calls, c.calls);
            // A failed append surfaces when the task's result is fetched, not through a handler as
            // with appendLater.
            try {
                task.get();
            } catch (const Error& failure) {
                error = failure.message();
            }
        } else {
            store.appendLater("session_opened", "S", AgentEventProvenance::Host, Value::object(),
                              [&](std::string message) { error = std::move(message); });
            (void)store.exportLog();
            mainQueue_.run_pending();
            // Queued appends are written without any fsync, so the list stays empty.
            EXPECT_EQ(calls, c.calls);
        }
        EXPECT_EQ(error, c.error);
        // The record is in the file even where its fsync failed: the error says that durability is
        // not assured, not that the line was taken back.
        EXPECT_EQ(logRecords(readFile(directory() / "events.jsonl").value_or("")).size(), 1u);
    }
}

TEST(AgentEventStoreDigest, IsLowerCaseHexOfTheUtf8) {
    EXPECT_EQ(AgentEventStore::digest(""),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(AgentEventStore::digest("abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // The letter goes into the digest as its two UTF-8 bytes, C3 A9.
    EXPECT_EQ(AgentEventStore::digest("\xC3\xA9"),
              "4a99557e4033c3539de2eb65472017cad5f9557f7a0625a09f1c3f6e2ba69c4c");
}

}  // namespace
