/*
 * Builds a dialog from two labels, an accessory slot and a button row, and sizes it from their
 * contents as it comes up. Callers fill it before opening it, because the fit is taken when a
 * hidden alert is shown and not again for later changes. Each button ends the dialog with a number
 * fixed by its place in the row.
 */
#include "app/view/widgets/AgentAlert.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace ombrix::app {
namespace {

QString qs(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Plain format keeps Qt from reading supplied text as markup. Wrapping stays on for whole lines
// too, so text wider than the screen breaks instead of being cut off.
QLabel* plainLabel(QWidget* parent) {
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

}  // namespace

AgentAlert::AgentAlert(QWidget* parent)
    : QDialog(parent), message_(plainLabel(this)), informative_(plainLabel(this)) {
    setWindowModality(Qt::WindowModal);
    QFont bold = message_->font();
    bold.setBold(true);
    message_->setFont(bold);
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(message_);
    layout->addWidget(informative_);
    accessorySlot_ = new QVBoxLayout();
    layout->addLayout(accessorySlot_);
    buttonRow_ = new QWidget(this);
    auto* row = new QHBoxLayout(buttonRow_);
    row->setContentsMargins(0, 0, 0, 0);
    row->addStretch();
    layout->addWidget(buttonRow_);
}

void AgentAlert::setMessageText(const std::string& text) {
    message_->setText(qs(text));
}

void AgentAlert::setInformativeText(const std::string& text, Lines lines) {
    informative_->setText(qs(text));
    lines_ = lines;
}

QString AgentAlert::messageText() const {
    return message_->text();
}

QString AgentAlert::informativeText() const {
    return informative_->text();
}

QPushButton* AgentAlert::addButton(const std::string& title) {
    auto* button = new QPushButton(qs(title), buttonRow_);
    // Qt would otherwise make a focused button the default one, and Enter would press it. With
    // this off, Enter goes to the button the caller made default.
    button->setAutoDefault(false);
    // Taken before the button is stored, so the count is its index: 1000 + 0 for the first, 1000 +
    // 1 for the second.
    const int response = firstButtonResponse + static_cast<int>(buttons_.size());
    connect(button, &QPushButton::clicked, this, [this, response] { done(response); });
    buttonRow_->layout()->addWidget(button);
    buttons_.push_back(button);
    return button;
}

void AgentAlert::setAccessoryView(QWidget* view) {
    QWidget* old = accessory_;
    if (view) accessorySlot_->addWidget(view);
    accessory_ = view;
    // The old view may have been wrapped inside the new one, and deleting it then would tear out
    // part of what is shown. Passing null just removes the old view.
    if (old && old != view && !(view && view->isAncestorOf(old))) old->deleteLater();
}

void AgentAlert::abort() {
    // A hidden alert has not opened yet or has already ended, so its response is left alone.
    if (isVisible()) done(abortResponse);
}

void AgentAlert::setVisible(bool visible) {
    // Left to itself, a window of wrapping labels takes a shape Qt guesses from their length: a
    // short caller note made a sheet a few words wide, with the command broken over lines. Its
    // size follows what it shows instead, and it is never made smaller than that.
    if (visible && !isVisible()) {
        const QSize size = fittingSize();
        setMinimumSize(size);
        resize(size);
    }
    QDialog::setVisible(visible);
}

QSize AgentAlert::fittingSize() const {
    const auto unwrapped = [](const QLabel& label) {
        // A box this large leaves only the text's own line breaks, so the measured width is that
        // of its longest line.
        constexpr int unbounded = 1 << 20;
        return label.fontMetrics()
            .boundingRect(QRect(0, 0, unbounded, unbounded), Qt::TextExpandTabs, label.text())
            .width();
    };
    // The text column is the least width: a 600 pixel message beside a 180 pixel button row gives
    // 600, and a 200 pixel message gives 480.
    int content = std::max({textColumn, unwrapped(*message_), buttonRow_->sizeHint().width()});
    if (lines_ == Lines::Whole) content = std::max(content, unwrapped(*informative_));
    if (accessory_) content = std::max(content, accessory_->minimumSizeHint().width());
    const QMargins margins = layout()->contentsMargins();
    int width = content + margins.left() + margins.right();
    const QWidget* host = parentWidget() ? parentWidget() : this;
    if (const QScreen* screen = host->screen()) {
        // A sheet wider than its screen wraps even whole lines, keeping a margin each side.
        constexpr int screenMargin = 16;
        width = std::min(width, screen->availableGeometry().width() - 2 * screenMargin);
    }
    // The height must follow the capped width: a narrower alert wraps its labels onto more lines
    // and needs more room for them.
    const int height = layout()->hasHeightForWidth() ? layout()->totalHeightForWidth(width)
                                                     : layout()->totalSizeHint().height();
    return {width, height};
}

}  // namespace ombrix::app
