// A terminal view stand-in for the pointer and clipboard tests: a widget whose events the
// view's pointer and clipboard sides take, over a real engine session whose "shell" is
// a recorder that sets the modes it is given, prints a screen and logs every byte it reads.
#pragma once

#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/bridge/Snapshot.h"
#include "app/bridge/TerminalSession.h"
#include "app/preferences/TerminalPreferences.h"
#include "app/support/UserDefaults.h"
#include "app/view/widgets/TerminalClipboard.h"
#include "app/view/widgets/TerminalPointerInput.h"
#include "app/view/widgets/tests/InputMethodBus.h"
#include "platform/testing/scratch.h"

namespace ombrix::app::testing {

/// A pane of 24 rows whose program prints `output` (modes and screen text) in raw mode and then
/// records its input. Cells are 10 by 20 pixels, inset 8 from the top left.
class RecordingPane : public QWidget {
public:
    struct Options {
        /// The shell path the pane reports (drops quote for its family).
        std::string shell = "/bin/sh";
        std::int64_t cols = 240;
        /// Links are recorded in `opened`; else they go to the desktop.
        bool recordLinks = true;
    };
    explicit RecordingPane(const std::string& output, Options options);
    explicit RecordingPane(const std::string& output) : RecordingPane(output, Options{}) {}
    ~RecordingPane() override;

    /// Fetches snapshots until `done` holds of the newest; false after the guard time.
    bool waitFor(const std::function<bool(const Snapshot&)>& done);
    /// The bytes the program read, once at least `count` arrived (or the guard passed).
    std::string input(std::size_t count);
    /// The bytes the program read by now.
    std::string inputNow() const;
    /// Centre of a cell in the view's coordinates.
    static QPointF cellCentre(std::int64_t row, std::int64_t col);

    TerminalSession& session() { return *session_; }
    const std::optional<Snapshot>& snapshot() const { return snapshot_; }
    TerminalPointerInput& pointer() { return *pointer_; }
    TerminalClipboard& clipboard() { return *clipboard_; }
    TerminalPreferences& preferences() { return preferences_; }
    UserDefaults& defaults() { return *defaults_; }

    /// Failures shown, notices published, links opened, texts pasted, in order.
    std::vector<std::string> shown;
    std::vector<std::string> notices;
    std::vector<std::string> opened;
    std::vector<std::string> pasted;
    bool stopped = false;

private:
    void poll();

    ombrix::testing::ScratchDirectory scratch_;
    std::filesystem::path log_;
    std::shared_ptr<TerminalSession> session_;
    std::optional<Snapshot> snapshot_;
    TerminalPreferences preferences_;
    std::unique_ptr<UserDefaults> defaults_;
    std::unique_ptr<TerminalPointerInput> pointer_;
    std::unique_ptr<TerminalClipboard> clipboard_;
};

}  // namespace ombrix::app::testing
