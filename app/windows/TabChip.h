// One tab's chip in the title-bar strip: close button, title, activity mark and shortcut label,
// with the selection and hover look. The chip only reports presses, drags (in global points),
// drops and cancellations, and asks for its menu; the window decides.
#pragma once

#include <QImage>
#include <QWidget>

#include <QPointF>
#include <QPointer>

#include <functional>
#include <optional>

#include "app/windows/TabActivity.h"

class QLabel;
class QMenu;
class QToolButton;

namespace ombrix::app {

/// The 14-point mark that draws a tab's activity: dots, symbols, a bell or a program's sprite.
class TabActivityMark final : public QWidget {
public:
    explicit TabActivityMark(QWidget* parent = nullptr);

    [[nodiscard]] const TabActivity& activity() const { return activity_; }
    /// Changes the mark; an equal activity changes nothing (no bitmap is rebuilt).
    void setActivity(const TabActivity& activity);

    /// One RGBA frame (alpha not premultiplied, rows from the top) as an image; null when the
    /// size is below 1 or the bytes are not width × height × 4.
    [[nodiscard]] static QImage bitmap(const std::vector<std::uint8_t>& pixels, std::int64_t width,
                                       std::int64_t height);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    TabActivity activity_;
    QImage image_;
};

/// Main thread only.
class TabChip final : public QWidget {
public:
    /// The least share of the chip's width its title keeps where the shortcut label shows: what
    /// a title keeps in the narrowest chip that shows a shortcut of one symbol (48 of 120
    /// points). A narrower chip hides the label and gives its room to the title.
    static constexpr double titleShare = 0.4;

    explicit TabChip(QWidget* parent = nullptr);
    ~TabChip() override;

    /// 240 × 28: the strip gives every chip this width while there is room.
    [[nodiscard]] QSize sizeHint() const override { return {240, 28}; }

    [[nodiscard]] QString label() const;
    /// New title text; an unchanged one changes nothing.
    void setLabel(const QString& label);
    void setShortcut(const QString& shortcut);
    [[nodiscard]] QString shortcut() const;
    [[nodiscard]] TabActivityMark& activityMark() const { return *mark_; }
    [[nodiscard]] QToolButton& closeButton() const { return *close_; }
    [[nodiscard]] QLabel& shortcutLabel() const { return *shortcut_; }

    bool isSelected = false;
    bool isSole = false;
    /// Re-derives the look and the spoken label from the fields above and the mark.
    void refresh();

    std::function<void()> onSelect;
    std::function<void()> onClose;
    /// A double click on the window's only chip: the title bar's double-click action.
    std::function<void()> onSoleDoubleClick;
    /// The chip is being dragged: every move once the pointer went 4 points from the press.
    std::function<void(QPointF)> onDrag;
    /// A drag ended with the button released there.
    std::function<void(QPointF)> onDrop;
    /// A drag ended without a drop: Escape, the application deactivated, the chip's window closed.
    std::function<void()> onCancelDrag;
    /// Builds the chip's context menu, which the chip then owns until it closes.
    std::function<QMenu*()> contextMenu;

    [[nodiscard]] bool dragging() const { return dragging_; }
    /// Ends a press or drag as leaving the window does: `onCancelDrag` when a drag ran.
    void cancelDrag();

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// A press that may start a drag; selects the chip's tab.
    void press(QMouseEvent* event);
    /// Forgets the press and removes the drag's guards.
    void endDrag();

    /// Tints the close button and the shortcut label from the chip's palette.
    void applyPalette();
    void layoutParts();
    /// The room of a shortcut label: "Ctrl+Shift+8" in the label's font.
    [[nodiscard]] int shortcutLabelWidth() const;
    /// Whether the chip is wide enough for its shortcut label beside the close button, the
    /// mark and its share of title.
    [[nodiscard]] bool showsShortcut() const;

    QToolButton* close_;
    QLabel* title_;
    TabActivityMark* mark_;
    QLabel* shortcut_;
    QString fullTitle_;
    bool hovering_ = false;
    /// The selection assistive technology was last told of.
    bool announcedSelected_ = false;
    /// The global point of the press that may start a drag.
    std::optional<QPointF> dragStart_;
    QPointer<QWidget> dragWindow_;
    bool dragging_ = false;
    /// While dragging: the application's deactivation cancels the drag.
    QMetaObject::Connection dragDeactivation_;
};

}  // namespace ombrix::app
