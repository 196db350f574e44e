/*
 * Describes the supported agent command-line tools, finds their executables, asks them for their
 * version and connects them to the app. The catalogue in `all` drives the rest: an entry's `hooks`
 * or `mcp` value decides which settings editor `installer` builds and which features
 * `capabilities` reports, and its `id` is the key into the turn and resume tables. `searchPath`
 * supplies the folders for `locate` and also the PATH of a probed program. `version` launches the
 * program, polls its pipe and its process side by side, and hands the collected bytes to
 * `versionText`.
 */
#include "app/agent/AgentCLI.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "agent-ipc/agent_hook_settings.h"
#include "agent-ipc/local_socket.h"
#include "app/base/text.h"
#include "app/bridge/OmbrixError.h"
#include "app/windows/AgentConversation.h"
#include "engine/common/utf8.h"
#include "platform/dispatch.h"
#include "platform/process.h"

namespace ombrix::app {

namespace {

using agent_ipc::HookAgent;
using agent_ipc::MCPIntegrationAgent;

// The values are positional and must follow the field order of `AgentCLI`: hooks, then mcp, then
// the reason. This form leaves the last two empty.
AgentCLI hookEntry(std::string id, std::string name, std::string executable, std::string url,
                   HookAgent agent) {
    return {std::move(id), std::move(name), std::move(executable), std::move(url),
            agent,         std::nullopt,    std::nullopt};
}

// Sets `mcp` and leaves `hooks` empty, which keeps the rule that exactly one of them is set.
AgentCLI mcpEntry(std::string id, std::string name, std::string executable, std::string url,
                  MCPIntegrationAgent agent, std::string reason) {
    return {std::move(id), std::move(name), std::move(executable), std::move(url),
            std::nullopt,  agent,           std::move(reason)};
}

/// The folders below the home folder where the agents' installers put their executables.
constexpr std::array<std::string_view, 8> homeFolders{
    ".local/bin",      ".claude/local", ".kimi-code/bin", ".grok/bin",
    ".npm-global/bin", ".bun/bin",      ".volta/bin",     ".cargo/bin"};

/// Homebrew's Linux prefix stands where its macOS one would.
constexpr std::array<std::string_view, 3> systemFolders{"/home/linuxbrew/.linuxbrew/bin",
                                                        "/usr/local/bin", "/usr/bin"};

/// The variables a probed program keeps of the app's environment.
constexpr std::array<const char*, 5> passedVariables{"HOME", "USER", "LOGNAME", "TMPDIR", "LANG"};

// Four full reads reach `outputLimit`. The limit is tested before a read, so the held output can
// pass it by almost one read: 4095 bytes plus 1024 gives 5119.
constexpr std::size_t readSize = 1024;
/// Reading stops once this much output is held.
constexpr std::size_t outputLimit = 4096;
constexpr std::size_t versionCharacters = 80;
// Also the longest delay, scheduling aside, before new output or the child's exit is noticed.
constexpr auto pollInterval = std::chrono::milliseconds(20);
// Waited in full after SIGTERM, even if the child ends sooner, unless the probe is cancelled.
constexpr auto terminationGrace = std::chrono::milliseconds(500);

// An empty HOME counts as unset and falls back to the account record. The empty path returned last
// makes the home folders relative, and `searchPath` then drops them.
std::filesystem::path homeFolder(const DefaultTerminal::Environment& environment) {
    if (const auto home = environment.find("HOME");
        home != environment.end() && !home->second.empty())
        return home->second;
    if (const std::optional<process::Account> account = process::current_account())
        return account->home;
    return {};
}

/// A probed child: its process id until it has been reaped, and how it ended.
class ProbeChild {
public:
    explicit ProbeChild(pid_t pid) : pid_(pid) {}
    ProbeChild(const ProbeChild&) = delete;
    ProbeChild& operator=(const ProbeChild&) = delete;
    /// A child still running here was killed: it is reaped off the main thread.
    ~ProbeChild() {
        // Waiting blocks until the child is gone, so it runs on a global queue; without it the
        // ended child would stay a zombie. The pid is captured by value because this object is
        // gone by then.
        if (!reaped_) dispatch::global_queue().async([pid = pid_] { ::waitpid(pid, nullptr, 0); });
    }

