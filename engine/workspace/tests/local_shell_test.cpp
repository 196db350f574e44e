// What the kernel says about a workspace's shell, each refusal provoked in a real bash.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "engine/core/session.h"
#include "engine/core/session_ops.h"
#include "engine/workspace/local_shell.h"
#include "platform/clock.h"
#include "platform/testing/isolated_home.h"

namespace {

using namespace std::chrono_literals;
using namespace ombrix;
using workspace::local::shell::ForegroundDirectory;
using workspace::local::shell::Shell;

// These repeat the sentences in local_shell.cpp, which are private to that file; a change of
// wording has to be made in both places.
constexpr std::string_view unverifiable =
    "Cannot verify the workspace shell and its foreground process.";
constexpr std::string_view not_foreground = "The workspace shell must be the foreground process.";
constexpr std::string_view not_displayable =
    "Workspace shell directory cannot be displayed safely.";

// Starts a real bash in a temporary home and records it as a `Shell`. Tests type into its terminal
// and poll the inspection, because the shell reacts in its own time.
class ShellInspection : public ::testing::Test {
protected:
    void SetUp() override {
        work_ = home_.path().string();
        // The shell is started through a symbolic link: it is recorded by the file it runs.
        link_ = work_ + "/linked-bash";
        ASSERT_EQ(::symlink("/bin/bash", link_.c_str()), 0);
        session::SessionConfig config;
        config.shell = link_;
        config.cwd = work_;
        auto created = session::Session::new_configured(80, 24, false, 100, config);
        ASSERT_TRUE(created) << created.error();
        session_ = *created;
        auto shell = Shell::create(*session_, link_);
        ASSERT_TRUE(shell) << shell.error();
        shell_.emplace(std::move(*shell));
    }
    void TearDown() override {
        // GoogleTest calls this even after a fatal failure in `SetUp`, when there may be no
        // session yet.
        if (session_) (void)session_->shutdown();
    }

    // The text goes in as keystrokes, so a command needs its "\r" to run. A failed assertion
    // leaves only this helper; the calling test carries on.
    void type(const std::string& text) {
        auto state = session_->state();
        ASSERT_TRUE(state);
        ASSERT_TRUE(session::enqueue_input(*session_, text));
    }

    /// Waits (generously) for the inspection to give `sentence`, or success when empty.
    std::string settles_on(std::string_view sentence,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // Holds the latest answer, so that a timeout returns what the inspection really said and
        // the caller's comparison can print it.
        std::string last;
        const auto deadline = clock::Uptime::now() + limit;
        while (clock::Uptime::now() < deadline) {
            auto got = shell_->foreground_directory();
            last = got ? "" : got.error();
            if (last == sentence) return last;
            std::this_thread::sleep_for(20ms);
        }
        return last;
    }

    // Declared first and so destroyed last, after the session and the shell record that use the
    // directory.
    const ombrix::testing::IsolatedHome home_;
    std::string work_;
    std::string link_;
    std::shared_ptr<session::Session> session_;
    // Optional because `Shell` has no public default constructor; `SetUp` fills it in.
    std::optional<Shell> shell_;
};

TEST_F(ShellInspection, IdleShellReportsItsDirectoryByPathInodeAndDevice) {
    EXPECT_EQ(shell_->pid(), *session_->pid);
    EXPECT_EQ(shell_->tty_device(), *session_->tty_device);
    // A shell that has only just started may not pass the inspection at once, so the test waits
    // for a success before it compares anything.
    ASSERT_EQ(settles_on(""), "");
    struct stat st {};
    // `stat` gives the expected inode and device independently of the code under test.
    ASSERT_EQ(::stat(work_.c_str(), &st), 0);
    const auto got = shell_->foreground_directory();
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, (ForegroundDirectory{work_, st.st_ino, st.st_dev}));
}

TEST_F(ShellInspection, EachRefusalWithItsSentence) {
    struct Case {
        const char* label;
        std::string typed;
        std::string_view sentence;
        std::string undo;
    };
    // The cases share one shell, so `undo` has to bring it back to an idle, displayable state:
    // "\x03" is Ctrl-C for the sleeping program, and "cd .." leaves the odd directory. In the
    // newline case C++ turns "\\n" into a backslash and an n, which bash's $'...' then turns into
    // a real newline, a control character in the path.
    const Case cases[] = {
        {"foreground program", "sleep 30\r", not_foreground, "\x03"},
        {"directory name with a newline", "mkdir $'a\\nb' && cd $'a\\nb'\r", not_displayable,
         "cd ..\r"},
        {"removed directory", "mkdir gone && cd gone && rmdir ../gone\r", not_displayable,
         "cd ..\r"},
        {"another program in the shell's process", "exec /bin/sh\r", unverifiable, ""},
        {"exited shell", "exit\r", unverifiable, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Without this wait, a refusal left over from the previous case could be taken for the
        // result of this one.
        ASSERT_EQ(settles_on(""), "") << "the shell is idle before the case";
        type(c.typed);
        EXPECT_EQ(settles_on(c.sentence), c.sentence);
        if (c.undo.empty()) break;
        type(c.undo);
        // Bash lets an interrupt pass that comes before the program it started has begun (the
        // program then runs on): interrupt again until the shell is idle.
        for (int i = 0; c.undo == "\x03" && i < 20 && !settles_on("", 1s).empty(); ++i)
            type(c.undo);
    }
}

// Covers the refusals of `Shell::create`: a session without a process, a path that does not
// resolve and a path with a NUL inside.
TEST(ShellInspectionCreate, RefusesWhatCannotBeRecorded) {
    const ombrix::testing::IsolatedHome home;
    auto headless = session::Session::new_configured(20, 5, true, 10, {});
    ASSERT_TRUE(headless);
    EXPECT_EQ(Shell::create(**headless, "/bin/sh").error(), unverifiable) << "no process";

    session::SessionConfig config;
    config.shell = "/bin/sh";
    auto live = session::Session::new_configured(20, 5, false, 10, config);
    ASSERT_TRUE(live) << live.error();
    EXPECT_EQ(Shell::create(**live, "/nonexistent/sh").error(), unverifiable);
    // The length of 9 counts the 7 characters of "/bin/sh", the NUL and the x; without it the
    // string would stop at the NUL and be a valid path.
    EXPECT_EQ(Shell::create(**live, std::string("/bin/sh\0x", 9)).error(), unverifiable);
    // The same session is accepted with a good path, so the two refusals above came from the path
    // and not from the session.
    EXPECT_TRUE(Shell::create(**live, "/bin/sh"));
    (void)(*live)->shutdown();
}

}  // namespace
