// Test support: a view's key input on a US layout with a recording host, and synthetic X11 key
// events to drive it.
#pragma once

#include <QKeyEvent>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app/bridge/Snapshot.h"
#include "app/view/KeyModel.h"
#include "app/view/widgets/KeyboardLayout.h"
#include "app/view/widgets/TerminalKeyInput.h"

namespace ombrix::app::testing {

/// X11 key codes (evdev + 8) and event states of a US keyboard.
namespace keys {
enum XKey : quint32 {
    kEscape = 9,
    kBackspace = 22,
    kTab = 23,
    kQ = 24,
    kReturn = 36,
    kControlLeft = 37,
    kA = 38,
    kK = 45,
    kShiftLeft = 50,
    kC = 54,
    kV = 55,
    kB = 56,
    kAltLeft = 64,
    kSpace = 65,
    kShiftRight = 62,
    kHome = 110,
    kUp = 111,
    kLeft = 113,
    kF1 = 67,
    kF5 = 71,
    kSuperLeft = 133,
};
constexpr quint32 xShift = x11::shiftMask;
constexpr quint32 xCtrl = x11::controlMask;
constexpr quint32 xAlt = x11::mod1Mask;
constexpr quint32 xSuper = x11::mod4Mask;
}  // namespace keys

struct Sent {
    std::string text;
    bool report;
    friend bool operator==(const Sent&, const Sent&) = default;
};

void PrintTo(const Sent& sent, std::ostream* out);

/// A key input whose host records what it is sent and does; the snapshot is the test's.
class KeyInputHarness {
public:
    explicit KeyInputHarness(InputMethodWatcher* inputMethods = nullptr)
        : layout(KeyModel::fromNames({}).value()) {
        input.emplace(TerminalKeyInput::Host{
                          .snapshot = [this] { return &snapshot; },
                          .send =
                              [this](const std::string& text, bool, bool report) {
                                  sent.push_back({text, report});
                              },
                          .redraw = [this] { ++redraws; },
                          .copy = [this] { actions.push_back("copy"); },
                          .paste = [this] { actions.push_back("paste"); },
                          .focused = [] { return true; },
                          .cellSize = [] { return QSizeF(9, 18); },
                          .errorSound = [this] { actions.push_back("beep"); },
                          .optionAsAlt = [this] { return optionAsAlt; },
                      },
                      layout, inputMethods);
    }

    void press(quint32 keycode, quint32 state = 0, bool repeat = false) {
        const QKeyEvent event(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, keycode, 0, state,
                              QString(), repeat);
        input->keyPress(event);
    }
    void release(quint32 keycode, quint32 state = 0, bool repeat = false) {
        const QKeyEvent event(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, keycode, 0,
                              state, QString(), repeat);
        input->keyRelease(event);
    }
    /// What was sent since the last call.
    std::vector<Sent> taken() { return std::exchange(sent, {}); }
    static std::vector<Sent> typed(std::string text) { return {{std::move(text), false}}; }

    Snapshot snapshot;
    KeyboardLayout layout;
    std::optional<TerminalKeyInput> input;
    std::vector<Sent> sent;
    std::vector<std::string> actions;
    int redraws = 0;
    bool optionAsAlt = true;
};

}  // namespace ombrix::app::testing
