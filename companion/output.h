// The companion's standard streams: whole writes that fail quietly (a reader that went away
// must not end the program) and one bounded read of standard input.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace ombrix::companion {

/// Writes all of `bytes` to standard output; false when it could not.
bool write_out(std::string_view bytes);

/// Writes all of `bytes` to standard error; false when it could not.
bool write_err(std::string_view bytes);

/// The error output of every failing command: `message` and a line feed on standard error.
/// Returns the exit status 1.
int fail(std::string_view message);

/// The exit status for a reply of the app that was printed: 0 when it says "ok": true, else 1;
/// a reply that is not JSON fails with the parser's message.
int reply_status(const std::string& reply);

/// Reads standard input until it ends or `limit` bytes have been read.
std::string read_input(std::size_t limit);

}  // namespace ombrix::companion
