/*
 * Drives a real Settings window over a scratch settings file: the window is made on the first
 * open(), the input helpers act on its named children, and stored() reads the file through a
 * separate store.
 */
#include "app/settings/tests/settings_test_support.h"

#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include "app/bridge/OmbrixError.h"

namespace ombrix::app::testing {

QApplication& widgetApplication() {
    // QApplication keeps references to argc and argv, so both must last as long as it does.
    static int argc = 1;
    static char name[] = "settings-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* application = new QApplication(argc, argv);
    return *application;
}

void ScriptedHotKey::configure(bool enabled, std::int64_t choice) {
    calls.push_back("configure(" + std::string(enabled ? "on" : "off") + "," +
                    std::to_string(choice) + ")");
    // The call is already recorded, so refused attempts show in `calls` too; switching off is not
    // refused.
    if (enabled && refusal) throw OmbrixError(*refusal);
}

SettingsFontChoices testFonts() {
    return {{"System Monospaced", "DejaVu Sans Mono"}, {"Noto Sans CJK SC"}};
}

SettingsTest::SettingsTest() {
    widgetApplication();
}

PreferencesWindow& SettingsTest::open(bool withHotKey) {
    // `withHotKey` counts only when the window is made; an existing window is reused as it is.
    if (!window) {
        const SettingsServices services{&updater, withHotKey ? &hotKey : nullptr, {}};
        window = std::make_unique<PreferencesWindow>(services, defaults, testFonts());
    }
    window->show();
    QCoreApplication::processEvents();
    return *window;
}

TerminalPreferences SettingsTest::stored() const {
    return TerminalPreferences::load(UserDefaults(file));
}

void SettingsTest::storeFromElsewhere(const TerminalPreferences& record) {
    record.save(defaults);
}

void SettingsTest::type(const char* name, const std::string& text) {
    auto* field = find<QLineEdit>(name);
    field->selectAll();
    QTest::keyClicks(field, QString::fromStdString(text));
    // An empty text sends no keys, so Backspace removes the selection instead.
    if (text.empty()) QTest::keyClick(field, Qt::Key_Backspace);
}

void SettingsTest::choose(const char* name, const QString& text) {
    auto* box = find<QComboBox>(name);
    const int index = box->findText(text);
    ASSERT_GE(index, 0) << name << ": " << text.toStdString();
    box->setCurrentIndex(index);
    // setCurrentIndex() does not emit activated(), which Qt keeps for a choice made by a person.
    emit box->activated(index);
}

}  // namespace ombrix::app::testing
