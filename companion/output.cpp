/*
 * Both writers loop until every byte is out, and the failure line goes through the same loop with
 * its result ignored. Replies become an exit status by parsing them, and text that does not parse
 * is reported as a failure. Reading gathers chunks up to a limit and treats a read error like the
 * end of input, returning what it has.
 */
#include "companion/output.h"

#include <algorithm>
#include <cerrno>

#include <unistd.h>
#include <nlohmann/json.hpp>

namespace ombrix::companion {
namespace {

bool write_fd(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t count = ::write(fd, bytes.data(), bytes.size());
        if (count > 0) {
            // After a short write, say 4 of 10 bytes, the loop goes on with the remaining 6.
            bytes.remove_prefix(static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        return false;
    }
    return true;
}

}  // namespace

bool write_out(std::string_view bytes) {
    return write_fd(STDOUT_FILENO, bytes);
}

bool write_err(std::string_view bytes) {
    return write_fd(STDERR_FILENO, bytes);
}

int fail(std::string_view message) {
    std::string line(message);
    line.push_back('\n');
    write_err(line);
    return 1;
}

int reply_status(const std::string& reply) {
    nlohmann::json parsed;
    try {
        parsed = nlohmann::json::parse(reply);
    } catch (const nlohmann::json::exception&) {
        return fail("The reply from Ombrix is not valid JSON.");
    }
    const bool ok = parsed.is_object() && parsed.contains("ok") && parsed["ok"].is_boolean() &&
                    parsed["ok"].get<bool>();
    return ok ? 0 : 1;
}

std::string read_input(std::size_t limit) {
    std::string input;
    char buffer[65536];
    while (input.size() < limit) {
        // With a limit of 100000 a full first read takes 65536 bytes and the next asks for at most
        // 34464, so the limit is never passed.
        const std::size_t want = std::min(sizeof buffer, limit - input.size());
        const ssize_t count = ::read(STDIN_FILENO, buffer, want);
        if (count > 0) {
            input.append(buffer, static_cast<std::size_t>(count));
            continue;
        }
        if (count < 0 && errno == EINTR) continue;
        break;
    }
    return input;
}

}  // namespace ombrix::companion
