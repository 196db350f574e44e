/*
 * Fills the Window Layouts submenu and runs the commands behind its entries. An entry keeps a
 * layout's name, not the layout, so a command works on what is stored when it runs. Saving goes
 * from the sheet through `confirmSaveLayout`, which may ask about a replace, to `saveLayout`.
 * Sheets and questions answer later through callbacks that hold a weak pointer to `self_` and do
 * nothing once this object is gone. Work that can throw is mostly wrapped in `reporting`, which
 * turns the exception into an alert.
 */
#include "app/shell/SavedLayoutCommands.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QDialogButtonBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QVBoxLayout>

#include <set>

#include "app/base/text.h"
#include "app/shell/OmbrixApplication.h"
#include "app/shell/WindowLayoutStore.h"
#include "app/shell/WorkspaceAutosave.h"
#include "app/support/UserDefaults.h"
#include "app/windows/TerminalWindow.h"

namespace ombrix::app {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

/// A layout's name as a menu item's title: an "&" in it is shown, not taken as a mnemonic.
QString itemTitle(const std::string& name) {
    return qs(name).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

/// `name` between typographic quotation marks.
std::string quoted(const std::string& name) {
    return "\u201c" + name + "\u201d";
}

// Stops at the first pane with stored text; a layout without windows, tabs or panes has none.
bool hasScrollback(const WindowLayout& layout) {
    for (const WindowLayout::Window& window : layout.windows)
        for (const WindowLayout::Tab& tab : window.tabs)
            for (const WindowLayout::Pane& pane : tab.panes)
                if (pane.scrollback) return true;
    return false;
}

}  // namespace

SavedLayoutCommands::SavedLayoutCommands(OmbrixApplication& app, UserDefaults& defaults,
                                         WorkspaceAutosave& workspace)
    : app_(app),
      defaults_(defaults),
      workspace_(workspace),
      menu_(std::make_unique<QMenu>(QStringLiteral("Window Layouts"))),
      self_(std::make_shared<SavedLayoutCommands*>(this)) {
    menu_->setObjectName(QStringLiteral("window-layouts"));
    // The menu is both sender and context, so the connection ends with the menu, which this object
    // owns; `this` is not used after that.
    QObject::connect(menu_.get(), &QMenu::aboutToShow, menu_.get(), [this] { rebuildMenu(); });
    // Filled once now, so `menu()` has entries before the submenu has ever opened.
    rebuildMenu();
}

SavedLayoutCommands::~SavedLayoutCommands() {
    // The item can outlive this object, so it must let go of the submenu before `menu_` deletes
    // it. If the item went first, `item_` is null. The cast gives the null pointer the menu type
    // the call needs.
    if (item_) item_->setMenu(static_cast<QMenu*>(nullptr));
}

// Menu handlers and sheet callbacks are called by Qt, which exceptions must not pass through. The
// operation has finished when this returns, so callers may capture locals by reference.
template <class Operation>
void SavedLayoutCommands::reporting(Operation operation) {
    try {
        operation();
    } catch (const std::exception& error) {
        OmbrixApplication::showAlert(error);
    }
}

void SavedLayoutCommands::attach(QAction* item) {
    item_ = item;
    // The item does not take ownership; the submenu stays with `menu_`.
    item->setMenu(menu_.get());
    item->setEnabled(true);
}

void SavedLayoutCommands::rebuildMenu() {
    QMenu& menu = *menu_;
    menu.clear();
    // `clear` removes the entries but not the submenus, which are children of the menu and would
    // pile up with each rebuild. Unparenting takes them out at once, so a search by object name
    // finds the new ones; the deletion waits for the event loop, in case one of them is still in
    // use.
    for (QMenu* sub : menu.findChildren<QMenu*>(Qt::FindDirectChildrenOnly)) {
        sub->setParent(nullptr);
        sub->deleteLater();
    }
    auto add = [](QMenu& into, const QString& title, const char* name, bool enabled,
                  std::function<void()> run) {
        QAction* item = into.addAction(title);
        if (name) item->setObjectName(QString::fromLatin1(name));
        item->setEnabled(enabled);
        // An empty `run` connects nothing: the caller connects the item itself, or the entry is a
        // disabled placeholder. With `into` as context the connection ends with that menu.
        if (run) QObject::connect(item, &QAction::triggered, &into, std::move(run));
        return item;
    };
    add(menu, QStringLiteral("Save Windows as Layout\u2026"), "save-windows-as-layout",
        !app_.regularWindows().empty(), [this] { saveLayoutFromMenu(); });
    QAction* reopen = add(menu, QStringLiteral("Reopen Windows and Agent Conversations at Launch"),
                          "reopen-windows-at-launch", true, {});
    reopen->setCheckable(true);
    reopen->setChecked(workspace_.enabled());
    // Connected after `add` because the handler needs the item itself. It listens to `triggered`,
    // which `setChecked` does not emit, so setting the mark during a rebuild toggles nothing.
    QObject::connect(reopen, &QAction::triggered, &menu, [this, reopen] {
        reporting([&] { workspace_.toggleWorkspaceRestore(reopen); });
    });
    add(menu, QStringLiteral("Clear Saved Workspace"), "clear-saved-workspace",
        defaults_.data(WorkspaceStore::key).has_value(),
        [this] { reporting([&] { workspace_.clearSavedWorkspace(); }); });
    menu.addSeparator();

    // Loaded once for the three lists below, so they show the same layouts.
    const std::vector<WindowLayout> layouts = WindowLayoutStore::load(defaults_);
    const QString none = QStringLiteral("No Saved Layouts");
    for (const WindowLayout& layout : layouts) {
        QAction* item = add(menu, itemTitle(layout.name), nullptr, true, {});
        // The data keeps the real name: a layout "A&B" has the title "A&&B" but the data "A&B".
        item->setData(qs(layout.name));
        QObject::connect(item, &QAction::triggered, &menu,
                         [this, name = layout.name] { openSavedLayout(name); });
    }
    if (layouts.empty()) add(menu, none, nullptr, false, {});
    menu.addSeparator();

    // The menu as parent is what lets the loop at the top find this submenu on the next rebuild.
    auto* remove = new QMenu(QStringLiteral("Remove Stored Scrollback"), &menu);
    remove->setObjectName(QStringLiteral("remove-stored-scrollback"));
    for (const WindowLayout& layout : layouts) {
        if (!hasScrollback(layout)) continue;
        QAction* item = add(*remove, itemTitle(layout.name), nullptr, true,
                            [this, name = layout.name] { removeSavedScrollback(name); });
        item->setData(qs(layout.name));
    }
    // Layouts without stored text were skipped, so the submenu may be empty and is then disabled
    // instead of getting a placeholder.
    menu.addMenu(remove)->setEnabled(!remove->isEmpty());

    auto* remover = new QMenu(QStringLiteral("Delete Layout"), &menu);
    remover->setObjectName(QStringLiteral("delete-layout"));
    for (const WindowLayout& layout : layouts) {
        QAction* item = add(*remover, itemTitle(layout.name), nullptr, true,
                            [this, name = layout.name] { deleteSavedLayout(name); });
        item->setData(qs(layout.name));
    }
    if (layouts.empty()) add(*remover, none, nullptr, false, {});
    menu.addMenu(remover);
}

// Builds the sheet without showing it. The field and checkbox belong to the dialog, so the
// returned pointers are good only as long as it lives.
SavedLayoutCommands::SaveAlert SavedLayoutCommands::layoutSaveAlert(const std::string& name,
                                                                    QWidget* parent) {
    auto* dialog = new QDialog(parent);
    dialog->setObjectName(QStringLiteral("save-layout-sheet"));
    dialog->setWindowTitle(QString::fromLatin1(saveTitle));
    dialog->setWindowModality(Qt::WindowModal);
    auto* rows = new QVBoxLayout(dialog);
    auto* message = new QLabel(QString::fromLatin1(saveTitle), dialog);
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    auto* informative = new QLabel(QString::fromLatin1(saveInformative), dialog);
    informative->setWordWrap(true);
    informative->setTextFormat(Qt::PlainText);
    auto* accessory = new QWidget(dialog);
    accessory->setFixedSize(280, 58);
    auto* stack = new QVBoxLayout(accessory);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(8);
    stack->setAlignment(Qt::AlignLeft);
    auto* field = new QLineEdit(qs(name), accessory);
    field->setObjectName(QStringLiteral("layout-name"));
    field->setAccessibleName(QStringLiteral("Layout name"));
    field->setFixedSize(260, 24);
    auto* checkbox = new QCheckBox(QStringLiteral("Include recent scrollback"), accessory);
    checkbox->setObjectName(QStringLiteral("include-recent-scrollback"));
    stack->addWidget(field);
    stack->addWidget(checkbox);
    auto* buttons = new QDialogButtonBox(dialog);
    QPushButton* save = buttons->addButton(QStringLiteral("Save"), QDialogButtonBox::AcceptRole);
    buttons->addButton(QStringLiteral("Cancel"), QDialogButtonBox::RejectRole);
    // Return in the name field then saves.
    save->setDefault(true);
    QObject::connect(buttons, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
    rows->addWidget(message);
    rows->addWidget(informative);
    rows->addWidget(accessory);
    rows->addWidget(buttons);
    field->setFocus();
    return {dialog, field, checkbox};
}

// Gaps are filled: with "Layout 1" and "LAYOUT 3" stored, the set holds "layout 1" and "layout 3",
// and the result is "Layout 2". The loop ends because the set is finite.
std::string SavedLayoutCommands::nextLayoutName() const {
    std::set<std::string> taken;
    for (const WindowLayout& layout : WindowLayoutStore::load(defaults_))
        taken.insert(text::lowercased(layout.name));
    for (int n = 1;; ++n) {
        const std::string number = std::to_string(n);
        if (!taken.contains("layout " + number)) return "Layout " + number;
    }
}

void SavedLayoutCommands::saveLayoutFromMenu() {
    // Checked again here, since the entry's enabled state dates from the last rebuild.
    if (app_.regularWindows().empty()) return;
    QWidget* host = app_.alertHost();
    if (!host) return;
    // A host that already has a sheet gets no second one; the first is brought forward.
    if (attachedSheet(host)) {
        raiseAttachedSheet(host);
        return;
    }
    const SaveAlert alert = layoutSaveAlert(nextLayoutName(), host);
    // The dialog deletes itself after closing, but not before `finished` is delivered, so the
    // handler can still read the field and checkbox.
    alert.dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The sheet stays open while the event loop runs, so both this object and the host window may
    // be gone when it finishes: the first is checked through the weak pointer, the second becomes
    // a null `QPointer`.
    QObject::connect(alert.dialog, &QDialog::finished, alert.dialog,
                     [weak = std::weak_ptr(self_), alert, host = QPointer<QWidget>(host)](int r) {
                         const auto self = weak.lock();
                         if (!self || r != QDialog::Accepted) return;
                         (*self)->confirmSaveLayout(alert.field->text().toStdString(),
                                                    alert.checkbox->isChecked(), host.data());
                     });
    alert.dialog->open();
    alert.field->setFocus();
}

// An invalid name ends in an alert, with the sheet already closed; the typed text is not offered
// again.
void SavedLayoutCommands::confirmSaveLayout(const std::string& typed, bool includeScrollback,
                                            QWidget* window) {
    const std::optional<std::string> name = WindowLayoutStore::validatedName(typed);
    if (!name) {
        OmbrixApplication::showAlert(WindowLayoutError(WindowLayoutError::invalidName));
        return;
    }
    // Read only now, so layouts stored while the sheet was open count too.
    const std::vector<WindowLayout> stored = WindowLayoutStore::load(defaults_);
    const bool exists = std::ranges::any_of(stored, [&](const WindowLayout& layout) {
        // Typing "work" while "Work" is stored asks before replacing.
        return text::equalsIgnoringCase(layout.name, *name);
    });
    if (!exists) {
        reporting([&] { saveLayout(*name, includeScrollback); });
        return;
    }
    // Returns before the user answers, so the callback carries its own copy of the name and the
    // scrollback choice. The windows are captured only after a yes, as they are then.
    confirmations_.present(
        window, qs("Replace " + quoted(*name) + "?"),
        QStringLiteral("A saved layout with this name already exists."), QStringLiteral("Replace"),
        [weak = std::weak_ptr(self_), name = *name, includeScrollback](bool yes) {
            const auto self = weak.lock();
            if (!self || !yes) return;
            (*self)->reporting([&] { (*self)->saveLayout(name, includeScrollback); });
        });
}

void SavedLayoutCommands::saveLayout(const std::string& name, bool includeScrollback) {
    // Checked here as well, because this can be called without `confirmSaveLayout`.
    const std::optional<std::string> valid = WindowLayoutStore::validatedName(name);
    if (!valid) throw WindowLayoutError(WindowLayoutError::invalidName);
    WindowLayout layout{name, {}};
    // All windows are captured before the store is touched, so a capture that throws leaves the
    // stored layouts as they were.
    for (TerminalWindow* window : app_.regularWindows())
        layout.windows.push_back(window->captureLayout(includeScrollback));
    if (layout.windows.empty()) throw WindowLayoutError(WindowLayoutError::noWindows);
    if (!WindowLayoutStore::upsert(layout, defaults_))
        throw WindowLayoutError(WindowLayoutError::tooLarge);
}

// The name must match exactly, case included, and the first match is opened. A layout deleted
// since the menu was filled opens nothing and shows no error.
void SavedLayoutCommands::openSavedLayout(const std::string& name) {
    for (const WindowLayout& layout : WindowLayoutStore::load(defaults_)) {
        if (layout.name != name) continue;
        reporting([&] { openLayout(layout, false); });
        return;
    }
}

void SavedLayoutCommands::openLayout(const WindowLayout& layout, bool headless) {
    // Each window is brought forward as soon as it is restored, so the layout's last window comes
    // forward last.
    for (const WindowLayout::Window& saved : layout.windows)
        app_.bringToFront(&app_.restoreWindow(saved, headless));
}

void SavedLayoutCommands::removeSavedScrollback(const std::string& name) {
    QWidget* host = app_.alertHost();
    if (!host) return;
    // The name is copied into the callback, since the menu entry it came from can be rebuilt away
    // while the question is open.
    confirmations_.present(
        host, qs("Remove stored scrollback from " + quoted(name) + "?"),
        QStringLiteral("The layout and open terminals are kept. Future openings will start "
                       "without the saved text."),
        QStringLiteral("Remove Scrollback"), [weak = std::weak_ptr(self_), name](bool yes) {
            const auto self = weak.lock();
            if (!self || !yes) return;
            (*self)->reporting(
                [&] { WindowLayoutStore::removeScrollback(name, (*self)->defaults_); });
        });
}

void SavedLayoutCommands::deleteSavedLayout(const std::string& name) {
    // A null host is passed on here, where `removeSavedScrollback` gives up without one.
    confirmations_.present(app_.alertHost(), qs("Delete " + quoted(name) + "?"),
                           QStringLiteral("The saved layout is removed. Open windows are not "
                                          "affected."),
                           QStringLiteral("Delete"), [weak = std::weak_ptr(self_), name](bool yes) {
                               const auto self = weak.lock();
                               // Both are needed: a yes, and an object still there to supply the
                               // defaults.
                               if (self && yes) WindowLayoutStore::remove(name, (*self)->defaults_);
                           });
}

}  // namespace ombrix::app
