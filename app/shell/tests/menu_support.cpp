/*
 * Creates the QApplication once, over static arguments that it keeps referring to, and returns
 * that same object from then on.
 */
#include "app/shell/tests/menu_test_support.h"

namespace ombrix::app::testing {

QApplication& menuApplication() {
    static int argc = 1;
    static char name[] = "menu-tests";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return *app;
}

}  // namespace ombrix::app::testing
