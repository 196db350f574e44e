#include "app/windows/CloseConfirmation.h"

#include <QAbstractButton>
#include <QDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QWidget>

namespace ombrix::app {

QDialog* attachedSheet(QWidget* window) {
    if (!window) return nullptr;
    for (QDialog* dialog : window->findChildren<QDialog*>(Qt::FindDirectChildrenOnly))
        if (dialog->isVisible() && dialog->windowModality() == Qt::WindowModal) return dialog;
    return nullptr;
}

void raiseAttachedSheet(QWidget* window) {
    if (QDialog* sheet = attachedSheet(window)) {
        sheet->raise();
        sheet->activateWindow();
    }
}

CloseConfirmation::~CloseConfirmation() {
    // The sheet outlives no owner: its completion would act on a confirmation that is gone.
    if (alert_) {
        alert_->disconnect(this);
        alert_->deleteLater();
    }
}

bool CloseConfirmation::present(QWidget* window, const QString& title, const QString& message,
                                const QString& action, std::function<void(bool)> completion) {
    if (alert_ || attachedSheet(window)) {
        raiseAttachedSheet(window);
        return false;
    }
    auto* box = new QMessageBox(window);
    // Without a window to attach to, the question holds up the whole application.
    box->setWindowModality(window ? Qt::WindowModal : Qt::ApplicationModal);
    box->setText(title);
    box->setInformativeText(message);
    box->setTextFormat(Qt::PlainText);
    QPushButton* confirm = box->addButton(action, QMessageBox::AcceptRole);
    QPushButton* cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    box->setDefaultButton(confirm);
    box->setEscapeButton(cancel);
    alert_ = box;
    connect(box, &QDialog::finished, this,
            [this, box, confirm, completion = std::move(completion)] {
                const bool confirmed = box->clickedButton() == confirm;
                box->hide();
                box->deleteLater();
                if (alert_ == box) alert_ = nullptr;
                if (completion) completion(confirmed);
            });
    box->open();
    return true;
}

void CloseConfirmation::abort() {
    if (!alert_) return;
    // No button was clicked, so the completion reads the end as declined.
    alert_->done(QDialog::Rejected);
}

}  // namespace ombrix::app
