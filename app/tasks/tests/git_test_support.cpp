/*
 * Helpers that let the Git tests observe processes, files and errors. Conditions that another
 * process brings about are polled against a deadline, so a fast machine does not wait for the full
 * margin.
 */
#include "git_test_support.h"

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <utility>

#include "app/bridge/OmbrixError.h"
#include "platform/process.h"

namespace ombrix::app::testing {

namespace {

/// Polls `done` every 10 ms for up to 5 s: the margin for the system to finish a kill.
bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const OmbrixError& error) {
        return error.what();
    } catch (const std::exception& error) {
        // The prefix keeps such an exception from matching an expected OmbrixError sentence.
        return std::string("(other exception) ") + error.what();
    }
    return "(no error)";
}

AgentTaskGit::Clock jumpsOnceExists(const std::string& file) {
    const auto start = clock::Uptime::now();
    // Copies of a std::function copy its closure, so the flag is shared for all of them to see the
    // same first sighting.
    auto found = std::make_shared<bool>(false);
    return [file, start, found] {
        if (!std::filesystem::exists(file) || !std::exchange(*found, true)) return start;
        return start + std::chrono::hours(1);
    };
}

bool hasNoChildren() {
    // With WNOHANG a running child gives 0 and a zombie its pid; only having no child fails with
    // ECHILD.
    return ::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD;
}

bool processEnds(pid_t pid) {
    return eventually([pid] {
        const auto stat = process::read_stat(pid);
        return !stat || stat->state == 'Z';
    });
}

pid_t pidFromFile(const std::string& file) {
    pid_t pid = 0;
    // On a timeout the result is 0.
    eventually([&] {
        std::ifstream in(file);
        return static_cast<bool>(in >> pid);
    });
    return pid;
}

}  // namespace ombrix::app::testing
