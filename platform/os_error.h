// The one form of an operating-system failure in messages: the system's description of the
// error number followed by the number itself, "Input/output error (os error 5)".
#pragma once

#include <string>

namespace ombrix::os {

/// "description (os error N)" for an errno value; put it behind a prefix saying what failed.
std::string error_text(int err);

}  // namespace ombrix::os
