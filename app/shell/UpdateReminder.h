// The title-bar button of a terminal window that reminds of an available update; clicking it
// asks the updater for a check, which shows the update in the updater's window.
#pragma once

#include <QPushButton>

#include <string>

namespace ombrix::app::updates {

class UpdateController;

/// Main thread only. Owned by the title bar it sits in.
class UpdateReminder final : public QPushButton {
public:
    static constexpr int height = 24;

    /// "Update Available: " followed by `version`, green, acting on `updater`.
    UpdateReminder(const std::string& version, UpdateController& updater,
                   QWidget* parent = nullptr);
};

}  // namespace ombrix::app::updates
