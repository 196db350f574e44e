// The one form in which an operating-system failure reaches a message: the system's description
// of the error code, then the code itself ("Permission denied (os error 13)").
#pragma once

#include <string>

namespace ombrix {

/// "description (os error N)" for errno value `err`; an unknown code reads "Unknown error N".
[[nodiscard]] std::string os_error(int err);

}  // namespace ombrix
