/*
 * Both panes type the same `exec` line into a shell, which the helper then replaces, and run the
 * event loop until its ready text is on the screen. Tests then send input through the pane and
 * poll the log file, which is read afresh at each look. A start that fails is recorded as a test
 * failure, but the object still exists, so a test has to check `ready()` first.
 */
#include "app/view/widgets/tests/KeylogPane.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/view/widgets/tests/InputMethodBus.h"

namespace ombrix::app::testing {

namespace {

// Inside single quotes a shell takes each character as it stands except the quote itself, so that
// one closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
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
        // Where `char` is signed, 0xC3 would be negative and index outside the digit table; as
        // unsigned it gives 12 and 3, so "c3".
        const auto byte = static_cast<unsigned char>(c);
        out += "0123456789abcdef"[byte >> 4];
        out += "0123456789abcdef"[byte & 0xF];
    }
    return out;
}

std::string keylogPath() {
    return OMBRIX_KEYLOG;
}

std::string KeyLog::command(const std::vector<std::string>& modes) const {
    std::string line = "exec " + quoted(keylogPath()) + " " + quoted(path_.string());
    for (const std::string& mode : modes) line += " " + quoted(mode);
    // The carriage return stands for the Enter key, as the line is typed into a terminal.
    return line + "\r";
}

std::string KeyLog::logged() const {
    std::ifstream in(path_);
    std::string out;
    for (std::istreambuf_iterator<char> it(in), end; it != end; ++it) {
        // Line breaks are dropped so that the length counts hex digits alone, which `waitFor`
        // relies on.
        if (*it != '\n') out += *it;
    }
    return out;
}

std::string KeyLog::waitFor(std::string_view bytes) const {
    const std::size_t digits = 2 * bytes.size();
    runUntil([&] { return logged().size() >= digits; });
    return logged();
}

void KeyLog::clear() const {
    std::ofstream(path_, std::ios::trunc);
}

KeylogPane::KeylogPane(const std::vector<std::string>& modes) {
    session_ = TerminalSession::create({
        .cols = 80,
        .rows = 24,
        .shell = "/bin/sh",
        .directory = home_.path().string(),
        .scrollback = 100,
        .folderHistory = false,
    });
    session_->input(log_.command(modes), false);
    ready_ = runUntil([&] { return snapshot().text().find("KEYLOG READY") != std::string::npos; });
    if (!ready_) ADD_FAILURE() << "the keylog helper did not start:\n" << snapshot().text();
}

KeylogPane::~KeylogPane() {
    // The body runs before the members are destroyed, so the session is closed while the home and
    // log folders still exist.
    if (session_) session_->close();
}

Snapshot KeylogPane::snapshot() const {
    std::optional<Snapshot> snapshot = session_->snapshot();
    // An empty snapshot has no text, so the wait for the ready line just goes on polling.
    return snapshot ? *snapshot : Snapshot{};
}

KeylogView::KeylogView(const std::vector<std::string>& modes, bool optionAsAlt) {
    TerminalView::Options options = paneOptions();
    options.initial.shell = "/bin/sh";
    options.initial.shellIntegration = false;
    options.initial.optionAsAlt = optionAsAlt;
    host_ = std::make_unique<PaneHost>(std::move(options));
    host_->showAndFocus();
    host_->type(log_.command(modes));
    ready_ = host_->waitForScreen("KEYLOG READY") &&
             GuiSession::get().runUntil([&] { return view().hasFocus(); });
    if (!ready_) ADD_FAILURE() << "the keylog helper did not start:\n" << host_->screen();
}

}  // namespace ombrix::app::testing
