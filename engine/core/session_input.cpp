// Input for a session's program: the person's keys and bytes behind the agent control gate, the
// bounded queue to the worker, and the typing of an approved agent command.
#include <cstdio>
#include <fstream>
#include <limits>
#include <sstream>

#include "engine/common/saturating.h"
#include "engine/core/session_ops.h"
#include "engine/core/session_ops_internal.h"

namespace ombrix::session {

namespace {

using common::saturating_increment;
using ops::Reply;
using request::Request;

constexpr std::string_view unedited_prompt = "command requires an unedited integrated shell prompt";
constexpr std::string_view paste_start = "\x1b[200~";
constexpr std::string_view paste_end = "\x1b[201~";
constexpr std::string_view escaped_prefix = "builtin eval \"$(builtin printf '";
constexpr std::string_view escaped_suffix = "')\"";

/// Whether an agent command may be typed now: the shell sits at a fresh integrated prompt that
/// nobody typed into, and the shell itself owns the terminal. The prompt mark alone is not
/// enough: any program the shell runs (a remote shell, a file being shown) can print one.
bool prompt_accepts_command(const Session& session, const model::Model& model) {
    if (model.exited || !model.shell.ready || model.control.prompt_edited) return false;
    return session.pid && shell_in_foreground(*session.pid);
}

}  // namespace

std::string authorized_command_input(std::string_view command) {
    // History expansion would rewrite a "!" anywhere or a leading "^" into something the
    // person never approved; hexadecimal escapes leave the editor nothing to expand.
    const bool escape = command.find('!') != std::string_view::npos || command.starts_with('^');
    std::string out;
    out.reserve(escape ? command.size() * 4 + 37 : command.size() + 2);
    out += '\x15';
    if (!escape) {
        out += command;
    } else {
        static constexpr char hex[] = "0123456789abcdef";
        out += escaped_prefix;
        for (const char c : command) {
            const auto b = static_cast<unsigned char>(c);
            out += '\\';
            out += 'x';
            out += hex[b >> 4];
            out += hex[b & 0xF];
        }
        out += escaped_suffix;
    }
    out += '\r';
    return out;
}

bool shell_in_foreground(std::uint32_t pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    if (!file) return false;
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name is in parentheses and may hold anything, ")" included.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return false;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long long ppid = 0, pgrp = 0, sid = 0, tty = 0, tpgid = 0;
    if (!(fields >> state >> ppid >> pgrp >> sid >> tty >> tpgid)) return false;
    if (state == 'Z' || state == 'X') return false;
    return tpgid > 0 && tpgid == pgrp;
}

std::expected<void, std::string> enqueue_input(Session& session, std::string_view bytes) {
    if (!session.commands) return std::unexpected(std::string("headless session has no PTY"));
    if (bytes.empty()) return {};
    const std::uint64_t length = bytes.size();
    std::uint64_t pending = session.pending_input->load();
    do {
        if (pending > std::numeric_limits<std::uint64_t>::max() - length ||
            pending + length > input_backpressure_limit) {
            return std::unexpected(std::string("PTY input backpressure limit"));
        }
    } while (!session.pending_input->compare_exchange_weak(pending, pending + length));
    // A live session writes the input from this thread when nothing waits ahead of it; the
    // worker wakes only for what the terminal does not take at once.
    auto sent = session.writer ? session.writer->input(bytes)
                               : session.commands->try_send(Command::input(std::string(bytes)));
    if (!sent) {
        session.pending_input->fetch_sub(length);
        return std::unexpected(std::string("PTY command rejected: ") +
                               ops::send_reason(sent.error()));
    }
    if (!session.writer && session.worker_wake) session.worker_wake->signal();
    return {};
}

std::expected<bool, std::string> input_bytes(Session& session, std::string_view bytes) {
    if (bytes.size() > input_bytes_limit) {
        return std::unexpected(std::string("input exceeds 64 KiB plus paste delimiters"));
    }
    {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        if (model.exited || session.stopping->load())
            return std::unexpected(std::string("shell has exited"));
        if (!model.control.controller) {
            const bool was_edited = model.control.prompt_edited;
            screen::Screen& screen = ops::active_screen(model);
            const std::uint64_t offset = screen.display_offset;
            // Typing makes the prompt the person's: no agent command goes onto it until the shell
            // shows a fresh one.
            model.control.prompt_edited = true;
            if (bytes.empty()) {
                model.control.prompt_edited = was_edited;
                if (auto queued = enqueue_input(session, bytes); !queued)
                    return std::unexpected(queued.error());
                return false;
            }
            if (auto queued = enqueue_input(session, bytes); !queued) {
                model.control.prompt_edited = was_edited;
                return std::unexpected(queued.error());
            }
            if (offset == 0 && was_edited) return false;
            screen.display_offset = 0;
            saturating_increment(model.generation);
            return true;
        }
        model.control.record("human_input_blocked");
        saturating_increment(model.generation);
    }
    ops::wake_app(session);
    return std::unexpected(
        std::string("agent controls this terminal; reclaim control before typing"));
}

namespace ops {

Reply input(Session& session, const Request::Input& request) {
    if (request.text.size() > input_text_limit)
        return std::unexpected(std::string("input exceeds 64 KiB"));
    bool bracketed = false;
    {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        const model::Model& model = ***state;
        if (model.exited) return std::unexpected(std::string("shell has exited"));
        bracketed = model.terminal.modes().bracketed_paste;
    }
    std::string bytes;
    if (request.paste.value_or(false) && bracketed) {
        // A pasted ESC could end the paste early and run the rest as typed keys.
        bytes.reserve(request.text.size() + paste_start.size() + paste_end.size());
        bytes += paste_start;
        for (const char c : request.text) {
            if (c != '\x1b') bytes += c;
        }
        bytes += paste_end;
    } else {
        bytes = request.text;
    }
    // `input_bytes` locks again, so a change in between (an exit, an agent's lease) still counts.
    auto changed = input_bytes(session, bytes);
    if (!changed) return std::unexpected(std::move(changed.error()));
    if (*changed) wake_app(session);
    return json::Value::object();
}

Reply command_authorize(Session& session, const Request::CommandAuthorize& request) {
    Reply reply = [&]() -> Reply {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        if (!prompt_accepts_command(session, model))
            return std::unexpected(std::string(unedited_prompt));
        if (request.expected_cwd != model.shell.cwd) {
            return std::unexpected(std::string("working directory changed since approval request"));
        }
        const std::uint64_t seq = model.control.audit_seq;
        auto granted = model.control.authorize(request.lease, request.command, model.shell.cwd);
        if (granted || model.control.audit_seq != seq) saturating_increment(model.generation);
        return granted;
    }();
    wake_app(session);
    return reply;
}

Reply command_execute(Session& session, const Request::CommandExecute& request) {
    return command_execute_checked(session, request.lease, request.authorization, request.command,
                                   [] { return std::expected<void, std::string>(); });
}

}  // namespace ops

std::expected<json::Value, std::string> command_execute_checked(Session& session,
                                                                std::uint64_t lease,
                                                                std::uint64_t authorization,
                                                                std::string_view command,
                                                                const DispatchCheck& check) {
    Reply reply = [&]() -> Reply {
        auto state = session.state();
        if (!state) return std::unexpected(std::move(state.error()));
        model::Model& model = ***state;
        const std::optional<std::string> cwd = model.shell.cwd;
        const std::uint64_t seq = model.control.audit_seq;
        if (auto consumed = model.control.consume(lease, authorization, command, cwd); !consumed) {
            if (model.control.audit_seq != seq) saturating_increment(model.generation);
            return std::unexpected(consumed.error());
        }
        saturating_increment(model.generation);
        const auto dispatch_failed = [&](std::string sentence) -> Reply {
            model.control.awaiting_completion = false;
            model.control.record("dispatch_failed");
            return std::unexpected(std::move(sentence));
        };
        if (!prompt_accepts_command(session, model))
            return dispatch_failed(std::string(unedited_prompt));
        if (auto checked = check(); !checked) return dispatch_failed(std::move(checked.error()));
        // Queued under the same lock as the checks, so nothing the person types gets in between.
        if (auto queued = enqueue_input(session, authorized_command_input(command)); !queued) {
            return dispatch_failed(queued.error());
        }
        model.shell.ready = false;
        model.control.prompt_edited = true;
        saturating_increment(model.generation);
        const json::Value summary = model.shell.summary();
        const json::Value* after = summary.find("last_command_id");
        json::Value data = json::Value::object();
        data.set("accepted", true);
        data.set("after_command_id", after ? *after : json::Value());
        data.set("completion_untrusted", true);
        return data;
    }();
    ops::wake_app(session);
    return reply;
}

}  // namespace ombrix::session
