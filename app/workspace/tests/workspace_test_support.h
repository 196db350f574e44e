// What the workspace client's tests share.
#pragma once

#include <exception>
#include <string>

namespace ombrix::app::testing {

/// The error sentence `body` throws, or "" when it returns.
template <class F>
std::string failure(F body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

}  // namespace ombrix::app::testing
