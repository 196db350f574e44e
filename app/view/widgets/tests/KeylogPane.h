// Test support: a real pane whose program is the keylog helper, so that tests can compare the
// bytes a key sends, as the program reads them, with the tables. The pane runs /bin/sh, which
// execs the helper with the modes given; the pane is ready once the helper's ready line shows.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/Snapshot.h"
#include "app/bridge/TerminalSession.h"
#include "platform/testing/isolated_home.h"

namespace ombrix::app::testing {

class KeylogPane {
public:
    /// A pane of 80 × 24 running the helper with `modes` (see keylog.cpp); fails the test (and
    /// leaves `ready()` false) when the helper does not come up within a generous margin.
    explicit KeylogPane(const std::vector<std::string>& modes);
    ~KeylogPane();

    KeylogPane(const KeylogPane&) = delete;
    KeylogPane& operator=(const KeylogPane&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const std::shared_ptr<TerminalSession>& session() const { return session_; }
    /// A full snapshot of the pane now.
    [[nodiscard]] Snapshot snapshot() const;

    /// Every byte the helper has read so far, as lower-case hex.
    [[nodiscard]] std::string logged() const;
    /// Waits until the log holds at least `hexDigits` hex digits (or a generous time-out has
    /// passed) and answers the log.
    [[nodiscard]] std::string waitForLogged(std::size_t hexDigits) const;
    /// Forgets what was logged so far.
    void clearLog() const;

private:
    ombrix::testing::IsolatedHome home_;
    std::filesystem::path log_;
    std::shared_ptr<TerminalSession> session_;
    bool ready_ = false;
};

/// `bytes` as lower-case hex, the helper's log form.
[[nodiscard]] std::string hex(std::string_view bytes);

/// The path of the keylog helper in the build tree.
[[nodiscard]] std::string keylogPath();

}  // namespace ombrix::app::testing
