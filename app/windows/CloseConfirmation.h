// The one confirmation sheet an owner (a terminal window, or the application for quitting) shows
// at a time, with the texts of the windows' own confirmations.
#pragma once

#include <QMessageBox>
#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>

class QDialog;
class QWidget;

namespace ombrix::app {

/// The texts of the window's confirmations; each confirms with "Close".
namespace CloseTexts {
inline constexpr const char* action = "Close";
inline constexpr const char* pane = "Close this terminal?";
inline constexpr const char* paneMessage = "Running processes will be stopped.";
inline constexpr const char* tab = "Close Tab?";
inline constexpr const char* oneTabMessage =
    "The terminal still has a running process. If you close the tab the process will be stopped.";
inline constexpr const char* tabsMessage =
    "A terminal still has a running process. If you close these tabs the processes will be "
    "stopped.";
inline constexpr const char* window = "Close this window?";
inline constexpr const char* windowMessage =
    "All terminal processes in this window will be stopped.";
inline constexpr const char* restart = "Restart this terminal?";
}  // namespace CloseTexts

/// The window-modal dialog now attached to `window` (a sheet of any owner), or null.
[[nodiscard]] QDialog* attachedSheet(QWidget* window);

/// Brings `window`'s attached sheet, if any, to the front and gives it the keyboard.
void raiseAttachedSheet(QWidget* window);

/// Main thread only. Sheets are window-modal message boxes opened with `open()`.
class CloseConfirmation : public QObject {
    Q_OBJECT
public:
    explicit CloseConfirmation(QObject* parent = nullptr) : QObject(parent) {}
    ~CloseConfirmation() override;

    /// Shows the sheet "title" / "message" with the buttons `action` (Return) and "Cancel"
    /// (Escape) on `window`, unless this owner's sheet is open or the window already has a sheet;
    /// then the attached sheet comes to the front, `completion` is never called and the result
    /// is false. `completion` runs once when the sheet ends: true only for `action`. A null
    /// `window` gives an application-modal alert instead of a sheet.
    bool present(QWidget* window, const QString& title, const QString& message,
                 const QString& action, std::function<void(bool)> completion);

    /// The open sheet, or null.
    [[nodiscard]] QMessageBox* alert() const { return alert_; }

    /// Ends the open sheet as declined (its completion receives false); nothing when none is open.
    void abort();

private:
    QPointer<QMessageBox> alert_;
};

}  // namespace ombrix::app
