/*
 * Adapts a terminal window to what its command handling and its find bar need. A command brings a
 * plain widget pointer, which is looked up among the window's current panes, so a command for a
 * terminal that has left the window does nothing. Work on one terminal then goes to its view or
 * the window, tab work to the window, and application-wide work to the host. The find callbacks
 * capture this object, so it must stay at one address while find can call them.
 */
#include "app/windows/TerminalWindowCommands.h"

#include <QHBoxLayout>
#include <QMessageBox>

#include "app/view/widgets/TerminalView.h"
#include "app/windows/CloseConfirmation.h"
#include "app/windows/FindBarView.h"
#include "app/windows/TerminalWindow.h"
#include "app/windows/TerminalWindowHost.h"

namespace ombrix::app {

// The initialisers run in the order the members are declared in the header, and they depend on it:
// the holder is the bar's parent, find takes the bar by reference, and the commands take find.
TerminalWindowCommands::TerminalWindowCommands(TerminalWindow& window, TerminalWindowHost& app)
    : window_(window),
      app_(app),
      place_(new QWidget(&window)),
      bar_(app.makeFindBar(place_)),
      find_(*bar_, {
                       .selectedTerminals = [this] { return selectedTerminals(); },
                       .allTerminals = [this] { return allTerminals(); },
                       .find =
                           [this](QWidget* terminal, app_json::Value members,
                                  WindowFind::Completion done) {
                               // A local pane answers at once; a workspace pane through its queue.
                               if (TerminalView* v = view(terminal))
                                   v->terminalRequest("find", std::move(members), std::move(done));
                           },
                       .poll =
                           [this](QWidget* terminal) {
                               if (TerminalView* v = view(terminal)) v->poll();
                           },
                       .placeBar = [this](bool open) { place_->setVisible(open); },
                   }),
      commands_(*this, find_) {
    auto* row = new QHBoxLayout(place_);
    row->setContentsMargins(8, 0, 8, 4);
    row->addWidget(bar_);
    // 32 in all: the bar's 28 and the row's bottom margin of 4, so a change to either must be made
    // here too.
    place_->setFixedHeight(28 + 4);
    // The bar is hidden in its own right, so showing the holder through placeBar does not by
    // itself show the bar.
    place_->hide();
    bar_->hide();
}

TerminalWindowCommands::~TerminalWindowCommands() = default;

// Compares addresses without dereferencing the argument, so a null or outdated pointer simply
// finds nothing.
TerminalView* TerminalWindowCommands::view(QWidget* terminal) const {
    for (TerminalPane* pane : window_.panes())
        if (&pane->terminal() == terminal) return &pane->terminal();
    return nullptr;
}

// Empty when no tab is selected.
std::vector<QWidget*> TerminalWindowCommands::selectedTerminals() const {
    std::vector<QWidget*> out;
    if (const auto selected = window_.selectedTab())
        for (TerminalPane* pane : window_.panes(window_.tabs()[*selected].split))
            out.push_back(&pane->terminal());
    return out;
}

std::vector<QWidget*> TerminalWindowCommands::allTerminals() const {
    std::vector<QWidget*> out;
    for (TerminalPane* pane : window_.panes()) out.push_back(&pane->terminal());
    return out;
}

QWidget* TerminalWindowCommands::focusedTerminalWidget() const {
    return window_.focusedTerminal();
}

bool TerminalWindowCommands::isWorkspaceWindow() const {
    return window_.workspace().has_value();
}

QWidget* TerminalWindowCommands::widget() {
    return &window_;
}

void TerminalWindowCommands::newTab() {
    window_.newTab(window_.inheritedProfile(), true);
}

// The window returns a reference, so the caller never gets null.
QWidget* TerminalWindowCommands::addPane() {
    return &window_.splitPane();
}

void TerminalWindowCommands::closeTerminal(QWidget* terminal) {
    if (TerminalView* v = view(terminal)) window_.close(*v);
}

void TerminalWindowCommands::copy(QWidget* terminal) {
    // The same as the pane's own Ctrl+Shift+C.
    if (TerminalView* v = view(terminal); v && v->onCopy) v->onCopy();
}

// Does nothing when the view has no paste handler set.
void TerminalWindowCommands::paste(QWidget* terminal) {
    if (TerminalView* v = view(terminal); v && v->onPaste) v->onPaste();
}

void TerminalWindowCommands::changeFont(QWidget* terminal, std::optional<double> delta) {
    if (TerminalView* v = view(terminal)) v->changeFont(delta);
}

void TerminalWindowCommands::selectAdjacentTab(int offset) {
    window_.selectAdjacentTab(offset);
}

void TerminalWindowCommands::reclaimControl(QWidget* terminal) {
    if (TerminalView* v = view(terminal)) v->reclaimAgentControl(false);
}

// The host throws when the agent hub refuses; nothing is caught here, so the caller gets the
// exception.
void TerminalWindowCommands::resumeAgent(QWidget* terminal) {
    if (TerminalView* v = view(terminal)) app_.resumeAgent(*v);
}

// Returning does not mean restarted: the window ignores this in a workspace window, and asks for
// confirmation first unless the shell has exited.
void TerminalWindowCommands::restartTerminal(QWidget* terminal) {
    if (TerminalView* v = view(terminal)) window_.restart(*v);
}

void TerminalWindowCommands::refreshPaneFocus() {
    window_.refreshPaneFocus();
}

bool TerminalWindowCommands::performAppCommand(NativeCommand command) {
    return app_.performAppCommand(command, &window_);
}

std::unique_ptr<CommandPalette> TerminalWindowCommands::makePalette(
    CommandPalette::Execute execute) {
    return app_.makePalette(std::move(execute));
}

bool TerminalWindowCommands::showsSheet() const {
    return attachedSheet(&window_) != nullptr;
}

// Does not block: open() returns at once, and the alert deletes itself when closed.
void TerminalWindowCommands::showAlert(const std::string& sentence) {
    auto* alert = new QMessageBox(QMessageBox::Warning, QStringLiteral("Ombrix"),
                                  QString::fromStdString(sentence), QMessageBox::Ok, &window_);
    alert->setAttribute(Qt::WA_DeleteOnClose);
    alert->open();
}

// No colour when the terminal is not in this window; otherwise the colour is opaque, as no alpha
// is passed.
std::optional<QColor> TerminalWindowCommands::terminalBackground(QWidget* terminal) const {
    TerminalView* v = view(terminal);
    if (!v) return std::nullopt;
    const SRGBColor c = v->renderAppearance().backgroundColor();
    return QColor::fromRgbF(static_cast<float>(c.red), static_cast<float>(c.green),
                            static_cast<float>(c.blue));
}

}  // namespace ombrix::app
