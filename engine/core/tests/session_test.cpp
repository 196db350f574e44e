/*
 * Drives terminal sessions end to end and checks what reaches their model. Headless sessions cover
 * the size, scrollback and restored-text limits; the others start real shells. A test with a live
 * shell follows one path: live() creates the session, type() queues keystrokes, wait_for() polls
 * the model until the expected state shows, and a guard from state() then gives access to the
 * details. The shell works asynchronously, so a test has to wait for a state before it checks it.
 * The shells and the integration scripts in the source tree must be present, or the tests fail.
 */
#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/json.h"
#include "engine/core/session.h"
#include "platform/clock.h"
#include "platform/testing/isolated_home.h"

namespace {

using namespace std::chrono_literals;
using namespace ombrix;
using session::Session;
using session::SessionConfig;

// OMBRIX_SOURCE_DIR must be a string literal, since it is joined to the suffix at compile time.
const std::string integration = OMBRIX_SOURCE_DIR "/shell-integration";

// Passes false for headless, so a real shell starts. A failed creation is recorded without
// stopping the test and gives null, so callers assert the pointer before they use it.
std::shared_ptr<Session> live(SessionConfig cfg, std::uint64_t cols = 80, std::uint64_t rows = 24) {
    auto s = Session::new_configured(cols, rows, false, 1000, cfg);
    EXPECT_TRUE(s) << s.error();
    return s ? *s : nullptr;
}

// The bytes are counted before the command is queued, so they are never queued but uncounted, and
// the wake comes last, when there is something to find. A failed ASSERT leaves only this helper:
// the wake is skipped, but the calling test goes on. Commands end in "\r", which is what the Enter
// key sends.
void type(Session& s, const std::string& bytes) {
    s.pending_input->fetch_add(bytes.size());
    ASSERT_TRUE(s.commands->try_send(session::Command::input(bytes)));
    s.worker_wake->signal();
}

// Waits (generously) until `pred` holds for the model.
bool wait_for(Session& s, const std::function<bool(model::Model&)>& pred,
              std::chrono::seconds limit = 10s) {
    const auto deadline = clock::Uptime::now() + limit;
    while (clock::Uptime::now() < deadline) {
        {
            // The inner block drops the guard before the sleep, so the model is not held during
            // the pause. A state() that fails counts as "not yet" and is tried again until the
            // deadline.
            auto guard = s.state();
            if (guard && pred(***guard)) return true;
        }
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

// Scrollback comes first, so text that has scrolled off the screen is still found, in order. Each
// row ends in a newline, so output that wraps at the right edge is split and a search across the
// wrap fails.
std::string screen_text(model::Model& m) {
    std::string out;
    for (const auto& row : m.terminal.primary().scrollback) out += row.text() + "\n";
    for (const auto& row : m.terminal.primary().rows) out += row.text() + "\n";
    return out;
}

// Children of this process that have exited and were never waited for.
int zombie_children() {
    int n = 0;
    const std::string me = std::to_string(::getpid());
    if (DIR* d = ::opendir("/proc")) {
        while (dirent* e = ::readdir(d)) {
            // Entries that are not processes, and processes gone since the directory was read,
            // give no line here and are skipped.
            std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
            std::string line;
            if (!std::getline(stat, line)) continue;
            // The line reads "pid (name) state ppid ...", and the name may itself hold spaces or
            // parentheses, so the last ")" is the one that ends it. For "42 (a) b) Z 7", the text
            // from paren + 2 is "Z 7": state Z, parent 7.
            const auto paren = line.rfind(')');
            if (paren == std::string::npos || line.size() < paren + 4) continue;
            std::istringstream rest(line.substr(paren + 2));
            std::string state, ppid;
            rest >> state >> ppid;
            if (state == "Z" && ppid == me) ++n;
        }
        ::closedir(d);
    }
    return n;
}

// Descriptors of the kinds a session holds: pipes and pseudo-terminals. (Others, such as the
// log's socket, may open meanwhile and are not the session's.)
int session_fds() {
    int n = 0;
    if (DIR* d = ::opendir("/proc/self/fd")) {
        while (dirent* e = ::readdir(d)) {
            // readlink() writes no terminator; the zeroed buffer and the one byte held back supply
            // it. Entries that are not links, such as "." and "..", fail and are skipped.
            char target[256] = {};
            const std::string link = std::string("/proc/self/fd/") + e->d_name;
            if (::readlink(link.c_str(), target, sizeof target - 1) <= 0) continue;
            const std::string t = target;
            if (t.rfind("pipe:", 0) == 0 || t == "/dev/ptmx" || t.rfind("/dev/pts/", 0) == 0) ++n;
        }
        ::closedir(d);
    }
    return n;
}

TEST(Session, CreationLimitsAndRestoredText) {
    // The cases sit on both sides of each limit: 512x64 is exactly 32768 cells and passes, 512x65
    // is 33280 and fails. 2x257 is only 514 cells, so it is the row limit alone that rejects it.
    struct Case {
        std::uint64_t cols, rows, scrollback;
        const char* error;
    } cases[] = {
        {512, 64, 100, nullptr},
        {512, 65, 100, "invalid terminal dimensions (2..512 columns, 1..256 rows, <=32768 cells)"},
        {2, 257, 100, "invalid terminal dimensions (2..512 columns, 1..256 rows, <=32768 cells)"},
        {1, 10, 100, "invalid terminal dimensions (2..512 columns, 1..256 rows, <=32768 cells)"},
        {10, 0, 100, "invalid terminal dimensions (2..512 columns, 1..256 rows, <=32768 cells)"},
        {80, 24, 20000, nullptr},
        {80, 24, 20001, "scrollback exceeds 20000 lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.cols) + "x" + std::to_string(c.rows));
        auto s = Session::new_configured(c.cols, c.rows, true, c.scrollback, {});
        if (c.error) {
            ASSERT_FALSE(s);
            EXPECT_EQ(s.error(), c.error);
        } else {
            EXPECT_TRUE(s) << s.error();
        }
    }

    SessionConfig too_many;
    // Two hundred newlines are only 200 bytes, so it is the line limit that rejects them: the text
    // after the last newline counts as a line, which makes 201.
    too_many.restored_text = std::string(200, '\n');
    EXPECT_EQ(Session::new_configured(80, 24, true, 100, too_many).error(),
              "restored text exceeds 200 lines or 16 KiB");
    SessionConfig edge;
    // Exactly on both limits: 199 newlines make 200 lines, and 199 + 16185 bytes make 16384.
    edge.restored_text = std::string(199, '\n') + std::string(16384 - 199, 'x');
    EXPECT_TRUE(Session::new_configured(80, 24, true, 100, edge));

    SessionConfig controls;
    // Text with nothing printable in it must not bring up the banners either.
    controls.restored_text = "\t\r";
    auto quiet = *Session::new_configured(80, 24, true, 100, controls);
    EXPECT_EQ(screen_text(***quiet->state()).find("Restored"), std::string::npos);

    SessionConfig words;
    words.restored_text = "alpha\nbeta";
    auto restored = *Session::new_configured(80, 24, true, 100, words);
    auto& rows = (**restored->state())->terminal.primary().rows;
    // Two restored lines fill rows 0 to 3 with their banners. Comparing a prefix of the exact
    // length ignores whatever follows on the row.
    EXPECT_EQ(rows[0].text().substr(0, 34), "[Restored text - previous session]");
    EXPECT_EQ(rows[1].text().substr(0, 5), "alpha");
    EXPECT_EQ(rows[2].text().substr(0, 4), "beta");
    EXPECT_EQ(rows[3].text().substr(0, 35), "[End restored text - fresh session]");

    // A headless session looks at no shell or directory.
    SessionConfig bad;
    bad.shell = "zsh";
    bad.cwd = "/nonexistent";
    EXPECT_TRUE(Session::new_configured(80, 24, true, 100, bad));
}

TEST(Session, ShellAndIntegrationChecks) {
    // Each case should trip one check, and the exact message tells which. /bin/sh comes with a
    // valid directory, so the kind of shell decides; "/" plus 4096 letters is 4097 bytes, one over
    // the limit; /tmp has an acceptable form but lacks the scripts.
    struct Case {
        std::optional<std::string> shell, cwd, dir;
        const char* error;
    } cases[] = {
        {"zsh", std::nullopt, std::nullopt, "shell must be an absolute executable path"},
        {"/bin/bash", "/nonexistent", std::nullopt, "working directory does not exist"},
        {"/bin/sh", "/", integration, "shell integration supports bash and zsh only"},
        {"/bin/bash", "/", "relative/dir",
         "shell integration directory must be an absolute path of at most 4096 bytes"},
        {"/bin/zsh", "/", "/" + std::string(4096, 'a'),
         "shell integration directory must be an absolute path of at most 4096 bytes"},
        {"/bin/bash", "/", "/tmp", "shell integration resources missing"},
    };
    for (const auto& c : cases) {
        SessionConfig cfg;
        cfg.shell = c.shell;
        cfg.cwd = c.cwd;
        cfg.shell_integration_dir = c.dir;
        auto s = Session::new_configured(80, 24, false, 100, cfg);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error(), c.error);
    }
}

TEST(Session, ProgramThatPrintsAndExitsReportsItsCodeAndLastOutput) {
    SessionConfig cfg;
    cfg.shell = "/bin/bash";
    cfg.cwd = "/";
    auto s = live(cfg);
    ASSERT_TRUE(s);
    type(*s, "echo hello; exit 7\r");
    ASSERT_TRUE(wait_for(*s, [](model::Model& m) { return m.exited; }));
    // Nothing more is waited for after the exit shows, so the session must have put the last
    // output into the model before it reports the exit.
    auto guard = s->state();
    ASSERT_TRUE(guard);
    EXPECT_EQ((**guard)->exit_code, 7);
    // The streamed part is evaluated only if the check fails, so the error is read only when there
    // is one.
    EXPECT_FALSE((**guard)->error) << *(**guard)->error;
    // The echoed command line also contains "hello", but after the prompt; the leading newline
    // accepts only a row that starts with it.
    EXPECT_NE(screen_text(***guard).find("\nhello"), std::string::npos);
}

TEST(Session, ShellThatExitsWhileItsJobHoldsTheTerminalIsReportedExited) {
    // The job keeps the terminal open, so no hang-up tells the reader; the worker, which waits
    // with no time-out while idle, must learn of the exit from the child itself.
    SessionConfig cfg;
    cfg.shell = "/bin/bash";
    cfg.cwd = "/";
    auto s = live(cfg);
    ASSERT_TRUE(s);
    // The job sleeps longer than the 2 s limit below, so the test cannot pass merely because the
    // job ended and let go of the terminal. disown takes it off the shell's job list before the
    // exit.
    type(*s, "sleep 3 & disown; exit 5\r");
    ASSERT_TRUE(wait_for(
        *s, [](model::Model& m) { return m.exited; }, 2s));
    auto guard = s->state();
    ASSERT_TRUE(guard);
    EXPECT_EQ((**guard)->exit_code, 5);
}

TEST(Session, IntegratedShellsReportDirectoryPromptAndCommands) {
    const ombrix::testing::IsolatedHome home;
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // shell starts.
    std::ofstream(home.path() / ".zshrc") << "PS1='zsh> '\nexport OMBRIX_USER_RC_RAN=yes\n";
    for (const char* shell : {"/bin/bash", "/usr/bin/zsh"}) {
        SCOPED_TRACE(shell);
        SessionConfig cfg;
        cfg.shell = shell;
        cfg.cwd = "/tmp";
        cfg.shell_integration_dir = integration;
        cfg.folder_history = false;
        auto s = live(cfg);
        ASSERT_TRUE(s);
        ASSERT_TRUE(wait_for(*s, [](model::Model& m) { return m.shell.ready; }));
        type(*s, "cd / && echo rc=$OMBRIX_USER_RC_RAN\r");
        // Waiting for the directory alone would be too early: the record's exit code is checked
        // below, so its command must have ended as well.
        ASSERT_TRUE(wait_for(*s, [](model::Model& m) {
            return m.shell.ready && m.shell.cwd == "/" && !m.shell.history_ring.empty() &&
                   m.shell.history_ring.back().ended_ms.has_value();
        }));
        auto guard = s->state();
        const auto& record = (**guard)->shell.history_ring.back();
        EXPECT_EQ(record.command, "cd / && echo rc=$OMBRIX_USER_RC_RAN");
        // The record keeps the directory the command was started in, not "/", where it left the
        // shell.
        EXPECT_EQ(record.cwd, "/tmp");
        EXPECT_EQ(record.exit_code, 0);
        // Only a .zshrc was written, so only zsh can show the value. The echoed line holds the
        // variable's name, so "rc=yes" can come only from the command's output.
        if (std::string(shell) == "/usr/bin/zsh") {
            EXPECT_NE(screen_text(***guard).find("rc=yes"), std::string::npos)
                << "the user's .zshrc did not run";
        }
    }
}

TEST(Session, ChildEnvironmentFollowsTheIntegrationContract) {
    const ombrix::testing::IsolatedHome home;  // also restores the token
    ::setenv("OMBRIX_AGENT_TOKEN", "not-for-children", 1);
    // F is expected to be 0 only with integration on: folder_history is false in both cases, but a
    // plain shell must not see the variable at all.
    struct Case {
        const char* shell;
        bool integrated;
        const char* expected;
    } cases[] = {
        {"/bin/bash", false, "T=unset F=unset P=Ombrix/2.7.1 C=truecolor X=xterm-256color"},
        {"/bin/bash", true, "T=unset F=0 P=Ombrix/2.7.1 C=truecolor X=xterm-256color"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.integrated);
        SessionConfig cfg;
        cfg.shell = c.shell;
        cfg.cwd = "/";
        cfg.folder_history = false;
        if (c.integrated) cfg.shell_integration_dir = integration;
        auto s = live(cfg);
        ASSERT_TRUE(s);
        // "${NAME-unset}" prints "unset" only if the variable does not exist; an empty one would
        // print nothing, so the token must be removed, not just blanked. The longest expected
        // answer is 59 characters and fits one 80-column row, so no wrap breaks the search.
        type(*s,
             "echo T=${OMBRIX_AGENT_TOKEN-unset} F=${OMBRIX_FOLDER_HISTORY-unset} "
             "P=$TERM_PROGRAM/$TERM_PROGRAM_VERSION "
             "C=$COLORTERM X=$TERM\r");
        EXPECT_TRUE(wait_for(*s, [&](model::Model& m) {
            return screen_text(m).find(c.expected) != std::string::npos;
        })) << screen_text(***s->state());
    }
    SessionConfig zsh;
    zsh.shell = "/usr/bin/zsh";
    zsh.cwd = "/";
    zsh.shell_integration_dir = integration;
    auto s = live(zsh);
    ASSERT_TRUE(s);
    type(*s, "echo U=$OMBRIX_USER_ZDOTDIR\r");
    // The variable has to name the isolated home, so the user's own zsh directory stays known to
    // the integrated shell.
    EXPECT_TRUE(wait_for(*s, [&](model::Model& m) {
        return screen_text(m).find("U=" + home.path().string()) != std::string::npos;
    }));
}

TEST(Session, BashIntegrationSurvivesAPromptHookEndingInASeparator) {
    // A user's PROMPT_COMMAND ending in ";" once made the joined hook ";;", a syntax error at
    // every prompt, so the integration reported nothing.
    const ombrix::testing::IsolatedHome home;
    // The spaces after the ";" matter: a check of the last character alone would miss the
    // separator.
    std::ofstream(home.path() / ".bashrc") << "PROMPT_COMMAND='true;  '\n";
    SessionConfig cfg;
    cfg.shell = "/bin/bash";
    cfg.cwd = "/";
    cfg.shell_integration_dir = integration;
    auto s = live(cfg);
    ASSERT_TRUE(s);
    EXPECT_TRUE(wait_for(*s, [](model::Model& m) { return m.shell.ready; }))
        << screen_text(***s->state());
}

TEST(Session, CloseStopsEvenAChildThatIgnoresHangup) {
    SessionConfig cfg;
    cfg.shell = "/bin/sh";
    cfg.cwd = "/";
    auto s = live(cfg);
    ASSERT_TRUE(s);
    // The echo runs after the trap is set, so its output proves that the shell already ignores the
    // hang-up. Closing earlier could end it by the hang-up and test nothing.
    type(*s, "trap '' HUP; echo trapped\r");
    // The typed line is echoed once; "trapped" a second time is the command's own output.
    ASSERT_TRUE(wait_for(*s, [](model::Model& m) {
        const std::string text = screen_text(m);
        const auto first = text.find("trapped");
        return first != std::string::npos && text.find("trapped", first + 1) != std::string::npos;
    })) << screen_text(***s->state());
    const auto start = clock::Uptime::now();
    EXPECT_TRUE(s->shutdown());
    EXPECT_LT(clock::Uptime::now() - start, 2s);
    auto guard = s->state();
    EXPECT_TRUE((**guard)->exited);
    // A child ended by a signal is reported as 128 plus its number, here 128 + 9 = 137, which
    // shows that the shell had to be killed.
    EXPECT_EQ((**guard)->exit_code, 128 + SIGKILL);
    EXPECT_TRUE(s->shutdown());  // a second call returns at once
}

TEST(Session, StormOfShortLivedSessionsLeavesNothingBehind) {
    // Two hundred sessions in waves of 50 (the process answers for at most 64 children).
    const int fds_before = session_fds();
    const int zombies_before = zombie_children();
    SessionConfig cfg;
    cfg.shell = "/bin/sh";
    cfg.cwd = "/";
    for (int wave = 0; wave < 4; ++wave) {
        // Declared inside the loop so that a wave's sessions are released before the next starts;
        // two waves together would be 100 children, over the limit of 64.
        std::vector<std::shared_ptr<Session>> sessions;
        for (int i = 0; i < 50; ++i) {
            auto s = live(cfg);
            ASSERT_TRUE(s);
            type(*s, "printf 'bye\\n'; exit 3\r");
            sessions.push_back(s);
        }
        // Waiting begins only once all 50 are started, so they overlap. The longer limit allows
        // for the load and applies to each session, not to the wave.
        for (auto& s : sessions) {
            ASSERT_TRUE(wait_for(
                *s, [](model::Model& m) { return m.exited; }, 20s));
            auto guard = s->state();
            EXPECT_FALSE((**guard)->error) << *(**guard)->error;
            EXPECT_EQ((**guard)->exit_code, 3);
        }
    }
    // Nothing is waited for between the release of the last wave and these counts, so letting go
    // of a session must itself close its descriptors and collect its child.
    EXPECT_EQ(session_fds(), fds_before);
    // Every child was waited for.
    EXPECT_EQ(zombie_children(), zombies_before);
}

}  // namespace
