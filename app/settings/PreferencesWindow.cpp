/*
 * Makes a top-level window filled by one view and centres it on the primary screen. The view is
 * built on the window's own navigation, so the destructor cuts that link before the members go.
 */
#include "app/settings/PreferencesWindow.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "app/settings/PreferencesView.h"

namespace ombrix::app {

PreferencesWindow::PreferencesWindow(const SettingsServices& services, UserDefaults& defaults,
                                     std::optional<SettingsFontChoices> fonts, QWidget* parent)
    : QWidget(parent, Qt::Window),
      view_(new PreferencesView(navigation_, services, defaults, std::move(fonts), this)) {
    setWindowTitle(QStringLiteral("Settings"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(view_);
    setMinimumSize(640, 420);
    resize(720, 560);
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect frame(QPoint(), size());
        frame.moveCenter(screen->availableGeometry().center());
        move(frame.topLeft());
    }
}

PreferencesWindow::~PreferencesWindow() {
    // The view observes the navigation, which dies after it.
    navigation_.onChange(nullptr);
    // Left to the QWidget base as a child, the view would be deleted only after the members, with
    // navigation_ already gone.
    delete view_;
}

}  // namespace ombrix::app
