#include "platform/os_error.h"

#include <string.h>

namespace ombrix::os {

std::string error_text(int err) {
    char buffer[256];
    // The GNU strerror_r returns the text, in `buffer` or in static storage; unlike strerror it
    // is safe from any thread.
    std::string text = ::strerror_r(err, buffer, sizeof buffer);
    text.append(" (os error ").append(std::to_string(err)).append(")");
    return text;
}

}  // namespace ombrix::os
