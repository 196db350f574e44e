// The row that tops a terminal window's content: the tab strip of chips, the new-tab button and
// a drag area that moves the window, or zooms or minimises it on a double click.
#pragma once

#include <QWidget>

#include <functional>

class QHBoxLayout;
class QToolButton;

namespace ombrix::app {

/// Main thread only.
class TitlebarStrip final : public QWidget {
public:
    static constexpr int height = 28;
    static constexpr int inset = 8;

    explicit TitlebarStrip(QWidget* parent = nullptr);

    /// Holds the chips, equal widths from 64 to 240 points.
    [[nodiscard]] QWidget& tabStrip() const { return *tabStrip_; }
    [[nodiscard]] QHBoxLayout& chips() const { return *chips_; }
    [[nodiscard]] QToolButton& newTabButton() const { return *newTab_; }
    /// Puts `accessory` (or nothing) at the row's right edge, in place of the one there before,
    /// which is deleted on a later turn of the loop.
    void setAccessory(QWidget* accessory);
    [[nodiscard]] QWidget* accessory() const { return accessory_; }

    /// A double click on the row's empty part (or on a sole chip).
    std::function<void()> onDoubleClick;

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void tintNewTabButton();

    QWidget* tabStrip_;
    QHBoxLayout* chips_;
    QToolButton* newTab_;
    QWidget* accessory_ = nullptr;
};

}  // namespace ombrix::app
