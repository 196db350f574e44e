#include "app/agent/SecretClipboard.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QMimeData>
#include <QPointer>
#include <QTimer>

#include <cstdint>

namespace ombrix::app {

namespace {

/// Counts the clipboard's changes, standing in for a change count the toolkit does not keep. Made
/// once, a child of the application, so it sees every change after the first copy.
class ChangeCounter : public QObject {
public:
    explicit ChangeCounter(QClipboard* clipboard) : QObject(QCoreApplication::instance()) {
        connect(clipboard, &QClipboard::changed, this, [this](QClipboard::Mode mode) {
            if (mode == QClipboard::Clipboard) ++changes;
        });
    }

    std::uint64_t changes = 0;
};

ChangeCounter* counter() {
    static QPointer<ChangeCounter> shared;
    if (!shared) shared = new ChangeCounter(QGuiApplication::clipboard());
    return shared;
}

}  // namespace

SecretClipboard::SecretClipboard(Schedule schedule) : schedule_(std::move(schedule)) {
    if (schedule_) return;
    schedule_ = [](std::chrono::milliseconds delay, std::function<void()> work) {
        QTimer::singleShot(delay, QCoreApplication::instance(), std::move(work));
    };
}

bool SecretClipboard::copySecret(const std::string& secret) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    QPointer<ChangeCounter> changes = counter();
    const QString text = QString::fromStdString(secret);
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(QString::fromLatin1(concealedType), {});
    data->setData(QString::fromLatin1(transientType), {});
    data->setData(QString::fromLatin1(passwordManagerHint), QByteArrayLiteral("secret"));
    clipboard->clear();
    clipboard->setMimeData(data);
    const QMimeData* now = clipboard->mimeData();
    if (!now || now->text() != text) return false;
    const std::uint64_t noted = changes->changes;
    schedule_(lifetime, [changes, noted] {
        // Anything copied since is the person's own and stays.
        if (!changes || changes->changes != noted) return;
        QGuiApplication::clipboard()->clear();
    });
    return true;
}

void SecretClipboard::copyPlain(const std::string& text) {
    QClipboard* clipboard = QGuiApplication::clipboard();
    clipboard->clear();
    clipboard->setText(QString::fromStdString(text));
}

}  // namespace ombrix::app
