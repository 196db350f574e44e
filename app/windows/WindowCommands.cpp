/*
 * Carries out menu, shortcut and palette commands for one terminal window. perform() settles which
 * terminal a command is for, then passes the work to the Window interface, the find or a helper
 * here. Errors of type OmbrixError from opening tabs, splitting and resuming become alerts in the
 * window. The same class recolours the window's chrome after the focused terminal's background and
 * opens the command palette, whose choices come back through perform(). The free functions hold
 * the parts that need no window state.
 */
#include "app/windows/WindowCommands.h"

#include <QApplication>
#include <QMetaObject>
#include <QWidget>

#include <algorithm>
#include <cmath>

#include "app/bridge/OmbrixError.h"
#include "app/preferences/TerminalTheme.h"
#include "app/windows/WindowFind.h"

namespace ombrix::app::windowCommands {

namespace {

double linear(double c) {
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

}  // namespace

// Wraps round at both ends. From pane 0 of 3 with offset -1, i is -1, the remainder is -1, and
// adding 3 gives pane 2. The arithmetic is signed because an unsigned -1 would wrap to a huge
// number. An index past the end counts as the last pane, and fewer than two panes give none.
std::optional<std::size_t> adjacentPane(std::size_t index, int offset, std::size_t count) {
    if (count < 2) return std::nullopt;
    const auto n = static_cast<long long>(count);
    const long long i = static_cast<long long>(std::min(index, count - 1)) + offset;
    return static_cast<std::size_t>((i % n + n) % n);
}

// Compares relative luminance with 0.18, so the grey #707070 (about 0.16) is dark and #808080
// (about 0.22) is light. An invalid colour counts as dark.
bool isDark(const QColor& colour) {
    const QColor rgb = colour.toRgb();
    if (!rgb.isValid()) return true;
    const double luminance =
        0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
    return luminance < 0.18;
}

// Finds the slot by name at run time, so any focused widget that has it will do. The slot comes as
// a signature such as "copy()"; the lookup needs that form, while invokeMethod wants the bare
// "copy". No arguments are passed, so only slots callable without them fit. False means no focus,
// no such slot or a failed call.
bool sendToFocusWidget(const char* slot) {
    QWidget* focus = QApplication::focusWidget();
    if (!focus) return false;
    const QByteArray signature = QMetaObject::normalizedSignature(slot);
    if (focus->metaObject()->indexOfMethod(signature.constData()) < 0) return false;
    const QByteArray name = signature.left(signature.indexOf('('));
    return QMetaObject::invokeMethod(focus, name.constData());
}

void toggleFullScreen(QWidget* window) {
    if (!window) return;
    if (window->isFullScreen()) {
        window->showNormal();
    } else {
        window->showFullScreen();
    }
}

// Derives every role from one background, with its alpha dropped. Text fields and buttons get a
// shade set off from it, lighter on dark and slightly darker on light. lighter() scales
// brightness, so on pure black that shade stays black.
QPalette chromePalette(const QColor& background) {
    const QColor opaque(background.red(), background.green(), background.blue());
    const bool dark = isDark(opaque);
    const QColor text = dark ? QColor(0xE6, 0xE6, 0xE6) : QColor(0x1A, 0x1A, 0x1A);
    const QColor base = dark ? opaque.lighter(130) : opaque.darker(104);
    QPalette palette(text, opaque, opaque.lighter(150), opaque.darker(150), opaque.darker(120),
                     text, text, base, opaque);
    palette.setColor(QPalette::PlaceholderText,
                     dark ? QColor(0x9A, 0x9A, 0x9A) : QColor(0x6E, 0x6E, 0x6E));
    palette.setColor(QPalette::Highlight,
                     dark ? QColor(0x3D, 0x6F, 0xB8) : QColor(0x30, 0x8C, 0xE8));
    palette.setColor(QPalette::HighlightedText, Qt::white);
    palette.setColor(QPalette::ButtonText, text);
    palette.setColor(QPalette::Button, base);
    const QColor disabled = dark ? QColor(0x6A, 0x6A, 0x6A) : QColor(0xA0, 0xA0, 0xA0);
    // This must follow the calls above: setColor without a group writes all groups and would
    // overwrite the disabled colours.
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        palette.setColor(QPalette::Disabled, role, disabled);
    return palette;
}

}  // namespace ombrix::app::windowCommands

namespace ombrix::app {

// self_ is a shared handle to this object; showPalette gives out weak copies, so a callback can
// tell whether the object still lives.
WindowCommands::WindowCommands(Window& window, WindowFind& find)
    : window_(window), find_(find), self_(std::make_shared<WindowCommands*>(this)) {}

// Expires those weak handles before any other member is destroyed.
WindowCommands::~WindowCommands() {
    self_.reset();
}

// The given widget wins, then the terminal being searched while the find field is edited, then the
// focused terminal, then the tab's first. The result can be null, so perform() checks it where a
// terminal is required.
QWidget* WindowCommands::commandTarget(QWidget* given) const {
    if (given) return given;
    if (find_.editingFind()) return find_.searchOwner();
    if (QWidget* focused = window_.focusedTerminalWidget()) return focused;
    const auto tab = window_.selectedTerminals();
    return tab.empty() ? nullptr : tab.front();
}

// Unlike commandTarget, the real focus comes before the search's owner, and a missing owner falls
// through to the first terminal.
QWidget* WindowCommands::focusedTerminal() const {
    if (QWidget* focused = window_.focusedTerminalWidget()) return focused;
    if (find_.editingFind()) {
        if (QWidget* owner = find_.searchOwner()) return owner;
    }
    const auto tab = window_.selectedTerminals();
    return tab.empty() ? nullptr : tab.front();
}

void WindowCommands::perform(NativeCommand command, QWidget* given) {
    QWidget* target = commandTarget(given);
    // Only OmbrixError becomes an alert; other exceptions pass on to the caller.
    auto alerting = [this](auto&& action) {
        try {
            action();
        } catch (const OmbrixError& e) {
            window_.showAlert(e.what());
        }
    };
    using C = NativeCommand;
    switch (command) {
    case C::NewWindow:
    case C::FindAll:
    case C::AgentOverview:
    case C::QuickTerminal:
    case C::Settings:
    case C::SoundSettings:
    case C::SaveLayout:
    case C::AgentIntegrations:
    case C::AgentTimeline:
    case C::CheckUpdates: (void)window_.performAppCommand(command); return;
    case C::NewTab: alerting([this] { window_.newTab(); }); return;
    case C::Split:
        if (window_.isWorkspaceWindow()) {
            window_.showAlert(workspaceRefusal);
            return;
        }
        // At the pane limit the command does nothing, without an alert, unlike the workspace
        // refusal above.
        if (window_.selectedTerminals().size() >= maxPanes) return;
        alerting([this] {
            if (QWidget* pane = window_.addPane()) pane->setFocus(Qt::OtherFocusReason);
        });
        return;
    case C::Copy:
    case C::Paste: {
        const bool copy = command == C::Copy;
        // While the find field is edited, the field copies and pastes its own text.
        if (find_.editingFind()) {
            (void)windowCommands::sendToFocusWidget(copy ? "copy()" : "paste()");
            return;
        }
        if (!target) return;
        copy ? window_.copy(target) : window_.paste(target);
        return;
    }
    case C::Find: find_.showFind(target); return;
    case C::FindNext:
    case C::FindPrevious:
        // runSearch takes no target, so the find is first shown for the right terminal.
        find_.showFind(target);
        find_.runSearch(command == C::FindNext ? "next" : "previous");
        return;
    case C::FontIncrease:
    case C::FontDecrease:
        if (target) window_.changeFont(target, command == C::FontIncrease ? 1 : -1);
        return;
    case C::FontReset:
        if (target) window_.changeFont(target, std::nullopt);
        return;
    case C::NextTab:
    case C::PreviousTab: window_.selectAdjacentTab(command == C::NextTab ? 1 : -1); return;
    case C::NextPane:
    case C::PreviousPane: focusAdjacentPane(command == C::NextPane ? 1 : -1, target); return;
    case C::ClosePane:
        if (target) window_.closeTerminal(target);
        return;
    case C::ReclaimControl:
        if (target) window_.reclaimControl(target);
        return;
    case C::ResumeAgent:
        if (target) alerting([this, target] { window_.resumeAgent(target); });
        return;
    case C::RestartTerminal:
        if (target) window_.restartTerminal(target);
        return;
    case C::ToggleFullScreen: windowCommands::toggleFullScreen(window_.widget()); return;
    }
}

// A starting widget outside the selected tab counts as pane 0, so "next" then goes to pane 1. With
// fewer than two panes the focus stays put.
void WindowCommands::focusAdjacentPane(int offset, QWidget* from) {
    const auto tab = window_.selectedTerminals();
    QWidget* current = from ? from : focusedTerminal();
    const auto at = std::find(tab.begin(), tab.end(), current);
    const std::size_t index = at == tab.end() ? 0 : static_cast<std::size_t>(at - tab.begin());
    const auto next = windowCommands::adjacentPane(index, offset, tab.size());
    if (!next) return;
    tab[*next]->setFocus(Qt::OtherFocusReason);
    // The veils are redrawn once the focus has been moved, since they depend on it.
    window_.refreshPaneFocus();
}

// Runs at each focus refresh, so it stops early when the colour is unchanged: setting a palette
// sends change events through the window's widgets. Without a valid terminal background the
// "ombrix-dark" theme's is used.
void WindowCommands::refreshChrome() {
    std::optional<QColor> colour;
    if (QWidget* focused = focusedTerminal()) colour = window_.terminalBackground(focused);
    if (!colour || !colour->isValid()) {
        const SRGBColor dark = TerminalTheme::named("ombrix-dark").backgroundColor();
        colour = QColor::fromRgbF(static_cast<float>(dark.red), static_cast<float>(dark.green),
                                  static_cast<float>(dark.blue));
    }
    const QColor opaque = colour->toRgb();
    // Rebuilt from 8-bit channels, which drops alpha and tiny rounding differences that would
    // defeat the comparison below.
    const QColor chrome(opaque.red(), opaque.green(), opaque.blue());
    if (chromeBackground_ == chrome) return;
    chromeBackground_ = chrome;
    window_.widget()->setPalette(windowCommands::chromePalette(chrome));
}

// Works as a toggle, but not while a sheet is showing. A palette already dismissed yet still
// visible does not count as open, so a new one is made.
void WindowCommands::showPalette() {
    if (window_.showsSheet()) return;
    if (palette_ && palette_->isVisible() && !palette_->dismissed()) {
        palette_->dismiss(true);
        return;
    }
    std::weak_ptr<WindowCommands*> weak = self_;
    // The target is fixed before the palette appears, as the palette may take the focus. If that
    // terminal is destroyed meanwhile, the pointer is null and perform() picks a target afresh.
    QPointer<QWidget> target(commandTarget(nullptr));
    auto execute = [weak, target](NativeCommand command) {
        const auto self = weak.lock();
        if (self) (*self)->perform(command, target.data());
    };
    palette_ = window_.makePalette(std::move(execute));
    if (palette_) palette_->present(window_.widget());
}

}  // namespace ombrix::app
