/*
 * Turns the program's arguments into one Command and carries it out. parse strips a leading socket
 * option and classify matches the remaining words, both without touching the socket or the
 * environment; dispatch then acts on the kind that was chosen. For the request commands, classify
 * already builds the JSON object, and run_request only adds the token, sends it and prints the
 * reply. The other kinds go to the integration functions or the MCP server. Exceptions that leave
 * dispatch are turned into an exit status in run.
 */
#include "companion/command_line.h"

#include <algorithm>
#include <charconv>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <initializer_list>

#include "agent-ipc/local_socket.h"
#include "companion/integration.h"
#include "companion/ombrix_mcp_server.h"
#include "companion/output.h"

namespace ombrix::companion {

using nlohmann::json;

namespace {

bool is_one_of(const std::string& word, std::initializer_list<std::string_view> words) {
    return std::find(words.begin(), words.end(), word) != words.end();
}

/// A signed decimal integer as a whole argument: optional sign, digits, nothing else.
std::optional<std::int64_t> parse_integer(const std::string& text) {
    // The sign is split off first because std::from_chars accepts a leading minus but not a plus.
    // "+5" becomes "5" and parses to 5; "--5" leaves "-5", which the digit test refuses; a lone
    // "-" leaves nothing and is refused as well.
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    // Parsed with its sign so that the most negative value still fits.
    std::string signed_text = negative ? "-" : "";
    // For "-9223372036854775808" the digits alone would exceed the int64 maximum by one, while the
    // text with its sign parses.
    signed_text.append(digits);
    std::int64_t value = 0;
    const auto [end, error] =
        std::from_chars(signed_text.data(), signed_text.data() + signed_text.size(), value);
    // Digits alone do not ensure a fit: "9223372036854775808" passes the digit test, but
    // from_chars reports it as out of range and the result is empty.
    if (error != std::errc() || end != signed_text.data() + signed_text.size()) return std::nullopt;
    return value;
}

// Needs at least one argument, since it takes the front and copies from the second on. {"status",
// "r1"} gives the word "status" and the arguments {"r1"}.
Command make(Command::Kind kind, const std::vector<std::string>& args) {
    Command command;
    command.kind = kind;
    command.word = args.front();
    command.arguments.assign(args.begin() + 1, args.end());
    return command;
}

Command make_request(const std::vector<std::string>& args, json request) {
    Command command = make(Command::Kind::Request, args);
    command.request = std::move(request);
    return command;
}

// Each test compares the word together with the number of arguments after it, so a known word with
// a wrong count matches nothing and ends as the default Command, whose kind is Usage. The count is
// tested before args is indexed, which keeps the indexing in bounds.
Command classify(const std::vector<std::string>& args) {
    if (args.empty()) return {};
    const std::string& word = args.front();
    const std::size_t rest = args.size() - 1;
    using Kind = Command::Kind;

    if (word == "mcp" && rest == 0) return make(Kind::Mcp, args);
    if (is_one_of(word, {"claude-hook", "codex-hook"}) && rest == 0) return make(Kind::Hook, args);
    // Only the presence of an argument is required here; run_hook_installer checks the action and
    // options and answers mistakes with its own, narrower usage line. The bare word gets the
    // general usage text.
    if (is_one_of(word, {"claude-hooks", "codex-hooks"}) && rest >= 1) {
        return make(Kind::HookInstaller, args);
    }
    if (is_one_of(word, {"grok-hook", "muse-hook", "kimi-hook", "agy-hook"}) && rest == 0) {
        return make(Kind::SessionHook, args);
    }
    if (word == "tarnwick-reporter" && rest == 1) return make(Kind::Reporter, args);
    // Two arguments are the event and the conversation id; five add the three reporter fields that
    // run_report copies into its request. Three or four are refused, so a partial set of reporter
    // fields is never sent.
    if (word == "tarnwick-report" && (rest == 2 || rest == 5) &&
        is_one_of(args[1], {"start", "end", "working", "waiting", "done", "error"})) {
        return make(Kind::Report, args);
    }
    if (is_one_of(word, {"tarnwick-mcp", "grok-mcp", "muse-mcp", "kimi-mcp", "agy-mcp"}) &&
        rest >= 1) {
        return make(Kind::McpInstaller, args);
    }
    if (word == "list" && rest == 0) return make_request(args, {{"version", 1}, {"op", "list"}});
    if (word == "new-pane" && rest == 0) {
        return make_request(args, {{"version", 1}, {"op", "new_pane"}});
    }
    if (word == "list" && rest == 1) {
        // "list 20" sends the number 20, not the text. When the argument is no integer, as in
        // "list abc", control falls through to the final return and yields Usage.
        if (const auto offset = parse_integer(args[1])) {
            return make_request(args, {{"version", 1}, {"op", "list"}, {"offset", *offset}});
        }
    }
    if (word == "status" && rest == 1) {
        return make_request(args, {{"version", 1}, {"op", "status"}, {"request_id", args[1]}});
    }
    // The shell command must arrive as one argument. "request --id r1 p1 'ls -l'" has four
    // arguments after the word and matches; without the quotes there are five, and the result is
    // Usage.
    if (word == "request" && rest == 4 && args[1] == "--id") {
        return make_request(args, {{"version", 1},
                                   {"op", "request"},
                                   {"request_id", args[2]},
                                   {"pane", args[3]},
                                   {"command", args[4]}});
    }
    // Without "--id" the request_id key is left out altogether rather than sent empty.
    if (word == "request" && rest == 2) {
        return make_request(
            args, {{"version", 1}, {"op", "request"}, {"pane", args[1]}, {"command", args[2]}});
    }
    return {};
}

/// The reply time-out of the request-client commands, in seconds.
constexpr double request_timeout = 135;

std::string socket_path(const Invocation& invocation) {
    return invocation.socket_path ? *invocation.socket_path : agent_ipc::LocalSocket::defaultPath();
}

/// Sends one request and prints the reply as received; 0 only for a reply whose "ok" is true.
int run_request(const Invocation& invocation) {
    json request = invocation.command.request;
    // Only this operation takes the token; for list, status and new_pane the environment variable
    // is neither read nor removed.
    if (request["op"] == "request") {
        if (auto token = take_trust_token()) request["trust_token"] = std::move(*token);
    }
    const std::string reply =
        agent_ipc::LocalSocket::request(request.dump(), socket_path(invocation), request_timeout);
    // The line feed goes on a copy, so reply_status judges the reply exactly as it was received. A
    // refusal is printed too, and only the exit status tells it apart.
    std::string line = reply;
    line.push_back('\n');
    write_out(line);
    return reply_status(reply);
}

int dispatch(const std::string& program, const Invocation& invocation) {
    const Command& command = invocation.command;
    switch (command.kind) {
    case Command::Kind::Mcp: {
        // Taking the token before the server runs also removes it from the environment, so a
        // process started later does not inherit it.
        auto token = take_trust_token();
        OmbrixMCPServer::run(socket_path(invocation), std::move(token));
        return 0;
    }
    // The hook and report commands get the optional path unresolved. They look up the default
    // inside their own try blocks, so a failure there cannot change their exit status of 0.
    case Command::Kind::Hook: return run_hook(command.word, invocation.socket_path);
    case Command::Kind::SessionHook: return run_session_hook(command.word, invocation.socket_path);
    case Command::Kind::HookInstaller:
        return run_hook_installer(command, companion_executable(program));
    case Command::Kind::McpInstaller:
        return run_mcp_installer(command, companion_executable(program));
    case Command::Kind::Reporter: return run_reporter(command, socket_path(invocation));
    case Command::Kind::Report: return run_report(command, invocation.socket_path);
    case Command::Kind::Request: return run_request(invocation);
    case Command::Kind::Usage: break;
    }
    return fail(usage_text());
}

}  // namespace

// The view refers to a string literal, so it stays valid for the whole run and callers may keep
// it.
std::string_view usage_text() {
    return "Usage: ombrix-agent [--socket path] list [offset] | new-pane | request [--id "
           "<request-id>] <pane-id> '<exact shell command>' | status <request-id> | mcp | "
           "claude-hook | codex-hook | grok-hook | muse-hook | kimi-hook | agy-hook | "
           "claude-hooks | codex-hooks install|uninstall|status [--settings path] | tarnwick-mcp "
           "| grok-mcp | muse-mcp | kimi-mcp | agy-mcp install|uninstall|status [--config path] "
           "[--hooks path] | tarnwick-report start|end|working|waiting|done|error "
           "<conversation-id>\n"
           "Opening a pane requires human approval. Commands require human approval. Only "
           "ordinary panes can use an enrolled OMBRIX_AGENT_TOKEN with request or mcp. Local "
           "workspaces require individual approval and reject trusted tokens. Reusing a request "
           "ID never runs a command again. Normal agent subprocesses are not intercepted.";
}

Invocation parse(const std::vector<std::string>& arguments) {
    Invocation invocation;
    std::vector<std::string> args = arguments;
    // The option counts only in first place and with a value: {"--socket", "/s", "list"} leaves
    // {"list"} for classify. A lone "--socket" stays in args as the command word and becomes
    // Usage.
    if (args.size() >= 2 && args[0] == "--socket") {
        invocation.socket_path = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    invocation.command = classify(args);
    return invocation;
}

std::optional<std::string> take_trust_token() {
    const char* key = agent_ipc::LocalSocket::trustTokenEnvironmentKey;
    const char* value = std::getenv(key);
    if (value == nullptr) return std::nullopt;
    // The value is copied before the variable is removed, because the pointer from getenv need not
    // stay valid after unsetenv. A second call in the same process finds nothing and returns an
    // empty optional.
    std::string token(value);
    ::unsetenv(key);
    return token;
}

int run(const std::string& program, const std::vector<std::string>& arguments) {
    // A write to a closed pipe or socket must fail with an error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    const Invocation invocation = parse(arguments);
    // Installer, request and server failures arrive here as exceptions, and their text is passed
    // to fail.
    try {
        return dispatch(program, invocation);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

}  // namespace ombrix::companion
