/*
 * Carries out the commands that link agent CLIs to the app. The hook and report commands swallow
 * every exception and return 0, so their caller learns the outcome from standard output at most.
 * The installers and run_reporter let exceptions pass to their caller and return a status that
 * means something. Hook payloads go from standard input to the agent-ipc handlers together with
 * send_to_app as their way to the socket. The installers check their arguments first, then let one
 * settings object install, remove or report, using the path that companion_executable finds.
 */
#include "companion/integration.h"

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "agent-ipc/agent_hook_settings.h"
#include "agent-ipc/agent_mcp_settings.h"
#include "agent-ipc/hook_agent.h"
#include "agent-ipc/hooks.h"
#include "agent-ipc/local_socket.h"
#include "companion/output.h"

namespace ombrix::companion {

using nlohmann::json;

namespace {

constexpr double reporter_timeout = 2;
constexpr double report_timeout = 1.5;

// The hook and report commands call this inside their try blocks, so an exception from the default
// lookup is swallowed there.
std::string resolved_socket_path(const std::optional<std::string>& socket_path) {
    return socket_path ? *socket_path : agent_ipc::LocalSocket::defaultPath();
}

/// The hooks' sender: one exchange on the agent socket.
std::string send_to_app(const std::string& request, const std::string& path, double timeout) {
    return agent_ipc::LocalSocket::request(request, path, timeout);
}

/// The note printed after an MCP integration is installed.
std::string install_note(agent_ipc::MCPIntegrationAgent agent) {
    using agent_ipc::MCPIntegrationAgent;
    // Desktop sessions start apps with the session's environment, not the shell's.
    const auto shell_note = [](const char* variable, const char* command) {
        return std::string("If you set ") + variable + " in your shell, run `ombrix-agent " +
               command +
               " install` from that shell instead: apps opened from the file manager do not see "
               "it.";
    };
    // Four agents get the shell note with their own variable and command; Agy leaves the switch
    // for the fixed text below. A new enumerator without a case would also get Agy's text.
    switch (agent) {
    case MCPIntegrationAgent::Tarnwick: return shell_note("XDG_CONFIG_HOME", "tarnwick-mcp");
    case MCPIntegrationAgent::Grok: return shell_note("GROK_HOME", "grok-mcp");
    case MCPIntegrationAgent::Muse: return shell_note("XDG_CONFIG_HOME", "muse-mcp");
    case MCPIntegrationAgent::Kimi: return shell_note("KIMI_CODE_HOME", "kimi-mcp");
    case MCPIntegrationAgent::Agy: break;
    }
    return "AGY reads the MCP server and lifecycle hook from ~/.gemini/config. Restart AGY after "
           "changing them.";
}

// Both installers check this before acting. Their last branch relies on it: once install and
// uninstall are ruled out, the action can only be status.
bool is_action(const std::string& word) {
    return word == "install" || word == "uninstall" || word == "status";
}

void print_line(std::string line) {
    line.push_back('\n');
    write_out(line);
}

}  // namespace

int run_hook(const std::string& word, const std::optional<std::string>& socket_path) {
    // A hook never fails the agent CLI that runs it: whatever goes wrong, nothing is printed.
    try {
        // Any word other than "claude-hook" counts as Codex. That holds because classify lets only
        // the two hook words reach this function.
        const auto agent =
            word == "claude-hook" ? agent_ipc::HookAgent::ClaudeCode : agent_ipc::HookAgent::Codex;
        const std::string payload = read_input(hook_input_limit);
        const auto answer = agent_ipc::AgentHook::respond(
            payload, agent, resolved_socket_path(socket_path), send_to_app);
        // Without an answer not even a line feed is written, so standard output stays empty.
        if (answer) {
            std::string line = *answer;
            line.push_back('\n');
            write_out(line);
        }
    } catch (...) {
    }
    return 0;
}

int run_session_hook(const std::string& word, const std::optional<std::string>& socket_path) {
    try {
        using agent_ipc::SessionHookAgent;
        // Agy is the fallback of this chain, so a new session hook word accepted by classify also
        // needs a branch here, or it would be handled as Agy.
        const SessionHookAgent agent = word == "grok-hook"   ? SessionHookAgent::Grok
                                       : word == "muse-hook" ? SessionHookAgent::Muse
                                       : word == "kimi-hook" ? SessionHookAgent::Kimi
                                                             : SessionHookAgent::Agy;
        const std::string payload = read_input(hook_input_limit);
        agent_ipc::SessionHook::respond(payload, agent, resolved_socket_path(socket_path),
                                        send_to_app);
    } catch (...) {
    }
    return 0;
}

int run_hook_installer(const Command& command, const std::string& executable) {
    const std::string usage =
        "Usage: ombrix-agent " + command.word + " install|uninstall|status [--settings path]";
    const auto& args = command.arguments;
    // The size test comes first and keeps args[0] from being read when there are no arguments.
    // "install" and "install --settings f" pass; "install --settings" has two arguments and gets
    // the usage line.
    const bool well_formed =
        (args.size() == 1 || (args.size() == 3 && args[1] == "--settings")) && is_action(args[0]);
    if (!well_formed) return fail(usage);
    const auto agent = command.word == "claude-hooks" ? agent_ipc::HookAgent::ClaudeCode
                                                      : agent_ipc::HookAgent::Codex;
    const std::filesystem::path path =
        args.size() == 3 ? std::filesystem::path(args[2]) : agent_ipc::defaultSettingsPath(agent);
    const agent_ipc::AgentHookSettings settings(agent, path, executable);
    const std::string& action = args[0];
    if (action == "install") {
        // The success message follows the install, so an exception leaves the function before
        // anything claims that the hooks are in place.
        settings.install();
        std::string advice = agent == agent_ipc::HookAgent::ClaudeCode
                                 ? "Restart running Claude Code sessions to load them."
                                 : "Then trust them with /hooks in Codex; Codex skips new or "
                                   "changed hooks until they are trusted.";
        const char* codex_home = std::getenv("CODEX_HOME");
        // The warning is looked up only for Codex and only when the variable is set but does not
        // begin with a slash. An empty value counts as such, since its first character is the
        // terminating zero.
        if (agent == agent_ipc::HookAgent::Codex && codex_home != nullptr && codex_home[0] != '/') {
            if (auto warning = agent_ipc::codexHomeWarning(agent)) advice += " " + *warning;
        }
        print_line("Installed Ombrix hooks for " + std::string(agent_ipc::displayName(agent)) +
                   " in " + path.string() + ". " + advice);
        return 0;
    }
    if (action == "uninstall") {
        settings.uninstall();
        print_line("Removed Ombrix hooks from " + path.string() +
                   ". Other hooks were left in place.");
        return 0;
    }
    // Status returns 0 whatever the state is, so a script has to read the printed name to tell the
    // states apart.
    const auto state = settings.state();
    print_line(std::string(agent_ipc::stateName(state)) + " (" + path.string() + ")");
    return 0;
}

int run_mcp_installer(const Command& command, const std::string& executable) {
    const std::string usage = "Usage: ombrix-agent " + command.word +
                              " install|uninstall|status [--config path] [--hooks path]";
    const auto& args = command.arguments;
    // Relies on the word ending in "-mcp", which classify ensures: "grok-mcp" has 8 characters,
    // and the first 4 give "grok". A word shorter than four characters would make the subtraction
    // wrap around.
    const std::string raw = command.word.substr(0, command.word.size() - 4);  // drop "-mcp"
    const auto agent = agent_ipc::mcpIntegrationAgentFromRawValue(raw);
    if (!agent || args.empty() || !is_action(args[0])) return fail(usage);

    std::optional<std::filesystem::path> config;
    std::optional<std::filesystem::path> hooks;
    // Options are read as name and value pairs after the action. For "install --config" the loop
    // starts at 1, finds no element at 2 and prints the usage line. When an option is repeated,
    // the last value wins. Nothing has been changed on disk by this loop, so a bad option leaves
    // the settings as they were.
    for (std::size_t i = 1; i < args.size(); i += 2) {
        if (i + 1 >= args.size()) return fail(usage);
        if (args[i] == "--config") {
            config = args[i + 1];
        } else if (args[i] == "--hooks") {
            hooks = args[i + 1];
        } else {
            return fail(usage);
        }
    }
    // These two agents read no hooks file of ours.
    if (hooks && (*agent == agent_ipc::MCPIntegrationAgent::Tarnwick ||
                  *agent == agent_ipc::MCPIntegrationAgent::Muse)) {
        return fail(usage);
    }
    // A given path replaces the agent's default. The hooks path is passed on as an optional, so
    // the settings object can tell an absent option from a given one.
    const std::filesystem::path path = config ? *config : agent_ipc::defaultPath(*agent);
    const auto settings = agent_ipc::settings(*agent, path, hooks, executable);
    const std::string display(agent_ipc::displayName(*agent));
    const std::string& action = args[0];
    if (action == "install") {
        settings->install();
        print_line("Installed Ombrix integration for " + display + " in " + path.string() + ". " +
                   install_note(*agent));
        return 0;
    }
    if (action == "uninstall") {
        settings->uninstall();
        print_line("Removed Ombrix's integration for " + display +
                   ". Other settings were left in place.");
        return 0;
    }
    const auto state = settings->state();
    print_line(std::string(agent_ipc::stateName(state)) + " (" + path.string() + ")");
    return 0;
}

int run_reporter(const Command& command, const std::string& socket_path) {
    // classify guarantees exactly one argument here; at would throw rather than read out of bounds
    // if another caller passed none.
    const json request = {
        {"version", 1}, {"op", "reporter_begin"}, {"reporter_id", command.arguments.at(0)}};
    const std::string reply =
        agent_ipc::LocalSocket::request(request.dump(), socket_path, reporter_timeout);
    // The reply is written without an added line feed, unlike in run_request.
    write_out(reply);
    // The plug-in reads the epoch from the reply; a refusal must not look like a started reporter.
    return reply_status(reply);
}

int run_report(const Command& command, const std::optional<std::string>& socket_path) {
    try {
        const auto& args = command.arguments;
        // Only two events are renamed: "start" becomes "session_start" and "end" becomes
        // "session_end", while "waiting", for instance, passes unchanged.
        const std::string event = args[0] == "start" ? "session_start"
                                  : args[0] == "end" ? "session_end"
                                                     : args[0];
        json request = {{"version", 1},
                        {"op", "report"},
                        {"agent", "tarnwick"},
                        {"event", event},
                        {"session_id", args[1]}};
        // Five arguments are event, conversation id, reporter id, sequence and start value. The
        // last three are sent as JSON strings, without conversion to numbers.
        if (args.size() == 5) {
            request["reporter_id"] = args[2];
            request["reporter_sequence"] = args[3];
            request["reporter_started"] = args[4];
        }
        const std::string reply = agent_ipc::LocalSocket::request(
            request.dump(), resolved_socket_path(socket_path), report_timeout);
        write_out(reply);
    } catch (...) {
        // The plug-in judges the outcome by standard output alone.
    }
    return 0;
}

std::string companion_executable(const std::string& program) {
    std::error_code error;
    // The kernel's link names the running binary regardless of how it was started or of the
    // current directory, neither of which argv[0] can promise.
    auto path = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && path.is_absolute()) return path.string();
    // In the fallback a relative program path is taken from the current directory.
    // weakly_canonical resolves the links in the part that exists and does not require the whole
    // path to exist.
    auto resolved =
        std::filesystem::weakly_canonical(std::filesystem::absolute(program, error), error);
    // If resolving fails, the program path comes back as it was given.
    return error ? program : resolved.string();
}

}  // namespace ombrix::companion
