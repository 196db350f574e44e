// Test support: panes whose program is the keylog helper, so that tests can compare the bytes a
// key sends, as the program reads them, with the tables. The pane runs /bin/sh, which execs the
// helper with the modes given; the pane is ready once the helper's ready line shows. A
// `KeylogPane` is a bare engine session; a `KeylogView` a live terminal view in a window.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/bridge/Snapshot.h"
#include "app/bridge/TerminalSession.h"
#include "app/view/widgets/tests/widgets_test_support.h"
#include "platform/testing/isolated_home.h"
#include "platform/testing/scratch.h"

namespace ombrix::app::testing {

/// `bytes` as lower-case hex, the helper's log form.
[[nodiscard]] std::string hex(std::string_view bytes);

/// The path of the keylog helper in the build tree.
[[nodiscard]] std::string keylogPath();

/// The helper's log file in a scratch folder of its own.
class KeyLog {
public:
    [[nodiscard]] const std::filesystem::path& path() const { return path_; }
    /// The shell line that execs the helper on this log with `modes`.
    [[nodiscard]] std::string command(const std::vector<std::string>& modes) const;
    /// Every byte the helper has read so far, as lower-case hex.
    [[nodiscard]] std::string logged() const;
    /// Runs the event loop until the log holds `bytes`' worth of hex digits (or a generous
    /// guard passed) and answers the log.
    [[nodiscard]] std::string waitFor(std::string_view bytes) const;
    /// Forgets what was logged so far.
    void clear() const;

private:
    ombrix::testing::ScratchDirectory folder_;
    std::filesystem::path path_ = folder_ / "keys.log";
};

/// A bare engine session of 80 × 24 running the helper; the test fails (and `ready()` stays
/// false) when the helper does not come up.
class KeylogPane {
public:
    explicit KeylogPane(const std::vector<std::string>& modes);
    ~KeylogPane();
    KeylogPane(const KeylogPane&) = delete;
    KeylogPane& operator=(const KeylogPane&) = delete;

    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] const std::shared_ptr<TerminalSession>& session() const { return session_; }
    /// A full snapshot of the pane now.
    [[nodiscard]] Snapshot snapshot() const;
    [[nodiscard]] const KeyLog& log() const { return log_; }

private:
    ombrix::testing::IsolatedHome home_;
    KeyLog log_;
    std::shared_ptr<TerminalSession> session_;
    bool ready_ = false;
};

/// A live terminal view running the helper, shown and focused in its window on the GUI
/// session's X server; "Use Alt as Meta" as `optionAsAlt`.
class KeylogView {
public:
    explicit KeylogView(const std::vector<std::string>& modes, bool optionAsAlt = true);

    [[nodiscard]] bool ready() const { return ready_; }
    [[nodiscard]] PaneHost& host() { return *host_; }
    [[nodiscard]] TerminalView& view() { return host_->view(); }
    [[nodiscard]] const KeyLog& log() const { return log_; }

private:
    KeyLog log_;
    std::unique_ptr<PaneHost> host_;
    bool ready_ = false;
};

}  // namespace ombrix::app::testing
