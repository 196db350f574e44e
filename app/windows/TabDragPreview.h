// The floating panel that follows a tab dragged out of its window's title-bar row: the tab's
// title on a rounded 240 × 32 plate. A frameless tool window above the others that takes no
// input and no focus, so the window under the pointer stays the one a drop finds.
#pragma once

#include <QWidget>

class QLabel;

namespace ombrix::app {

/// Main thread only. Top-level; its window places it and shows and hides it.
class TabDragPreview final : public QWidget {
public:
    static constexpr QSize panelSize{240, 32};

    /// The panel with `title`, not shown.
    explicit TabDragPreview(const QString& title);

    [[nodiscard]] QString title() const;
    /// Centres the panel on the global `point`.
    void follow(QPoint point);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QLabel* label_;
    QString title_;
};

}  // namespace ombrix::app
