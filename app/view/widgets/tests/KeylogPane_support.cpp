#include "app/view/widgets/tests/KeylogPane.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

namespace ombrix::app::testing {

namespace {

/// Long enough for a loaded machine; a passing test never waits for it.
constexpr auto patience = std::chrono::seconds(20);
constexpr auto step = std::chrono::milliseconds(5);

std::string quoted(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

std::string hex(std::string_view bytes) {
    std::string out;
    for (char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        out += "0123456789abcdef"[byte >> 4];
        out += "0123456789abcdef"[byte & 0xF];
    }
    return out;
}

std::string keylogPath() {
    return OMBRIX_KEYLOG;
}

KeylogPane::KeylogPane(const std::vector<std::string>& modes) : log_(home_.path() / "keys.log") {
    session_ = TerminalSession::create({
        .cols = 80,
        .rows = 24,
        .shell = "/bin/sh",
        .directory = home_.path().string(),
        .scrollback = 100,
        .folderHistory = false,
    });
    std::string command = "exec " + quoted(keylogPath()) + " " + quoted(log_.string());
    for (const std::string& mode : modes) command += " " + quoted(mode);
    session_->input(command + "\r", false);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        const std::string text = snapshot().text();
        if (text.find("KEYLOG READY") != std::string::npos) {
            ready_ = true;
            return;
        }
        std::this_thread::sleep_for(step);
    }
    ADD_FAILURE() << "the keylog helper did not start; the pane shows:\n" << snapshot().text();
}

KeylogPane::~KeylogPane() {
    if (session_) session_->close();
}

Snapshot KeylogPane::snapshot() const {
    std::optional<Snapshot> snapshot = session_->snapshot();
    return snapshot ? *snapshot : Snapshot{};
}

std::string KeylogPane::logged() const {
    std::ifstream in(log_);
    std::string out;
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
        if (*it != '\n') out += *it;
    }
    return out;
}

std::string KeylogPane::waitForLogged(std::size_t hexDigits) const {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    std::string log = logged();
    while (log.size() < hexDigits && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(step);
        log = logged();
    }
    return log;
}

void KeylogPane::clearLog() const {
    std::ofstream(log_, std::ios::trunc);
}

}  // namespace ombrix::app::testing
