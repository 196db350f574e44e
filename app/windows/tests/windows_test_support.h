// The widget tests' application object, made once for the test executable.
#pragma once

namespace ombrix::app::testing {

/// Makes the process's QApplication on first use (offscreen in these tests).
void ensureApplication();

/// A base that makes the application before a fixture's widget members are built.
struct WithApplication {
    WithApplication() { ensureApplication(); }
};

}  // namespace ombrix::app::testing