    /// Reaps the child when it has ended.
    bool running() {
        // After reaping, the kernel may give the pid to another process, so it must not be waited
        // for again.
        if (reaped_) return false;
        int status = 0;
        // WNOHANG makes this a poll: 0 means still running, the pid means it was reaped just now,
        // and -1 means there is no such child to wait for.
        const pid_t result = ::waitpid(pid_, &status, WNOHANG);
        if (result == 0) return true;
        reaped_ = true;
        // Someone else reaped it: how it ended is unknown, so it does not count as success.
        exitedCleanly_ = result == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        return false;
    }
    [[nodiscard]] bool exitedCleanly() const { return exitedCleanly_; }
    void signal(int number) const {
        // Guards against signalling an unrelated process that has taken over a reaped child's pid.
        if (!reaped_) ::kill(pid_, number);
    }

private:
    pid_t pid_;
    bool reaped_ = false;
    bool exitedCleanly_ = false;
};

/// The probe's environment: the search path and the few variables a version needs.
std::vector<std::string> probeEnvironment() {
    // PATH is rebuilt from `searchPath` rather than copied, so a program that is a script can find
    // its interpreter in the agents' usual folders too. Variables that are not set are left out
    // instead of being passed empty.
    const DefaultTerminal::Environment environment = DefaultTerminal::processEnvironment();
    std::string path = "PATH=";
    const std::vector<std::string> folders =
        AgentCLI::searchPath(environment, homeFolder(environment));
    for (std::size_t i = 0; i < folders.size(); ++i) path += (i ? ":" : "") + folders[i];
    std::vector<std::string> entries{std::move(path)};
    for (const char* name : passedVariables)
        if (const auto entry = environment.find(name); entry != environment.end())
            entries.push_back(std::string(name) + "=" + entry->second);
    return entries;
}

/// Starts `path --version` with its output on a pipe whose non-blocking read end is returned.
std::optional<std::pair<pid_t, agent_ipc::FileHandle>> launchProbe(const std::string& path) {
    int ends[2];
    // Close-on-exec keeps both pipe ends out of the child; the duplicate made on its standard
    // output does not inherit the flag and stays open.
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    agent_ipc::FileHandle readEnd(ends[0]);
    // The parent's copy of the write end closes when this function returns. Were it kept open, the
    // reader would never see the end of the output.
    const agent_ipc::FileHandle writeEnd(ends[1]);

    posix_spawn_file_actions_t actions;
    if (::posix_spawn_file_actions_init(&actions) != 0) return std::nullopt;
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&actions, writeEnd.descriptor(), STDOUT_FILENO);
    ::posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<std::string> environment = probeEnvironment();
    std::vector<char*> envp;
    // These pointers refer into `environment`, so its strings must stay unchanged until the spawn
    // call has returned.
    for (std::string& entry : environment) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::string program = path;
    std::string argument = "--version";
    char* argv[] = {program.data(), argument.data(), nullptr};

    pid_t pid = -1;
    // `path` is used as it stands, with no search along PATH. The error comes back as the return
    // value, not in `errno`, and both pipe ends close on that way out.
    const int failed = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp.data());
    ::posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return std::nullopt;
    const int flags = ::fcntl(readEnd.descriptor(), F_GETFL);
    // Affects only the read end; the child's writes still block as usual when the pipe is full.
    if (flags >= 0) (void)::fcntl(readEnd.descriptor(), F_SETFL, flags | O_NONBLOCK);
    return std::pair{pid, std::move(readEnd)};
}

/// Pauses the probe; cancellation returns false instead of throwing.
Task<bool> pause(dispatch::Uptime::duration duration, dispatch::TimerClock& clock) {
    try {
        co_await sleep_for(duration, clock);
        co_return true;
    } catch (const CancellationError&) {
        co_return false;
    }
}

