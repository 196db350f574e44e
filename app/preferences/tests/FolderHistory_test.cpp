/*
 * Clears folder histories in a scratch home and checks what happens to the real files, from the
 * choice of path to a live zsh pane. The fixture's ScratchHome points HOME and the XDG variables
 * at a fresh folder first, so calls without a path reach the fixture's own file. Failures are
 * compared as whole sentences through failureOf, where an empty string means that nothing was
 * thrown. The last test types into a shell run by the engine and shows that the shell's writer and
 * the clearing agree on the path and the lock.
 */
#include "app/preferences/FolderHistory.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/preferences/tests/preferences_test_support.h"

namespace ombrix::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::engineData;
using testing::failureOf;
using testing::modeOf;
using testing::readFile;
using testing::ScopedEnvironment;
using testing::ScratchHome;
using testing::writeFile;
using testing::ZshLockHolder;

constexpr const char* content = "/work\tmake test\n";

class FolderHistory : public ::testing::Test {
protected:
    // Declared first because members initialise in order: the environment is redirected before the
    // paths below are built, and restored after they are gone.
    ScratchHome home;
    fs::path folder = home / ".local/share/Ombrix";
    fs::path file = folder / "folder-history";
    fs::path lock = folder / "folder-history.lock";
};

TEST_F(FolderHistory, DefaultFileIsInTheDataFolderAndTheVariableMustBeBounded) {
    EXPECT_EQ(folderHistoryFile(), file.string());
    {
        ScopedEnvironment empty("OMBRIX_FOLDER_HISTORY_FILE", "");
        EXPECT_EQ(folderHistoryFile(), file.string());
    }
    {
        ScopedEnvironment chosen("OMBRIX_FOLDER_HISTORY_FILE", "/elsewhere/history");
        EXPECT_EQ(folderHistoryFile(), "/elsewhere/history");
    }
    // 4096 bytes is the limit, counted in bytes: 2048 two-byte characters after "/" exceed it.
    std::string twoByte;
    for (int i = 0; i < 2048; ++i) twoByte += "\u00e9";
    // Both long paths come to 4097 bytes, one over the limit: 1 + 4096 and 1 + 2 × 2048. The
    // second is just 2049 characters, so a count of characters would let it through.
    for (const std::string& bad :
         {std::string("relative/history"), "/" + std::string(4096, 'a'), "/" + twoByte}) {
        ScopedEnvironment chosen("OMBRIX_FOLDER_HISTORY_FILE", bad);
        EXPECT_EQ(failureOf([] { clearFolderHistory(); }),
                  "Command history must use a bounded absolute path.");
    }
    ScopedEnvironment longest("OMBRIX_FOLDER_HISTORY_FILE", "/" + std::string(4095, 'a'));
    EXPECT_EQ(folderHistoryFile().size(), 4096u);
}

