/*
 * Builds the widget application that tests share and points the home and XDG variables into a
 * scratch folder.
 */
#include "app/commands/tests/commands_test_support.h"

namespace ombrix::app::testing {

QApplication& application() {
    // Static because QApplication keeps a reference to argc and uses argv for as long as it lives.
    static int argc = 1;
    static char name[] = "commands-tests";
    static char* argv[] = {name, nullptr};
    // Never deleted, so no Qt teardown runs during static destruction.
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

HermeticHome::HermeticHome() {
    const std::array<std::pair<const char*, const char*>, 5> folders = {{
        {"HOME", ""},
        {"XDG_CONFIG_HOME", ".config"},
        {"XDG_DATA_HOME", ".local/share"},
        {"XDG_CACHE_HOME", ".cache"},
        {"XDG_STATE_HOME", ".local/state"},
    }};
    for (std::size_t i = 0; i < folders.size(); ++i) {
        environment_[i] = std::make_unique<ombrix::testing::ScopedEnvironment>(
            folders[i].first, (home_.path() / folders[i].second).string());
    }
}

}  // namespace ombrix::app::testing