/// `text` without terminal control sequences: ESC "[", then digits, ";" and "?", then
/// intermediate bytes 0x20-0x2F, then one final byte 0x40-0x7E. An unfinished one stays.
std::string removingControlSequences(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        // Coloured output such as ESC "[1;32m" "v2.0" ESC "[0m" becomes "v2.0". When no final byte
        // follows, nothing is skipped: the ESC is copied like any other character and scanning
        // goes on right behind it.
        if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
            std::size_t j = i + 2;
            while (j < text.size() &&
                   ((text[j] >= '0' && text[j] <= '9') || text[j] == ';' || text[j] == '?'))
                ++j;
            while (j < text.size() && text[j] >= 0x20 && text[j] <= 0x2F) ++j;
            if (j < text.size() && text[j] >= 0x40 && text[j] <= 0x7E) {
                i = j + 1;
                continue;
            }
        }
        out += text[i++];
    }
    return out;
}

/// The first line of `text` that is not empty, split at every line break.
std::optional<std::string_view> firstNonEmptyLine(std::string_view text) {
    // `start` marks the current line. For "\n\nv1" it moves to 1 and then 2, and the tail "v1" is
    // returned although no break ends it. The result is a view into `text`, which must outlive it.
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        const utf8::Decoded decoded = utf8::decode(text.substr(i));
        // An invalid byte counts as one ordinary character, so the scan always advances.
        const std::size_t length = decoded.valid ? decoded.length : 1;
        if (decoded.valid && text::isLineBreak(decoded.code_point)) {
            // Only a line of length zero is skipped; one holding a single space is returned.
            if (i > start) return text.substr(start, i - start);
            start = i + length;
        }
        i += length;
    }
    if (start < text.size()) return text.substr(start);
    return std::nullopt;
}

}  // namespace

const std::array<AgentCLI, 7>& AgentCLI::all() {
    // The ids must match those in `reportsTurns` and in the resume commands exactly, because a
    // mismatch silently turns the feature off.
    static const std::array<AgentCLI, 7> entries{
        hookEntry("claude-code", "Claude Code", "claude",
                  "https://docs.anthropic.com/en/docs/claude-code/setup", HookAgent::ClaudeCode),
        hookEntry("codex", "Codex", "codex", "https://github.com/openai/codex#installation",
                  HookAgent::Codex),
        mcpEntry("tarnwick", "Tarnwick", "tarnwick", "https://tarnwick.dev/docs/install",
                 MCPIntegrationAgent::Tarnwick,
                 "Tarnwick has no permission hook, so its own approval prompts stay in Tarnwick; "
                 "commands it sends to Ombrix wait in Ombrix's queue."),
        mcpEntry("grok", "Grok", "grok", "https://docs.x.ai/docs/grok-cli",
                 MCPIntegrationAgent::Grok,
                 "Grok's own approval prompts stay in Grok; commands it sends through Ombrix's MCP "
                 "server wait in Ombrix's queue."),
        mcpEntry("muse", "Muse Code", "muse", "https://muse.dev/code/install",
                 MCPIntegrationAgent::Muse,
                 "Muse Code's own approval prompts stay in Muse Code; commands it sends through "
                 "Ombrix's MCP server wait in Ombrix's queue."),
        mcpEntry("kimi", "Kimi Code", "kimi", "https://github.com/MoonshotAI/kimi-cli",
                 MCPIntegrationAgent::Kimi,
                 "Kimi Code's PermissionRequest hook is observation-only, so its own approval "
                 "prompts stay in Kimi Code."),
        mcpEntry("agy", "AGY", "agy", "https://agy.dev/docs/install", MCPIntegrationAgent::Agy,
                 "AGY's own approval prompts stay in AGY. SessionStart is reported, but AGY "
                 "documents no SessionEnd hook."),
    };
    return entries;
}

const std::set<std::string, std::less<>>& AgentCLI::reportsTurns() {
    // The transparent comparator allows lookups by string view without building a string.
    static const std::set<std::string, std::less<>> ids{"claude-code", "codex", "tarnwick", "grok",
                                                        "kimi"};
    return ids;
}

