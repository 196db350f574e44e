// The key side of a terminal view: key presses and releases, modifier keys, input-method
// composition and commits, and focus changes become what the pane is sent: kitty keyboard
// reports, legacy xterm sequences, typed text and focus reports. The view forwards its Qt events
// here and owns everything else (the session, its input queue, drawing the composition).
#pragma once

#include <QRectF>
#include <QSizeF>
#include <QVariant>
#include <Qt>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "app/view/Composition.h"
#include "app/view/Key.h"
#include "app/view/KittyKeyEncoder.h"

class QInputMethodEvent;
class QKeyEvent;

namespace ombrix::app {

class InputMethodWatcher;
class KeyboardLayout;
struct Snapshot;

/// Lives on the main thread with its view; every call comes from there.
class TerminalKeyInput {
public:
    /// What the view lends: its state and its actions. Every member is set.
    struct Host {
        /// The pane's current snapshot; null before the first one.
        std::function<const Snapshot*()> snapshot;
        /// The pane's text entry point: `paste` is handed to the engine, `report` marks
        /// automatic reports (kitty releases and modifier reports, focus reports).
        std::function<void(const std::string& text, bool paste, bool report)> send;
        /// The composition changed: draw it again.
        std::function<void()> redraw;
        /// Ctrl+Shift+C and Ctrl+Shift+V.
        std::function<void()> copy;
        std::function<void()> paste;
        /// Whether the view has the keyboard focus in the active window now.
        std::function<bool()> focused;
        /// The size of one cell in the view's coordinates.
        std::function<QSizeF()> cellSize;
        /// The view's error sound (its preference and spacing are the view's).
        std::function<void()> errorSound;
        /// "Use Alt as Meta": Alt puts ESC in front of keys and counts as the kitty alt bit.
        std::function<bool()> optionAsAlt;
    };

    /// `layout` turns events into keys; `inputMethods` (may be null) says whether an input
    /// method rather than a keyboard layout is selected. Both outlive this object.
    TerminalKeyInput(Host host, KeyboardLayout& layout, InputMethodWatcher* inputMethods);
    ~TerminalKeyInput();

    TerminalKeyInput(const TerminalKeyInput&) = delete;
    TerminalKeyInput& operator=(const TerminalKeyInput&) = delete;

    /// A key press that Qt's input context left (auto-repeats included).
    void keyPress(const QKeyEvent& event);
    /// A key release; X11's auto-repeat releases are not key-ups.
    void keyRelease(const QKeyEvent& event);
    /// Preedit and commit from the input method.
    void inputMethod(const QInputMethodEvent& event);
    /// What the input method asks of the view: the cursor cell, among others.
    [[nodiscard]] QVariant inputMethodQuery(Qt::InputMethodQuery query) const;

    /// The view took the keyboard focus.
    void focusIn();
    /// The view lost the keyboard focus (its window too): held kitty keys are released.
    void focusOut();
    /// A new snapshot was applied; its modes may have changed.
    void snapshotChanged();

    /// Reports `focused` (CSI I or CSI O) when the program asked for focus reports and it
    /// differs from the last report, or always with `force`.
    void reportFocus(bool focused, bool force);
    /// Sends the releases of kitty keys and reported modifier keys still held, and forgets
    /// them all.
    void releaseHeldKittyKeys();

    [[nodiscard]] const Composition& composition() const { return composition_; }

private:
    [[nodiscard]] int kittyFlags() const;
    [[nodiscard]] KittyKeyResult kittyKey(const KeyEvent& event, KittyEventType type) const;
    void modifierKey(const KeyEvent& event, Key key, bool pressed);
    /// The modifiers of a key-up, with Alt only while it acts as Meta.
    [[nodiscard]] KittyModifiers releaseModifiers(KittyModifiers held) const;
    void typed(const std::string& text) { host.send(text, false, false); }
    void report(const std::string& text) { host.send(text, false, true); }
    void updateInputMethodPolling();

    Host host;
    KeyboardLayout& layout;
    InputMethodWatcher* inputMethods;
    Composition composition_;
    /// Keys whose press went out as a kitty report and whose release is still due.
    std::map<Key, KittyKeyInput> kittyDown;
    /// Modifier keys held down, and those whose press went out as a kitty report.
    std::set<Key> heldModifierKeys;
    std::set<Key> reportedModifierKeys;
    /// The focus last reported; nothing while the program does not ask for reports.
    std::optional<bool> lastReportedFocus;
    /// The focus as of the last focus event. Qt changes the focus before it tells the view, so
    /// a report with no earlier one compares against this rather than the focus now.
    bool hadFocus = false;
};

}  // namespace ombrix::app
