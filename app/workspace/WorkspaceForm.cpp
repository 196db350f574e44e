/*
 * Builds a small dialog from a message, optional explanation, caller-supplied widgets and a row of
 * buttons, and reports the outcome through a callback without blocking. A caller constructs it on
 * the heap, adds widgets with `setAccessory`, then calls `present` once; the form deletes itself
 * on closing, so its fields must be read inside the callback at the latest.
 */
#include "app/workspace/WorkspaceForm.h"

#include <utility>

#include <QCheckBox>
#include <QFont>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ombrix::app {

WorkspaceForm::WorkspaceForm(const QString& name, const QString& message,
                             const QString& informative, const QStringList& buttons) {
    setObjectName(name);
    setWindowTitle(message);
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);

    auto* title = new QLabel(message, this);
    title->setObjectName("workspace-message");
    // Plain text keeps a message containing markup characters from being rendered as rich text.
    title->setTextFormat(Qt::PlainText);
    QFont bold = title->font();
    bold.setBold(true);
    title->setFont(bold);
    layout->addWidget(title);
    if (!informative.isEmpty()) {
        auto* text = new QLabel(informative, this);
        text->setObjectName("workspace-informative");
        text->setTextFormat(Qt::PlainText);
        text->setWordWrap(true);
        text->setMaximumWidth(420);
        layout->addWidget(text);
    }

    accessory_ = new QVBoxLayout;
    accessory_->setSpacing(8);
    accessory_->setAlignment(Qt::AlignLeft);
    layout->addLayout(accessory_);

    buttons_ = new QHBoxLayout;
    buttons_->addStretch();
    for (int i = 0; i < buttons.size(); ++i) {
        auto* button = new QPushButton(buttons[i], this);
        if (i == 0) button->setDefault(true);
        // `i` is captured by value, so the third button ends the dialog with `firstButton + 2`.
        connect(button, &QPushButton::clicked, this, [this, i] { done(firstButton + i); });
        buttons_->addWidget(button);
    }
    layout->addLayout(buttons_);
}

void WorkspaceForm::setAccessory(std::initializer_list<QWidget*> views) {
    // Adding to a layout installed on the form makes the form the widget's parent, so parentless
    // widgets are deleted with it.
    for (QWidget* view : views) accessory_->addWidget(view, 0, Qt::AlignLeft);
}

void WorkspaceForm::present(std::function<void(int)> completion, QWidget* focus) {
    // Connected before showing, so no result is missed. Escape also arrives here, with the
    // rejected result 0 rather than a button's.
    connect(this, &QDialog::finished, this,
            [completion = std::move(completion)](int result) { completion(result); });
    setWindowModality(Qt::ApplicationModal);
    show();
    if (focus != nullptr) focus->setFocus(Qt::OtherFocusReason);
}

// Compares the exact text; with equal labels the first one found wins, and null means none
// matched.
QPushButton* WorkspaceForm::button(const QString& text) const {
    for (QPushButton* button : findChildren<QPushButton*>()) {
        if (button->text() == text) return button;
    }
    return nullptr;
}

// Has no parent yet: the caller owns the field until it is placed in a form.
QLineEdit* WorkspaceForm::field(const QString& text, const QString& identifier) {
    auto* field = new QLineEdit;
    field->setPlaceholderText(text);
    field->setAccessibleName(text);
    field->setObjectName(identifier);
    field->setFixedWidth(320);
    return field;
}

QCheckBox* WorkspaceForm::approvalCheckbox() {
    auto* box = new QCheckBox("Review local agent requests while attached");
    box->setObjectName("workspace-local-approval");
    const QString help =
        "This computer only. Requires Local Agent Requests and bash or zsh integration. Review "
        "each command once. Detaching revokes approval.";
    box->setToolTip(help);
    box->setAccessibleDescription(help);
    return box;
}

void WorkspaceForm::alert(const QString& message) {
    // No owner is needed, because closing deletes the form.
    auto* form = new WorkspaceForm("workspace-alert", message, {}, {"OK"});
    form->present([](int) {});
}

}  // namespace ombrix::app
