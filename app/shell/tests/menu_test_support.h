// The menu tests' application object and a home of their own.
#pragma once

#include <QApplication>

namespace ombrix::app::testing {

/// The process's application object, made on first use (offscreen in the tests' environment).
QApplication& menuApplication();

}  // namespace ombrix::app::testing
