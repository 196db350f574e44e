#include "app/view/widgets/AgentAlert.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ombrix::app {
namespace {

QString qs(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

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

void AgentAlert::setInformativeText(const std::string& text) {
    informative_->setText(qs(text));
}

QString AgentAlert::messageText() const {
    return message_->text();
}

QString AgentAlert::informativeText() const {
    return informative_->text();
}

QPushButton* AgentAlert::addButton(const std::string& title) {
    auto* button = new QPushButton(qs(title), buttonRow_);
    button->setAutoDefault(false);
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
    if (old && old != view && !(view && view->isAncestorOf(old))) old->deleteLater();
}

void AgentAlert::abort() {
    if (isVisible()) done(abortResponse);
}

}  // namespace ombrix::app
