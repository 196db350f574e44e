#include "platform/os_error.h"

#include <cstring>

namespace ombrix {

std::string os_error(int err) {
    // strerrordesc_np is thread-safe and never formats a locale-dependent text.
    const char* description = ::strerrordesc_np(err);
    std::string out = description != nullptr ? description : "Unknown error " + std::to_string(err);
    out += " (os error ";
    out += std::to_string(err);
    out += ')';
    return out;
}

}  // namespace ombrix
