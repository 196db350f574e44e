/*
 * Turns key, input-method and focus events into text for the pane, sent either as typed input or
 * as an automatic report. A key press is tried in turn as a modifier key, a copy or paste
 * shortcut, a kitty report, a legacy sequence and plain text. Presses that went out as kitty
 * reports are remembered so that their releases can follow, and losing the focus settles those
 * still held. The keyboard modes are read from the current snapshot at each use.
 */
#include "app/view/widgets/TerminalKeyInput.h"

#include <QInputMethodEvent>
#include <QKeyEvent>

#include "app/bridge/Snapshot.h"
#include "app/view/LegacyKeys.h"
#include "app/view/widgets/InputMethodWatcher.h"
#include "app/view/widgets/KeyboardLayout.h"
#include "engine/common/utf8.h"

namespace ombrix::app {

namespace {

/// The modifiers a kitty modifier report carries, and the four that decide "exactly".
constexpr KittyModifiers shiftCtrl = KittyModifiers::shift | KittyModifiers::ctrl;
constexpr KittyModifiers fourModifiers =
    KittyModifiers::shift | KittyModifiers::ctrl | KittyModifiers::alt | KittyModifiers::super;

std::string utf8Of(std::u32string_view text) {
    std::string out;
    for (char32_t c : text) {
        // Surrogates and values past U+10FFFF have no UTF-8 form, so they become U+FFFD.
        const bool scalar = c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
        utf8::append(out, scalar ? c : U'\uFFFD');
    }
    return out;
}

std::optional<char32_t> lowerAscii(std::u32string_view text) {
    if (text.size() != 1) return std::nullopt;
    const char32_t c = text.front();
    return c >= U'A' && c <= U'Z' ? c + 0x20 : c;
}

// Caps Lock lies outside the mask and does not stop a shortcut, while an added Alt or Super does.
bool holdsOnly(KittyModifiers held, KittyModifiers wanted) {
    return KittyModifiers{held.rawValue & fourModifiers.rawValue} == wanted;
}

}  // namespace

TerminalKeyInput::TerminalKeyInput(Host host, KeyboardLayout& layout,
                                   InputMethodWatcher* inputMethods)
    : host(std::move(host)), layout(layout), inputMethods(inputMethods) {}

TerminalKeyInput::~TerminalKeyInput() {
    if (inputMethods) inputMethods->setPolling(this, false);
}

// No snapshot and a snapshot without flags both read as 0, which turns the kitty path off.
int TerminalKeyInput::kittyFlags() const {
    const Snapshot* snapshot = host.snapshot();
    return snapshot && snapshot->kitty_flags ? *snapshot->kitty_flags : 0;
}

KittyKeyResult TerminalKeyInput::kittyKey(const KeyEvent& event, KittyEventType type) const {
    const int flags = kittyFlags();
    // While a composition is open, keys skip the kitty encoder and reach the legacy step, which is
    // told about the composition.
    if (flags == 0 || !composition_.empty()) return KittyKeyResult::legacy();
    std::optional<KittyKeyInput> input = KittyKeyInput::make(event, host.optionAsAlt(), type);
    if (!input) return KittyKeyResult::legacy();
    // Plain typing under report-all-keys is the input method's when one (not a keyboard layout)
    // is selected; the watcher's cached answer keeps the bus off this path.
    const KittyModifiers beyondShift{input->modifiers.withoutLocks().rawValue &
                                     ~KittyModifiers::shift.rawValue};
    if ((flags & KittyKeyEncoder::reportAllKeys) && beyondShift.empty() && input->key &&
        inputMethods && inputMethods->inputMethodSelected()) {
        return KittyKeyResult::legacy();
    }
    return KittyKeyEncoder::encode(*input, flags);
}

void TerminalKeyInput::keyPress(const QKeyEvent& qtEvent) {
    const KeyEvent event = layout.event(qtEvent);
    if (event.key && KittyKeyEncoder::modifier(*event.key)) {
        // The held set also catches repeats that arrive as bare presses without Qt's repeat mark,
        // so a held modifier is reported once.
        if (!qtEvent.isAutoRepeat() && !heldModifierKeys.contains(*event.key))
            modifierKey(event, *event.key, true);
        return;
    }

    // Tested before the kitty step, so the program sees neither shortcut. Nothing enters
    // `kittyDown` here, so the release stays silent as well.
    if (holdsOnly(event.modifiers, shiftCtrl)) {
        const std::optional<char32_t> c = lowerAscii(event.charactersIgnoringModifiers);
        if (c == U'v') return host.paste();
        if (c == U'c') return host.copy();
    }

    // A press of a key still down is its repeat: the X server reports repeats as presses
    // alone (see KeyboardLayout), and Qt marks only those it pairs with a release.
    const bool repeat = qtEvent.isAutoRepeat() || (event.key && kittyDown.contains(*event.key));
    const KittyEventType type = repeat ? KittyEventType::repeat : KittyEventType::press;
    const KittyKeyResult kitty = kittyKey(event, type);
    // The encoder claimed the key but has nothing to send; falling through would type it as legacy
    // input.
    if (kitty.kind == KittyKeyResult::Kind::none) return;
    if (kitty.kind == KittyKeyResult::Kind::bytes) {
        // Kept in its press form for `keyRelease` and `releaseHeldKittyKeys`, which change the
        // event type to a release. A repeat overwrites the entry of the same key.
        if (auto input = KittyKeyInput::make(event, host.optionAsAlt(), KittyEventType::press)) {
            kittyDown[*event.key] = *input;
        }
        return typed(kitty.bytes);
    }

    // Must come before the legacy and text steps, or a Super combination that was not reported
    // would type its character.
    if (event.modifiers.contains(KittyModifiers::super)) return host.errorSound();

    const LegacyKeyContext context{
        .appCursor = host.snapshot() && host.snapshot()->app_cursor,
        .optionAsAlt = host.optionAsAlt(),
        .composing = !composition_.empty(),
    };
    if (std::optional<std::string> bytes = legacyKey(event, context)) return typed(*bytes);

    // What is left is the input method's: it had the key first and let it pass, so the key types
    // its text (a dead key types nothing; an open composition keeps what reaches it).
    if (composition_.empty() && !event.characters.empty()) typed(utf8Of(event.characters));
}

void TerminalKeyInput::keyRelease(const QKeyEvent& qtEvent) {
    // A repeat's release that Qt paired with the press behind it: the key is still down.
    if (qtEvent.isAutoRepeat()) return;
    const KeyEvent event = layout.event(qtEvent);
    if (!event.key) return;
    if (KittyKeyEncoder::modifier(*event.key)) return modifierKey(event, *event.key, false);

    auto held = kittyDown.find(*event.key);
    // The press was not sent as a kitty report, so its release is not either.
    if (held == kittyDown.end()) return;
    // Copied before the erase destroys the entry. The key data stays that of the press; only the
    // event type and the modifiers come from the release.
    KittyKeyInput release = held->second;
    kittyDown.erase(held);
    release.event = KittyEventType::release;
    release.modifiers = releaseModifiers(event.modifiers);
    // Encoded with the flags of now, so a mode the program changed while the key was down applies
    // to this release.
    const KittyKeyResult result = KittyKeyEncoder::encode(release, kittyFlags());
    if (result.kind == KittyKeyResult::Kind::bytes) report(result.bytes);
}

KittyModifiers TerminalKeyInput::releaseModifiers(KittyModifiers held) const {
    // Starts empty, so a modifier not named below is dropped. `modifierKey` passes its state
    // through here for presses too.
    KittyModifiers out;
    for (KittyModifiers m : {KittyModifiers::shift, KittyModifiers::ctrl, KittyModifiers::super,
                             KittyModifiers::capsLock}) {
        if (held.contains(m)) out |= m;
    }
    if (host.optionAsAlt() && held.contains(KittyModifiers::alt)) out |= KittyModifiers::alt;
    return out;
}

void TerminalKeyInput::modifierKey(const KeyEvent& event, Key key, bool pressed) {
    const int flags = kittyFlags();
    const KittyModifiers bit = *KittyKeyEncoder::modifier(key);
    // X11 gives the state before the event: the key's own bit comes on with its press, and goes
    // off with its release unless the same modifier's other key is still down.
    if (pressed) {
        // Tracked even while the program wants no reports, so the state is right if it turns them
        // on with a modifier already down.
        heldModifierKeys.insert(key);
    } else {
        heldModifierKeys.erase(key);
    }
    // With both Shift keys down, releasing the left one clears the bit here, and the right one,
    // still in the set, puts it back.
    KittyModifiers current{event.modifiers.rawValue & ~bit.rawValue};
    for (Key other : heldModifierKeys) {
        if (KittyKeyEncoder::modifier(other) == bit) current |= bit;
    }
    if (pressed) current |= bit;
    current = releaseModifiers(current);

    if (pressed) {
        // A press held back here never enters `reportedModifierKeys`, so its release is held back
        // too.
        if (!(flags & KittyKeyEncoder::reportAllKeys) || !composition_.empty()) return;
    } else {
        // Erased before the flag is tested, so no entry outlives its key when the mode was turned
        // off in between.
        const bool reported = reportedModifierKeys.erase(key) > 0;
        if (!(flags & KittyKeyEncoder::reportAllKeys) || !reported) return;
    }
    const KittyKeyResult result = KittyKeyEncoder::encodeModifier(key, current, pressed, flags);
    if (result.kind != KittyKeyResult::Kind::bytes) return;
    report(result.bytes);
    if (pressed) reportedModifierKeys.insert(key);
}

void TerminalKeyInput::releaseHeldKittyKeys() {
    const int flags = kittyFlags();
    // Without event reporting the program expects no releases, and the keys are only forgotten.
    if (host.snapshot() && (flags & KittyKeyEncoder::reportEvents)) {
        for (const auto& [key, input] : kittyDown) {
            KittyKeyInput release = input;
            release.event = KittyEventType::release;
            const KittyKeyResult result = KittyKeyEncoder::encode(release, flags);
            if (result.kind == KittyKeyResult::Kind::bytes) report(result.bytes);
        }
        if (flags & KittyKeyEncoder::reportAllKeys) {
            for (Key key : reportedModifierKeys) {
                const KittyKeyResult result =
                    KittyKeyEncoder::encodeModifier(key, {}, false, flags);
                if (result.kind == KittyKeyResult::Kind::bytes) report(result.bytes);
            }
        }
    }
    // Cleared even when nothing was sent. A leftover entry would make the key's next press count
    // as a repeat, or a modifier's next press be ignored.
    kittyDown.clear();
    heldModifierKeys.clear();
    reportedModifierKeys.clear();
}

void TerminalKeyInput::inputMethod(const QInputMethodEvent& event) {
    const std::string commit = event.commitString().toStdString();
    const std::string preedit = event.preeditString().toStdString();
    const bool wasOpen = !composition_.empty();
    if (!commit.empty()) {
        // One event may carry both strings: the commit ends the old composition and is typed
        // first, then the preedit opens a new one.
        composition_.cancel();
        typed(commit);
    }
    if (!preedit.empty()) {
        composition_.mark(preedit);
    } else {
        composition_.cancel();
    }
    // `wasOpen` covers a composition that just ended, whose drawing has to go.
    if (wasOpen || !commit.empty() || !composition_.empty()) host.redraw();
}

QVariant TerminalKeyInput::inputMethodQuery(Qt::InputMethodQuery query) const {
    switch (query) {
    case Qt::ImEnabled: return true;
    case Qt::ImCursorRectangle: {
        // The cursor's cell, where the input method places its window.
        const Snapshot* snapshot = host.snapshot();
        const QSizeF cell = host.cellSize();
        const double row = snapshot ? static_cast<double>(snapshot->cursor.row) : 0;
        const double col = snapshot ? static_cast<double>(snapshot->cursor.col) : 0;
        // The 8 matches `TerminalGeometry::inset`. Row 2, column 10 with cells of 9 × 20 gives x
        // 98 and y 48.
        return QRectF(col * cell.width() + 8, row * cell.height() + 8, cell.width(), cell.height());
    }
    default: return {};
    }
}

void TerminalKeyInput::focusIn() {
    // Reported before `hadFocus` changes: with no earlier report, `reportFocus` compares against
    // the old value, and setting it first would swallow this report.
    reportFocus(true, false);
    hadFocus = true;
    if (inputMethods) inputMethods->refresh();
    updateInputMethodPolling();
}

void TerminalKeyInput::focusOut() {
    // The releases go out ahead of the focus report, because key-ups that happen elsewhere will
    // not reach this view.
    releaseHeldKittyKeys();
    reportFocus(false, false);
    hadFocus = false;
    updateInputMethodPolling();
}

void TerminalKeyInput::snapshotChanged() {
    updateInputMethodPolling();
}

void TerminalKeyInput::updateInputMethodPolling() {
    if (!inputMethods) return;
    const bool allKeys = (kittyFlags() & KittyKeyEncoder::reportAllKeys) != 0;
    // `kittyKey` asks the watcher only under report-all-keys, so polling is wanted only then and
    // only with the focus.
    inputMethods->setPolling(this, allKeys && host.focused());
}

void TerminalKeyInput::reportFocus(bool focused, bool force) {
    const Snapshot* snapshot = host.snapshot();
    if (!snapshot || !snapshot->focus_reporting) {
        // Forgotten so that a program that asks again later starts from `hadFocus`, not from an
        // old report.
        lastReportedFocus.reset();
        return;
    }
    // When reporting is turned on in a focused view, this starts at true: another focus-in sends
    // nothing, and the next focus-out sends CSI O.
    if (!lastReportedFocus) lastReportedFocus = hadFocus;
    if (!force && *lastReportedFocus == focused) return;
    lastReportedFocus = focused;
    report(focused ? "\x1b[I" : "\x1b[O");
}

}  // namespace ombrix::app
