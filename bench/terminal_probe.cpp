// The program the drawing benchmarks run inside each terminal they compare. It reads lines from
// its terminal: the line "s" starts a stream of full-screen frames, 200 columns by 60 rows of
// random characters in random 256-colour pairs, paced at 60 frames a second for the number of
// seconds given as its argument (4.5 by default); any other line clears the screen. The echo of
// typed keys is the terminal driver's own, so a key shows without any work of this program.
//
//   terminal_probe [seconds]

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <thread>

namespace {

constexpr int cols = 200;
constexpr int rows = 60;
constexpr std::chrono::nanoseconds period{1'000'000'000 / 60};

/// Writes all of `text`, waiting while the terminal is behind; false when it is gone.
bool writeAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

/// One frame: every cell positioned explicitly, so a larger grid shows it the same way.
std::string frame(std::mt19937& random) {
    std::string out;
    out.reserve(static_cast<std::size_t>(cols * rows * 22));
    for (int r = 0; r < rows; ++r) {
        out += "\x1b[" + std::to_string(r + 1) + ";1H";
        for (int c = 0; c < cols; ++c) {
            out += "\x1b[38;5;" + std::to_string(random() % 256) + ";48;5;" +
                   std::to_string(random() % 256) + "m";
            out += static_cast<char>(0x21 + random() % 94);
        }
    }
    out += "\x1b[0m";
    return out;
}

/// Streams frames for `seconds`, each started on the 60-a-second schedule (late ones at once).
void stream(double seconds, std::mt19937& random) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto end =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    auto next = start;
    while (Clock::now() < end) {
        if (!writeAll(frame(random))) return;
        next += period;
        std::this_thread::sleep_until(next);
    }
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 4.5;
    std::mt19937 random(7);
    writeAll("\x1b[H\x1b[2J");
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line == "s") stream(seconds, random);
        if (!writeAll("\x1b[0m\x1b[H\x1b[2J")) return 0;
    }
    return 0;
}
