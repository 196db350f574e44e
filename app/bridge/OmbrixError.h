// The app's error: one complete sentence that reaches the person unchanged, the engine's own
// sentences included.
#pragma once

#include <string>

#include "platform/error.h"

namespace ombrix::app {

/// A failure of the engine bridge and of most of the app; `what()` is the sentence shown.
class OmbrixError : public Error {
public:
    using Error::Error;
};

}  // namespace ombrix::app
