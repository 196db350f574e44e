/*
 * Assembles the settings window: a tab widget with one page per settings tab, above a bar holding
 * the message line and the Apply button. All pages but the agents one share a single
 * PreferencesState. Whenever that state reports a change, `refresh` updates every page, the
 * message and the button together. The current tab is kept in step with SettingsNavigation in both
 * directions.
 */
#include "app/settings/PreferencesView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QShortcut>
#include <QTabWidget>
#include <QVBoxLayout>

#include "app/settings/AppearanceTabs.h"
#include "app/settings/ProfilesTab.h"
#include "app/settings/SettingsNavigation.h"
#include "app/settings/SettingsServices.h"
#include "app/settings/SoundKeyboardTabs.h"

namespace ombrix::app {

namespace {

/// The message line's red.
constexpr QRgb errorRed = qRgb(0xE5, 0x39, 0x35);

}  // namespace

PreferencesView::PreferencesView(SettingsNavigation& navigation, const SettingsServices& services,
                                 UserDefaults& defaults, std::optional<SettingsFontChoices> fonts,
                                 QWidget* parent)
    : QWidget(parent),
      state_(std::make_unique<PreferencesState>(services, defaults, std::move(fonts))),
      tabs_(new QTabWidget(this)),
      error_(new QLabel(this)),
      apply_(new QPushButton(QStringLiteral("Apply"), this)) {
    setMinimumSize(640, 420);
    auto* column = new QVBoxLayout(this);
    column->setSpacing(0);
    column->addWidget(tabs_, 1);

    // Tab positions come from the order of this array, while the code below casts enum values
    // straight to positions, so the array must list the values in numeric order from 0. Each tab
    // also needs a case in the switch, or `page` stays null and `refresh` would call through it.
    for (SettingsTab tab : allSettingsTabs) {
        SettingsPage* page = nullptr;
        switch (tab) {
        case SettingsTab::Appearance: page = new AppearanceTab(*state_, tabs_); break;
        case SettingsTab::Profiles: page = new ProfilesTab(*state_, tabs_); break;
        case SettingsTab::Sessions: page = new SessionsTab(*state_, tabs_); break;
        case SettingsTab::Sound: page = new SoundTab(*state_, tabs_); break;
        case SettingsTab::Keyboard: page = new KeyboardTab(*state_, tabs_); break;
        case SettingsTab::Agents: page = new AgentsTab(services.agentsPane, defaults, tabs_); break;
        case SettingsTab::Updates: page = new UpdatesTab(*state_, tabs_); break;
        }
        tabs_->addTab(page, qstring(label(tab)));
        pages_.push_back(page);
    }
    // Done before connecting, so restoring the tab is not reported back to the navigation.
    tabs_->setCurrentIndex(static_cast<int>(navigation.tab()));
    connect(tabs_, &QTabWidget::currentChanged, this, [&navigation](int index) {
        // Qt reports -1 when no tab is current, which must not index the array.
        if (index >= 0) navigation.setTab(allSettingsTabs[static_cast<std::size_t>(index)]);
    });
    // The two directions do not chase each other: setting the tab that is already current emits no
    // `currentChanged`.
    navigation.onChange([this](SettingsTab tab) { tabs_->setCurrentIndex(static_cast<int>(tab)); });

    auto* bar = new QHBoxLayout;
    bar->setContentsMargins(11, 11, 11, 11);
    error_->setObjectName(QStringLiteral("settings-error"));
    // Keeps characters such as "<" in a message from being read as markup.
    error_->setTextFormat(Qt::PlainText);
    error_->setWordWrap(true);
    QPalette red = error_->palette();
    red.setColor(QPalette::WindowText, QColor(errorRed));
    error_->setPalette(red);
    QFont caption = error_->font();
    // A 10 pt font becomes 8.5 pt.
    caption.setPointSizeF(caption.pointSizeF() * 0.85);
    error_->setFont(caption);
    bar->addWidget(error_, 1);
    apply_->setObjectName(QStringLiteral("apply-preferences"));
    apply_->setDefault(true);
    bar->addWidget(apply_);
    column->addLayout(bar);

    connect(apply_, &QPushButton::clicked, this, [this] { state_->apply(); });
    // Return applies from anywhere in the window, as a default button does.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        shortcut->setContext(Qt::WindowShortcut);
        connect(shortcut, &QShortcut::activated, this, [this] {
            if (apply_->isEnabled()) apply_->click();
        });
    }
    // Installed once `pages_` is complete, because `refresh` walks it. The direct call that
    // follows gives the message line and the Apply button their first state.
    state_->onChange([this] { refresh(); });
    refresh();
}

// C++ destroys the members before the QWidget base deletes its children, so pages left to Qt would
// outlive `state_`.
PreferencesView::~PreferencesView() {
    // The pages refer to the state, so they go first, without reporting their tab going away.
    state_->onChange(nullptr);
    // Deleting the tabs can change the current one, and that signal would otherwise overwrite the
    // navigation's remembered tab.
    disconnect(tabs_, nullptr, this, nullptr);
    delete tabs_;
}

// Runs inside the state's change report, so a page's `refresh` that changed the state every time
// would recurse without end.
void PreferencesView::refresh() {
    for (SettingsPage* page : pages_) page->refresh();
    error_->setText(qstring(state_->error()));
    apply_->setEnabled(state_->state().isDirty());
}

}  // namespace ombrix::app
