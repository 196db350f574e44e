/*
 * Runs a generated sh script as the shell of a real session, so that a test can drive pointer and
 * clipboard handling and compare the bytes the program received. The constructor writes the
 * script, opens the session and wires both handlers to it through callbacks that share the
 * snapshot, the stopped flag and the recording vectors. Output comes in through poll(), which
 * replaces the snapshot and then informs the handlers. Input goes through the session into the log
 * file, which inputNow() and input() read back.
 */
#include "app/view/widgets/tests/pointer_test_support.h"

#include <QApplication>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>

namespace ombrix::app::testing {

namespace {

constexpr double cellWidth = 10;
constexpr double cellHeight = 20;
constexpr double inset = 8;

/// `text` as a single-quoted sh word.
std::string shellWord(const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
        if (c == '\'') {
            // Nothing can be escaped inside single quotes, so the word is closed, an escaped quote
            // added and the word reopened: it's becomes 'it'\''s'.
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

/// No parent, once the application exists (a widget needs it first).
QWidget* topLevel() {
    ensureApplication();
    return nullptr;
}

}  // namespace

// `log_` is built from `scratch_`, so `scratch_` has to stay declared before it.
RecordingPane::RecordingPane(const std::string& output, Options options)
    : QWidget(topLevel()), log_(scratch_.path() / "input.log") {
    // The default 240 columns give 16 + 2400 = 2416 by 16 + 480 = 496 pixels. The 24 has to agree
    // with `creation.rows` below.
    resize(int(inset * 2 + double(options.cols) * cellWidth), int(inset * 2 + 24 * cellHeight));
    defaults_ = std::make_unique<UserDefaults>(scratch_.path() / "Ombrix.conf");
    preferences_ = TerminalPreferences::load(*defaults_);

    // The program: raw mode first, so that nothing it reads is cooked, then the screen, then a
    // copy of every byte it reads into the log.
    const std::filesystem::path script = scratch_.path() / "recorder";
    {
        // The inner block closes the stream, so the whole script is on disk before the session
        // starts it.
        std::ofstream out(script);
        // printf with '%s' leaves percent signs and backslashes in `output` alone. The log is
        // created only after the output has been printed, and exec lets cat take over the shell's
        // process and terminal.
        out << "#!/bin/sh\nstty raw -echo\nprintf '%s' " << shellWord(output) << "\nexec cat > "
            << shellWord(log_.string()) << "\n";
    }
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    TerminalSession::Creation creation;
    creation.cols = options.cols;
    creation.rows = 24;
    creation.shell = script.string();
    creation.directory = scratch_.path().string();
    creation.folderHistory = false;
    session_ = TerminalSession::create(creation);

    TerminalPointerInput::Callbacks pointerCallbacks{
        .snapshot = [this] { return snapshot_ ? &*snapshot_ : nullptr; },
        .stopped = [this] { return stopped; },
        .cellAt =
            [this](QPointF point) {
                const auto clamp = [](double v, std::int64_t count) {
                    const double q = std::trunc(v);
                    // Casting NaN or infinity to an integer is undefined, so such a point maps to
                    // 0.
                    if (!std::isfinite(q)) return std::int64_t{0};
                    // Points outside the grid land on its edge: with 240 columns, x = 5000 gives
                    // 499 and then 239, and x = -5 gives -1 and then 0.
                    return std::clamp<std::int64_t>(std::int64_t(q), 0, count - 1);
                };
                // Until a snapshot exists the grid counts as a single cell, so a point maps to row
                // 0, column 0.
                const std::int64_t rows = snapshot_ ? snapshot_->rows : 1;
                const std::int64_t cols = snapshot_ ? snapshot_->cols : 1;
                return TerminalPointerInput::GridCell{clamp((point.y() - inset) / cellHeight, rows),
                                                      clamp((point.x() - inset) / cellWidth, cols)};
            },
        .cellHeight = [] { return cellHeight; },
        .write = [this](auto work) { work(*session_); },
        .request =
            [this](std::string_view operation, app_json::Value members, auto done) {
                try {
                    // `done` runs before the request returns, and an exception from the session
                    // reaches it as the error value.
                    done(session_->call(operation, std::move(members)));
                } catch (const std::exception& error) {
                    done(std::unexpected(std::string(error.what())));
                }
            },
        .sendText = [this](std::string_view text) { session_->input(text, false); },
        .poll = [this] { poll(); },
        .show = [this](const std::string& sentence) { shown.push_back(sentence); },
        .clearSelectionMarks =
            [this] {
                if (snapshot_) snapshot_->clearSelectionMarks();
            },
        .selectedTextChanged = [] {},
        .openLink = {},
    };
    if (options.recordLinks) {
        pointerCallbacks.openLink = [this](const std::string& url) { opened.push_back(url); };
    }
    pointer_ = std::make_unique<TerminalPointerInput>(*this, std::move(pointerCallbacks));
    clipboard_ = std::make_unique<TerminalClipboard>(
        *this, TerminalClipboard::Callbacks{
                   .stopped = [this] { return stopped; },
                   .snapshot = [this] { return snapshot_ ? &*snapshot_ : nullptr; },
                   .session = [this] { return session_; },
                   .sendPaste =
                       [this](std::string_view text) {
                           pasted.emplace_back(text);
                           session_->input(text, true);
                       },
                   .publishNotice = [this](std::string_view text) { notices.emplace_back(text); },
                   .show = [this](const std::string& sentence) { shown.push_back(sentence); },
                   .shellPath = [shell = options.shell] { return shell; },
                   // The view takes the stored paste setting again whenever it was saved.
                   .preferences = [this]() -> const TerminalPreferences& {
                       const TerminalPreferences stored = TerminalPreferences::load(*defaults_);
                       // Only this field is taken over, so changes made through preferences() or
                       // by `allowClipboardWrites` survive a reload.
                       preferences_.confirmPaste = stored.confirmPaste;
                       return preferences_;
                   },
                   .allowClipboardWrites = [this] { preferences_.confirmClipboardWrite = false; },
                   .preferenceDefaults = [this]() -> UserDefaults& { return *defaults_; },
               });
    // Both handlers must exist by now, because poll() dereferences them as soon as a snapshot
    // arrives.
    poll();
}

RecordingPane::~RecordingPane() {
    // The handlers' callbacks use the session and the snapshot, so both handlers go before the
    // session is closed.
    pointer_.reset();
    clipboard_.reset();
    session_->close();
}

void RecordingPane::poll() {
    try {
        // Passing the held revision lets the session answer with nothing, in which case the old
        // snapshot stays and no handler is called.
        if (auto next =
                session_->snapshot(snapshot_ ? std::optional(snapshot_->revision) : std::nullopt,
                                   snapshot_ ? &*snapshot_ : nullptr)) {
            // Read before the assignment below overwrites the old snapshot; the end of mouse
            // reporting shows only by comparing the two.
            const bool wasReporting = snapshot_ && snapshot_->mouse_mode;
            snapshot_ = std::move(next);
            if (wasReporting && !snapshot_->mouse_mode) pointer_->reportingEnded();
            if (!pointer_->selectionEnd()) snapshot_->clearSelectionMarks();
            clipboard_->applySnapshotWrites(snapshot_->clipboard);
        }
    } catch (const std::exception& error) {
        // The failure is recorded and not rethrown, so a waitFor() in progress goes on polling.
        shown.emplace_back(error.what());
    }
}

bool RecordingPane::waitFor(const std::function<bool(const Snapshot&)>& done) {
    return runUntil([&] {
        poll();
        return snapshot_ && done(*snapshot_);
    });
}

std::string RecordingPane::inputNow() const {
    // Until the script has created the log the stream fails to open, and the result is an empty
    // string.
    std::ifstream in(log_, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string RecordingPane::input(std::size_t count) {
    std::string bytes;
    runUntil([&] {
        bytes = inputNow();
        return bytes.size() >= count;
    });
    // This may hold more than `count` bytes, or fewer when the guard passed, so callers compare
    // the content itself.
    return bytes;
}

QPointF RecordingPane::cellCentre(std::int64_t row, std::int64_t col) {
    // The inverse of `cellAt`: column 3 gives x = 8 + 35 = 43, and (43 - 8) / 10 = 3.5 truncates
    // back to 3.
    return {inset + (double(col) + 0.5) * cellWidth, inset + (double(row) + 0.5) * cellHeight};
}

}  // namespace ombrix::app::testing