std::vector<AgentCLI::Capability> AgentCLI::capabilities() const {
    // The two lookups are independent of the kind of integration. "muse" is an MCP entry missing
    // from the turn set, so its tab marks show as unavailable, while "kimi" has them.
    const bool turns = reportsTurns().contains(id);
    const bool resumable = std::ranges::any_of(AgentConversation::resumeCommands,
                                               [&](const auto& row) { return row.first == id; });
    if (mcp)
        return {{"Command requests with approval (MCP)", true},
                {"Status and conversation reports", true},
                {"Tab marks: working, waiting for you, finished", turns},
                {"Resume a conversation by ID", resumable}};
    // An entry with neither integration would reach this point and report its first three features
    // as unavailable.
    const bool hooked = hooks.has_value();
    return {{"Status and conversation reports", hooked},
            {"Bash command approval", hooked},
            {"Tab marks: working, waiting for you, finished", hooked && turns},
            {"Resume a conversation by ID", resumable}};
}

AgentCLI::Installer AgentCLI::installer(const std::filesystem::path& companion) const {
    Installer made;
    if (hooks) {
        std::error_code error;
        // Resolving fails when the file does not exist, among other cases; the path is then used
        // as given rather than failing here. The MCP branch passes the path on unresolved.
        std::filesystem::path executable = std::filesystem::canonical(companion, error);
        if (error) executable = companion;
        made.hooks_.emplace(*hooks, agent_ipc::defaultSettingsPath(*hooks), executable);
    } else if (mcp) {
        made.mcp_ = agent_ipc::settings(*mcp, std::nullopt, std::nullopt, companion);
    }
    return made;
}

agent_ipc::InstallationState AgentCLI::Installer::state() const {
    // One editor must be set, as `installer` does for each catalogue entry; with neither, the null
    // `mcp_` would be dereferenced. `install` and `uninstall` rely on the same rule.
    return hooks_ ? hooks_->state() : mcp_->state();
}

void AgentCLI::Installer::install() const {
    hooks_ ? hooks_->install() : mcp_->install();
}

void AgentCLI::Installer::uninstall() const {
    hooks_ ? hooks_->uninstall() : mcp_->uninstall();
}

void AgentCLI::connect(const ConnectHost& host) const {
    // Checked first, so that a missing companion leaves both the settings and the request switch
    // untouched.
    if (!host.companion) throw OmbrixError(companionMissing);
    const Installer settings = installer(*host.companion);
    // `state` or `install` may throw, and local requests are then not switched on. If switching
    // them on fails instead, the settings already installed stay in place.
    if (settings.state() != agent_ipc::InstallationState::Installed) settings.install();
    if (!host.requestsEnabled()) host.setAgentRequests(true);
}

std::optional<std::string> AgentCLI::bundledCompanion() {
    std::error_code error;
    // The link names the running executable itself, so the result depends neither on the working
    // directory nor on how the program was started.
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || self.empty()) return std::nullopt;
    const std::filesystem::path companion = self.parent_path() / "ombrix-agent";
    struct stat st {};
    // `stat` follows links, so a link to a regular executable file is accepted as well.
    if (::stat(companion.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        ::access(companion.c_str(), X_OK) != 0)
        return std::nullopt;
    return companion.string();
}

std::vector<std::string> AgentCLI::searchPath(const DefaultTerminal::Environment& environment,
                                              const std::filesystem::path& home) {
    std::vector<std::string> candidates;
    if (const auto path = environment.find("PATH"); path != environment.end()) {
        std::string_view rest = path->second;
        // With PATH "/opt/a::bin:/usr/bin", the empty piece is skipped here and the relative "bin"
        // is dropped by the filter at the end. The text after the last colon is handled before the
        // loop breaks.
        while (!rest.empty()) {
            const std::size_t colon = rest.find(':');
            const std::string_view piece = rest.substr(0, colon);
            if (!piece.empty()) candidates.emplace_back(piece);
            if (colon == std::string_view::npos) break;
            rest.remove_prefix(colon + 1);
        }
    }
    for (std::string_view folder : homeFolders) candidates.push_back((home / folder).string());
    for (std::string_view folder : systemFolders) candidates.emplace_back(folder);

    std::vector<std::string> folders;
    // The first occurrence keeps its place, so a "/usr/bin" listed in PATH stays ahead of the home
    // folders and the later system entry is dropped. Comparison is textual: "/usr/bin/" would
    // count as another folder.
    std::set<std::string, std::less<>> seen;
    for (std::string& candidate : candidates)
        if (candidate.starts_with('/') && seen.insert(candidate).second)
            folders.push_back(std::move(candidate));
    return folders;
}