TEST_F(FolderHistory, MissingFolderOrFileIsNothingToClear) {
    EXPECT_EQ(failureOf([] { clearFolderHistory(); }), "");
    EXPECT_FALSE(fs::exists(folder));
    fs::create_directories(folder);
    // create_directories follows the umask, and a folder that others can write to is refused, so
    // the mode is fixed before clearing.
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
    EXPECT_EQ(failureOf([] { clearFolderHistory(); }), "");
    EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(FolderHistory, ClearingTruncatesTheFileAndLeavesAPrivateLock) {
    writeFile(file, content);
    // The inode number tells truncation from replacement: a new file renamed over this one would
    // have another number.
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    clearFolderHistory(file.string());
    // Emptied in place, never replaced.
    struct stat after {};
    ASSERT_EQ(::stat(file.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, 0);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(lock), 0600u);
    EXPECT_EQ(fs::status(lock).type(), fs::file_type::regular);
    // The lock stays, and a second clearing reuses it.
    writeFile(file, content);
    clearFolderHistory();
    EXPECT_EQ(fs::file_size(file), 0u);
}

TEST_F(FolderHistory, UnsafeFilesAndFoldersAreRefusedAndKeepTheirContent) {
    struct Case {
        const char* what;
        // Runs on a valid history and spoils one thing, so the sentence can only come from that.
        std::function<void()> arrange;
        const char* sentence;
    };
    const Case cases[] = {
        {"file readable by others", [&] { fs::permissions(file, fs::perms(0644)); },
         "Command history must be a private regular file without links."},
        {"hard link elsewhere", [&] { fs::create_hard_link(file, home / "copy"); },
         "Command history must be a private regular file without links."},
        {"symbolic link in its place",
         [&] {
             fs::rename(file, home / "real");
             fs::create_symlink(home / "real", file);
         },
         "Command history must be a private regular file without links."},
        {"folder in place of the file",
         [&] {
             fs::remove(file);
             fs::create_directory(file);
         },
         "Command history must be a private regular file without links."},
        {"group-writable folder", [&] { fs::permissions(folder, fs::perms(0770)); },
         "Command history directory must be owned by you and not writable by others."},
        {"folder is a symbolic link",
         [&] {
             fs::rename(folder, home / "moved");
             fs::create_directory_symlink(home / "moved", folder);
         },
         "Cannot safely open the command history directory."},
        {"folder is a file",
         [&] {
             fs::remove_all(folder);
             writeFile(folder, content);
         },
         "Cannot safely open the command history directory."},
        {"lock readable by others", [&] { writeFile(lock, "", 0644); },
         "Command history lock must be a private regular file without links."},
        {"lock is a symbolic link", [&] { fs::create_symlink(home / "elsewhere", lock); },
         "Cannot safely open the command history lock."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // An earlier case may have left the folder writable by its group, or a link or plain file
        // in its place. Removing it lets writeFile build a fresh one with mode 0700.
        fs::remove_all(home / ".local");
        for (const char* leftover : {"copy", "real", "moved", "elsewhere"})
            fs::remove_all(home / leftover);
        writeFile(file, content);
        c.arrange();
        EXPECT_EQ(failureOf([] { clearFolderHistory(); }), c.sentence);
        // Two cases leave no regular file at this path. For the linked ones the check follows the
        // link, so the moved content is compared as well.
        if (fs::is_regular_file(file)) {
            EXPECT_EQ(readFile(file), content);
        }
        // The lock's link points at nothing; opening it with links followed could have created its
        // target.
        EXPECT_FALSE(fs::exists(home / "elsewhere"));
    }
    // A name too long for the file system to look up.
    EXPECT_EQ(failureOf([&] { clearFolderHistory((folder / std::string(256, 'h')).string()); }),
              "Cannot inspect command history.");
}

TEST_F(FolderHistory, BusyWhileAShellHoldsTheLock) {
    writeFile(file, content);
    writeFile(lock, "");
    ZshLockHolder shell(lock);
    ASSERT_TRUE(shell.holding());
    EXPECT_EQ(failureOf([] { clearFolderHistory(); }),
              "Command history is busy. Try clearing it again.");
    EXPECT_EQ(readFile(file), content);
    shell.release();
    clearFolderHistory();
    EXPECT_EQ(fs::file_size(file), 0u);
}

// Polls every 20 ms for up to 20 seconds, with one last try after the deadline in case the thread
// slept past it. The condition runs many times, so it must bear repeating.
bool eventually(const std::function<bool()>& done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return done();
}

// Whether another process holds the write lock the shell's writer and the clearing share.
bool lockedElsewhere(const fs::path& lock) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // F_GETLK takes no lock: it turns the type into F_UNLCK when a write lock could be had, and
    // otherwise describes the holder. Locks of the calling process never count.
    const bool held = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// zsh used to take a relative XDG_DATA_HOME below its working folder, and to count the 4096
// limit in characters, so the app cleared another file than the one the shell wrote.
TEST_F(FolderHistory, AZshPaneWritesTheFileTheAppClears) {
    const fs::path work = home / "work";
    fs::create_directory(work);
    // A relative value has to be ignored by shell and app alike, which leaves the default under
    // HOME, the fixture's file. Set before the pane is created so that its shell can inherit it.
    ScopedEnvironment relative("XDG_DATA_HOME", "relative-data");
    // In a UTF-8 locale zsh counts é as one character, without which bytes and characters would
    // not differ below.
    ScopedEnvironment utf8("LC_ALL", "C.UTF-8");
    const std::uint64_t id =
        engineData({{"op", "create"},
                    {"cols", 100},
                    {"rows", 10},
                    {"shell", "/usr/bin/zsh"},
                    {"cwd", work.string()},
                    {"shell_integration_dir", OMBRIX_SOURCE_DIR "/shell-integration"},
                    {"folder_history", true}})["id"]
            .get<std::uint64_t>();
    auto screen = [&] {
        return engineData({{"op", "recent_text"}, {"id", id}})["text"].get<std::string>();
    };
    auto ready = [&] {
        return engineData({{"op", "shell_state"}, {"id", id}})["shell"]["ready"] == true;
    };
    ASSERT_TRUE(eventually(ready)) << screen();

    // A leading space keeps this command out of the history.
    engineData({{"op", "input"},
                {"id", id},
                {"text",
                 " for n in 2047 2048; do OMBRIX_FOLDER_HISTORY_FILE=/${(l:n::\u00e9:)} "
                 "_ombrix_history_file >/dev/null; print -r bytes-$((2*n+1))=$?; done\r"}});
    // For n = 2047 the path has 1 + 2 × 2047 = 4095 bytes and is accepted with status 0; for 2048
    // it has 4097 and gets status 1. The typed line holds the unexpanded sum, so its echo can't
    // satisfy the search.
    EXPECT_TRUE(eventually([&] {
        const std::string text = screen();
        return text.find("bytes-4095=0") != std::string::npos &&
               text.find("bytes-4097=1") != std::string::npos;
    })) << screen();

    engineData({{"op", "input"}, {"id", id}, {"text", "echo recorded\r"}});
    EXPECT_TRUE(eventually([&] {
        return readFile(file).find("\techo recorded\n") != std::string::npos;
    })) << screen();
    EXPECT_FALSE(fs::exists(work / "relative-data"));
    // The shell's writer runs in the background and keeps the lock a while after its line is
    // in: clearing then would rightly report a busy history.
    EXPECT_TRUE(eventually([&] { return !lockedElsewhere(file.string() + ".lock"); }));
    EXPECT_EQ(failureOf([] { clearFolderHistory(); }), "");
    EXPECT_EQ(fs::file_size(file), 0u);
    engineData({{"op", "close"}, {"id", id}});
}

}  // namespace
}  // namespace ombrix::app
