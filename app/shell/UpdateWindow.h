// The updater's window: what a check found (an update with its release page, the newest version
// already running, or why the check failed) and the one action, opening the release page.
#pragma once

#include <QDialog>

#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace ombrix::app::updates {

/// Main thread only. Parentless and not modal; deleted when it closes.
class UpdateWindow final : public QDialog {
public:
    UpdateWindow();

    void showChecking();
    /// `version`: the cleaned version of the update; `currentVersion` the running one.
    void showUpdate(const std::string& version, const std::string& currentVersion);
    void showUpToDate(const std::string& currentVersion);
    void showError(const std::string& sentence);

    [[nodiscard]] QLabel& headline() const { return *headline_; }
    [[nodiscard]] QLabel& detail() const { return *detail_; }
    [[nodiscard]] QPushButton& openPageButton() const { return *openPage_; }

    /// "Open Release Page" was clicked; the window closes after.
    std::function<void()> onOpenPage;

private:
    void present(const QString& headline, const QString& detail, bool update);

    QLabel* headline_;
    QLabel* detail_;
    QPushButton* openPage_;
    QPushButton* close_;
};

}  // namespace ombrix::app::updates