std::optional<std::string> AgentCLI::locate(std::string_view executable,
                                            const std::vector<std::string>& in) {
    for (const std::string& folder : in) {
        // `executable` must be a bare file name: joining an absolute path would discard the
        // folder.
        const std::string candidate = (std::filesystem::path(folder) / executable).string();
        struct stat st {};
        // Folders are ruled out explicitly because they usually carry the execute permission too
        // and would pass the access check.
        if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) &&
            ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::nullopt;
}

Task<std::optional<std::string>> AgentCLI::version(std::string path, double timeout,
                                                   dispatch::TimerClock& clock) {
    // `path` is taken by value and lives in the coroutine frame, whereas `clock` is a reference
    // and must outlive the probe.
    std::optional<std::pair<pid_t, agent_ipc::FileHandle>> launched = launchProbe(path);
    if (!launched) co_return std::nullopt;
    ProbeChild child(launched->first);
    const agent_ipc::FileHandle output = std::move(launched->second);

    // A `timeout` of zero or less puts the deadline at the present moment: nothing is read, and a
    // child still running is terminated.
    const auto deadline =
        clock.now() + std::chrono::duration_cast<dispatch::Uptime::duration>(
                          std::chrono::duration<double>(timeout > 0 ? timeout : 0));
    std::string bytes;
    char buffer[readSize];
    const auto readOnce = [&] { return ::read(output.descriptor(), buffer, sizeof buffer); };
    // After a successful read the loop reads again without pausing, so output already waiting in
    // the pipe is drained before the child is checked.
    while (clock.now() < deadline && bytes.size() < outputLimit) {
        const ssize_t count = readOnce();
        if (count > 0) {
            bytes.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        const bool running = child.running();
        // A count of zero means the output was closed. If the child is still running, polling
        // continues so that its exit status can be learnt.
        if (count == 0 && !running) break;
        if (count < 0 && errno != EAGAIN && errno != EINTR) break;
        if (running) {
            // A cancelled probe stops waiting at once, as if the time-out had passed.
            if (!co_await pause(pollInterval, clock)) break;
            continue;
        }
        // The child may have written between the empty read above and its exit, so one more read
        // collects that output. If it brings nothing the loop ends, even when a descendant of the
        // child still holds the pipe open.
        const ssize_t last = readOnce();
        if (last <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(last));
    }

    // Still running means time-out, cancellation, full output or a read error. The exit status
    // says nothing useful then, so the bytes decide: "1.2.3\n" gives "1.2.3", while "1.2.3"
    // without a line break may be cut short and gives none.
    if (child.running()) {
        child.signal(SIGTERM);
        (void)co_await pause(terminationGrace, clock);
        // Polling again first reaps a child that obeyed SIGTERM; one that is killed here is reaped
        // by the `ProbeChild` destructor.
        if (child.running()) child.signal(SIGKILL);
        if (bytes.find('\n') == std::string::npos) co_return std::nullopt;
        co_return versionText(bytes);
    }
    // A child that ended by itself must have exited with status 0; its last line then needs no
    // line break.
    if (!child.exitedCleanly()) co_return std::nullopt;
    co_return versionText(bytes);
}

std::optional<std::string> AgentCLI::versionText(std::string_view output) {
    // Control sequences go before the line is chosen and cleaned: removing only the ESC character
    // would leave text such as "[32m" in the version. Invalid bytes, such as a character cut off
    // at the output limit, are replaced first.
    const std::string decoded = removingControlSequences(utf8::replacing_invalid(output));
    const std::optional<std::string_view> line = firstNonEmptyLine(decoded);
    if (!line) return std::nullopt;
    const std::string cleaned = text::displayText(*line);
    // Cut after cleaning, so removed characters do not count towards the 80. A first line that
    // cleans to nothing gives no version; later lines are not tried.
    std::string version(text::prefixCharacters(cleaned, versionCharacters));
    if (version.empty()) return std::nullopt;
    return version;
}

}  // namespace ombrix::app
