// The operations that act on one existing session: view, find, input and the agent control gate,
// chrome, theme and the read-only state queries. The front door parses requests, finds the
// session and answers "snapshot", "feed" and "notify_fd" itself; everything else lands here.
//
// Threads: every function may be called from any thread, for the same session at once. Each one
// takes the model mutex (through `Session::state`) at most once at a time, and writes wake bytes
// only after releasing it.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "engine/common/json.h"
#include "engine/core/request.h"
#include "engine/core/session.h"

namespace ombrix::session {

/// Most input bytes that may wait for the worker at once.
inline constexpr std::uint64_t input_backpressure_limit = 0x100000;
/// Most bytes of "input" text.
inline constexpr std::size_t input_text_limit = 65536;
/// Most bytes `input_bytes` takes: the text limit plus the two bracketed-paste markers.
inline constexpr std::size_t input_bytes_limit = input_text_limit + 12;

/// Runs one session operation. Returns the reply's "data" or the operation's error sentence. The
/// front door's own operations ("version", "command_palette", "create", "close") and those it
/// answers itself ("snapshot", "feed", "notify_fd") are refused as an internal fault.
[[nodiscard]] std::expected<json::Value, std::string> dispatch_session(
    Session& session, const request::Request& request);

/// Replaces the theme half of the terminal's palette: every theme entry is unset, then indexed
/// colours 0..15 take "ansi" (at most 16, low 24 bits kept) and the foreground, background and
/// cursor entries take the colours given. The program's own colours are left alone. Advances the
/// generation. Does not wake the application.
[[nodiscard]] std::expected<void, std::string> set_theme(Session& session,
                                                         const request::Request::Theme& theme);

/// The person's bytes for the program, refused while an agent holds the control lease. True when
/// the generation advanced (the view went back to the live screen, or the prompt became edited):
/// the caller then wakes the application. Takes the model lock.
[[nodiscard]] std::expected<bool, std::string> input_bytes(Session& session,
                                                           std::string_view bytes);

/// Queues bytes for the worker under the pending-input bound; called with the model lock held
/// (it does not touch the model). Empty bytes only check that the session has a terminal.
[[nodiscard]] std::expected<void, std::string> enqueue_input(Session& session,
                                                             std::string_view bytes);

/// A last check made under the model lock right before an approved command is typed; its
/// sentence stops the dispatch.
using DispatchCheck = std::function<std::expected<void, std::string>()>;

/// Types an approved command: uses up the authorisation (lease, id, command and the shell's
/// working directory must match), requires an unedited integrated prompt the shell owns, runs
/// `check`, then queues the command, all under one model lock. A failure after the authorisation
/// was used records "dispatch_failed". Returns {"accepted", "after_command_id",
/// "completion_untrusted"}.
[[nodiscard]] std::expected<json::Value, std::string> command_execute_checked(
    Session& session, std::uint64_t lease, std::uint64_t authorization, std::string_view command,
    const DispatchCheck& check);

/// The exact bytes that type an approved command at an unedited prompt: Ctrl-U, the command and
/// a carriage return. A command holding "!" or starting with "^" (both rewritten by the shells'
/// history expansion) is typed as a `printf` of hexadecimal escapes instead.
[[nodiscard]] std::string authorized_command_input(std::string_view command);

/// Whether the terminal's foreground process group is the shell's own, read from the kernel's
/// view of process `pid`. False when it cannot be read.
[[nodiscard]] bool shell_in_foreground(std::uint32_t pid);

/// The snippet of a match at bytes [start, end) of a row's text: at most 160 characters around
/// the match, with "…" where the row's text was cut.
[[nodiscard]] std::string match_snippet(std::string_view text, std::size_t start, std::size_t end);

}  // namespace ombrix::session
