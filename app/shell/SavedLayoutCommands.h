// The user's commands on named window layouts, from the Window Layouts submenu and the
// "save-layout" command: saving the open windows under a name (optionally with each pane's
// recent text) after asking before a replace, reopening a layout, removing its stored text and
// deleting it; and the submenu itself, rebuilt each time it opens.
#pragma once

#include <QPointer>

#include <memory>
#include <optional>
#include <string>

#include "app/windows/CloseConfirmation.h"
#include "app/windows/WindowLayout.h"

class QAction;
class QCheckBox;
class QDialog;
class QLineEdit;
class QMenu;
class QWidget;

namespace ombrix::app {

class OmbrixApplication;
class UserDefaults;
class WorkspaceAutosave;

/// Main thread only; owned by the application, which outlives it. Errors are shown in
/// application-modal alerts with their sentence.
class SavedLayoutCommands {
public:
    /// The save sheet, not yet shown: the message, the informative text, the name field above the
    /// "Include recent scrollback" checkbox, and the buttons "Save" (default) and "Cancel".
    struct SaveAlert {
        QDialog* dialog;
        QLineEdit* field;
        QCheckBox* checkbox;
    };

    static constexpr const char* saveTitle = "Save Windows as Layout";
    static constexpr const char* saveInformative =
        "Save every open window, tab and split with each pane's starting folder. Optional recent "
        "text is stored locally and may contain sensitive output. Each pane opens a fresh shell.";

    SavedLayoutCommands(OmbrixApplication& app, UserDefaults& defaults,
                        WorkspaceAutosave& workspace);
    ~SavedLayoutCommands();
    SavedLayoutCommands(const SavedLayoutCommands&) = delete;
    SavedLayoutCommands& operator=(const SavedLayoutCommands&) = delete;

    /// Makes `item` ("Window Layouts") open the submenu.
    void attach(QAction* item);
    /// The Window Layouts submenu, filled as it was when it last opened.
    [[nodiscard]] QMenu& menu() const { return *menu_; }
    /// Empties and refills the submenu from the windows and the stored layouts of now.
    void rebuildMenu();

    /// "Save Windows as Layout…": the save sheet on the alert host proposing `nextLayoutName`;
    /// nothing without a regular window or a host.
    void saveLayoutFromMenu();
    /// The save sheet for the proposed `name`, a window-modal child of `parent`.
    [[nodiscard]] static SaveAlert layoutSaveAlert(const std::string& name, QWidget* parent);
    /// "Layout N" for the first N from 1 whose lower-case form no stored name has.
    [[nodiscard]] std::string nextLayoutName() const;
    /// Checks the typed name, asks on `window` before replacing a layout of that name (ignoring
    /// case), and saves; errors are shown.
    void confirmSaveLayout(const std::string& typed, bool includeScrollback, QWidget* window);
    /// Captures the regular windows and stores them under `name`; throws `WindowLayoutError` or
    /// the capture's error, storing nothing.
    void saveLayout(const std::string& name, bool includeScrollback);
    /// Opens the stored layout named exactly `name`, if there still is one; errors are shown.
    void openSavedLayout(const std::string& name);
    /// Opens the layout's windows beside those already open; throws the first window's error,
    /// the windows opened before staying.
    void openLayout(const WindowLayout& layout, bool headless);
    /// Asks on the alert host, then removes the stored text of the layouts named `name`.
    void removeSavedScrollback(const std::string& name);
    /// Asks (a sheet on the alert host, else an application-modal alert), then deletes the
    /// layouts named `name`.
    void deleteSavedLayout(const std::string& name);

    /// The confirmation now asked, if any (for tests).
    [[nodiscard]] CloseConfirmation& confirmations() { return confirmations_; }

private:
    /// Runs `operation`, showing what it throws in an alert.
    template <class Operation>
    void reporting(Operation operation);

    OmbrixApplication& app_;
    UserDefaults& defaults_;
    WorkspaceAutosave& workspace_;
    std::unique_ptr<QMenu> menu_;
    /// The item that opens the submenu; it outlives the submenu in no case.
    QPointer<QAction> item_;
    CloseConfirmation confirmations_;
    /// Lets a sheet's completion find out whether this object still exists.
    std::shared_ptr<SavedLayoutCommands*> self_;
};

}  // namespace ombrix::app
