// One tab's chip in the title-bar strip: close button, title, activity mark and shortcut label,
// with the selection and hover look. The chip only reports presses; the window decides.
#pragma once

#include <QImage>
#include <QWidget>

#include <functional>

#include "app/windows/TabActivity.h"

class QLabel;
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
    /// Below this width plus the shortcut text's extra width the shortcut label hides.
    static constexpr int shortcutMinimumWidth = 120;

    explicit TabChip(QWidget* parent = nullptr);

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

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void layoutParts();
    /// Wide enough for "Ctrl+Shift+9".
    [[nodiscard]] int shortcutLabelWidth() const;
    [[nodiscard]] bool showsShortcut() const;

    QToolButton* close_;
    QLabel* title_;
    TabActivityMark* mark_;
    QLabel* shortcut_;
    QString fullTitle_;
    bool hovering_ = false;
};

}  // namespace ombrix::app
