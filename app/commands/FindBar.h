// The find strip a terminal window shows under its tab strip: the query field, previous and next
// buttons, the outcome label and a close button. It searches nothing itself; its owner does.
#pragma once

#include <QStyle>

#include <utility>
#include <vector>

#include "app/windows/FindBarView.h"

class QLabel;
class QLineEdit;
class QToolButton;

namespace ombrix::app {

/// Main thread only. Return and Escape in the field are always consumed, also without
/// callbacks, so they neither type nor beep.
class FindBar : public FindBarView {
public:
    explicit FindBar(QWidget* parent = nullptr);

    [[nodiscard]] QLineEdit* field() const override { return field_; }
    [[nodiscard]] QLabel* status() const override { return status_; }
    void setCallbacks(Callbacks callbacks) override { callbacks_ = std::move(callbacks); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent* event) override;

private:
    QToolButton* button(QStyle::StandardPixmap icon, const QString& label, const char* id);

    QLineEdit* field_;
    QLabel* status_;
    Callbacks callbacks_;
    /// Buttons whose icons are looked up when the bar is first shown: the style finds them in
    /// the desktop's icon theme, whose index costs a new window tens of milliseconds to read,
    /// and most windows never show the bar.
    std::vector<std::pair<QToolButton*, QStyle::StandardPixmap>> iconless_;
};

}  // namespace ombrix::app
