// The two overlays over a pane's terminal: the status capsule in its top-right corner and the
// focus veil that marks the focused pane and dims the others of a tab with several.
#pragma once

#include <QColor>
#include <QWidget>

#include <functional>
#include <optional>

#include "app/view/PaneStatus.h"

class QGraphicsOpacityEffect;
class QLabel;
class QPropertyAnimation;
class QPushButton;

namespace ombrix::app {

/// The rounded badge showing a pane's status; it takes clicks only for agent and problem
/// statuses, so that the terminal below gets them otherwise. Main thread only.
class PaneStatusCapsule final : public QWidget {
public:
    /// The height of one line of text.
    static constexpr int height = 24;
    static constexpr int maxWidth = 440;

    explicit PaneStatusCapsule(QWidget* parent = nullptr);

    /// Shows `status` with `label` (hidden for none or an empty display).
    void show(const std::optional<PaneStatus>& status, const QString& label);
    /// The desktop's contrast setting changed: the background is chosen again.
    void setIncreaseContrast(bool on);

    [[nodiscard]] const std::optional<PaneStatus>& shown() const { return shown_; }
    [[nodiscard]] bool hovering() const { return hovering_; }
    [[nodiscard]] bool glassBacked() const { return glassBacked_; }
    /// The width its content asks for, at most `maxWidth`.
    [[nodiscard]] int preferredWidth() const;
    /// The height that shows the whole text at `width`: `height` for one line, more where the
    /// text wraps.
    [[nodiscard]] int heightForWidth(int width) const override;
    /// The opacity the capsule shows (or animates towards).
    [[nodiscard]] double targetOpacity() const;
    [[nodiscard]] QLabel& label() const { return *label_; }
    [[nodiscard]] QPushButton& reclaimButton() const { return *reclaim_; }

    /// Pressing "Reclaim Input".
    std::function<void()> onReclaim;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void updateOpacity(bool animated);
    /// The insets and the parts beside the text.
    [[nodiscard]] int partsWidth() const;

    QLabel* icon_;
    QLabel* label_;
    QPushButton* reclaim_;
    QGraphicsOpacityEffect* opacity_;
    QPropertyAnimation* fade_;
    std::optional<PaneStatus> shown_;
    std::optional<QColor> tint_;
    bool hovering_ = false;
    bool glassBacked_ = true;
    bool increaseContrast_ = false;
};

/// The veil over a pane: plain, focused (an accent border) or dimmed; never takes a click.
class PaneFocusVeil final : public QWidget {
public:
    enum class State { Plain, Focused, Dimmed };

    explicit PaneFocusVeil(QWidget* parent = nullptr);

    [[nodiscard]] State state() const { return state_; }
    void setState(State state);
    /// The pane's theme background, which a dimmed veil lays over it.
    void setColor(const QColor& color);
    void setIncreaseContrast(bool on);

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    State state_ = State::Plain;
    QColor color_ = Qt::black;
    bool increaseContrast_ = false;
};

}  // namespace ombrix::app
