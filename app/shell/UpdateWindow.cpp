/*
 * Builds one dialog and rewrites its texts and buttons for each stage of a check, so the same
 * window can go from checking to a result or an error. Each show method goes through present() for
 * the shared parts and then names the close button for its stage. The window opens no page itself:
 * it calls onOpenPage and closes.
 */
#include "app/shell/UpdateWindow.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace ombrix::app::updates {

namespace {

QString qs(const std::string& text) {
    return QString::fromStdString(text);
}

}  // namespace

UpdateWindow::UpdateWindow()
    : headline_(new QLabel(this)),
      detail_(new QLabel(this)),
      openPage_(new QPushButton(QStringLiteral("Open Release Page"), this)),
      close_(new QPushButton(this)) {
    setObjectName(QStringLiteral("update-window"));
    setWindowTitle(QStringLiteral("Software Update"));
    // Closing frees the object, so a holder must drop its pointer when the dialog finishes, as
    // Updater::windowClosed() does.
    setAttribute(Qt::WA_DeleteOnClose);
    setMinimumWidth(420);
    QFont bold = headline_->font();
    bold.setBold(true);
    headline_->setFont(bold);
    // The feed's texts are shown as they are, never as markup.
    for (QLabel* label : {headline_, detail_}) {
        label->setTextFormat(Qt::PlainText);
        label->setWordWrap(true);
    }
    detail_->setObjectName(QStringLiteral("update-detail"));
    openPage_->setObjectName(QStringLiteral("open-release-page"));
    close_->setObjectName(QStringLiteral("close-update-window"));
    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(close_);
    buttons->addWidget(openPage_);
    auto* column = new QVBoxLayout(this);
    column->addWidget(headline_);
    column->addWidget(detail_);
    column->addLayout(buttons);
    connect(openPage_, &QPushButton::clicked, this, [this] {
        // The callback runs before close(), because closing makes the updater forget the update
        // whose page the callback opens.
        if (onOpenPage) onOpenPage();
        close();
    });
    connect(close_, &QPushButton::clicked, this, &QDialog::close);
    // Gives a new window its texts at once; Updater::checkForUpdates() relies on this when it
    // joins a request already running.
    showChecking();
}

void UpdateWindow::showChecking() {
    present(QStringLiteral("Checking for updates\u2026"), {}, false);
    close_->setText(QStringLiteral("Cancel"));
}

void UpdateWindow::showUpdate(const std::string& version, const std::string& currentVersion) {
    // Both values go into one arg() call, which fills the places in a single pass: a "%2" inside
    // the feed's version stays as text instead of being replaced by the running version.
    present(
        QStringLiteral("A new version of Ombrix is available!"),
        QStringLiteral("Ombrix %1 is available; you have %2. Its release page tells what is new "
                       "and how to install it.")
            .arg(qs(version), qs(currentVersion)),
        true);
    close_->setText(QStringLiteral("Remind Me Later"));
}

void UpdateWindow::showUpToDate(const std::string& currentVersion) {
    present(QStringLiteral("You\u2019re up to date!"),
            QStringLiteral("Ombrix %1 is the newest version available.").arg(qs(currentVersion)),
            false);
    close_->setText(QStringLiteral("OK"));
}

void UpdateWindow::showError(const std::string& sentence) {
    present(QStringLiteral("Update Error"), qs(sentence), false);
    close_->setText(QStringLiteral("OK"));
}

// Sets everything that differs between stages except the close button's text. Only an update shows
// the page button and makes it the default; otherwise Return closes the window.
void UpdateWindow::present(const QString& headline, const QString& detail, bool update) {
    headline_->setText(headline);
    detail_->setText(detail);
    // An empty label would still take up room in the layout.
    detail_->setVisible(!detail.isEmpty());
    openPage_->setVisible(update);
    (update ? openPage_ : close_)->setDefault(true);
    // The window follows its text, which a finished check may lengthen.
    adjustSize();
}

}  // namespace ombrix::app::updates
