// A test program for the input tests: run in a pane, it puts its terminal in raw mode, switches
// on the terminal modes named on its command line, prints a ready line, then appends every byte
// it reads, in hex, to a log file (one line per read) until its input ends.
//
//   ombrix-keylog LOG [MODE]...
//
// MODE is one of: decckm (application cursor keys), kitty=N (push kitty keyboard flags N),
// mouse=x10|normal|button|any, sgr (SGR mouse reports), focus (focus reports), paste
// (bracketed paste), alt (alternate screen). The ready line "KEYLOG READY" follows the mode
// sequences, so a test that sees it on screen knows the terminal has applied them.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view usage = "usage: ombrix-keylog LOG [MODE]...\n";

/// The sequence that switches `mode` on, or nothing for an unknown mode.
std::optional<std::string> modeSequence(std::string_view mode) {
    struct Named {
        std::string_view name;
        std::string_view sequence;
    };
    static constexpr Named fixed[] = {
        {"decckm", "\x1b[?1h"},          {"mouse=x10", "\x1b[?9h"},
        {"mouse=normal", "\x1b[?1000h"}, {"mouse=button", "\x1b[?1002h"},
        {"mouse=any", "\x1b[?1003h"},    {"sgr", "\x1b[?1006h"},
        {"focus", "\x1b[?1004h"},        {"paste", "\x1b[?2004h"},
        {"alt", "\x1b[?1049h"},
    };
    for (const Named& named : fixed) {
        if (named.name == mode) return std::string(named.sequence);
    }
    constexpr std::string_view kitty = "kitty=";
    if (mode.starts_with(kitty)) {
        const std::string_view digits = mode.substr(kitty.size());
        unsigned flags = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), flags);
        if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty() ||
            flags > 31) {
            return std::nullopt;
        }
        return "\x1b[>" + std::string(digits) + "u";
    }
    return std::nullopt;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

int fail(const std::string& sentence) {
    const std::string line = "ombrix-keylog: " + sentence + "\n";
    writeAll(STDERR_FILENO, line);
    return 2;
}

int run(int argc, char** argv) {
    if (argc < 2) return fail(std::string(usage.substr(0, usage.size() - 1)));
    std::string modes;
    for (int i = 2; i < argc; ++i) {
        std::optional<std::string> sequence = modeSequence(argv[i]);
        if (!sequence) return fail("unknown mode \"" + std::string(argv[i]) + "\".");
        modes += *sequence;
    }
    const int log = ::open(argv[1], O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY, 0600);
    if (log < 0) return fail("cannot open the log file (os error " + std::to_string(errno) + ").");

    termios raw{};
    if (::tcgetattr(STDIN_FILENO, &raw) != 0) return fail("standard input is not a terminal.");
    ::cfmakeraw(&raw);
    if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return fail("cannot set raw mode.");
    if (!writeAll(STDOUT_FILENO, modes + "KEYLOG READY\r\n")) return 1;

    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        std::string line;
        line.reserve(static_cast<std::size_t>(n) * 2 + 1);
        for (ssize_t i = 0; i < n; ++i) {
            const auto byte = static_cast<unsigned char>(buffer[i]);
            line += "0123456789abcdef"[byte >> 4];
            line += "0123456789abcdef"[byte & 0xF];
        }
        line += '\n';
        if (!writeAll(log, line)) return 1;
    }
}

}  // namespace

int main(int argc, char** argv) {
    return run(argc, argv);
}
