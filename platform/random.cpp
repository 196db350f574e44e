/*
 * Fills a buffer from the kernel's getrandom, or from a function of the same shape passed by the
 * caller, until it is full. On an error the bytes gathered so far are wiped before the message is
 * returned.
 */
#include "platform/random.h"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>

#include "platform/os_error.h"

namespace ombrix::random {

namespace {

ssize_t kernel_getrandom(void* buffer, std::size_t length, unsigned int flags) {
    return ::getrandom(buffer, length, flags);
}

}  // namespace

Source system_source() noexcept {
    return &kernel_getrandom;
}

std::expected<void, std::string> fill(std::span<std::uint8_t> out, Source source) {
    std::size_t done = 0;
    while (done < out.size()) {
        const ssize_t n = source(out.data() + done, out.size() - done, 0);
        if (n > 0) {
            // If 300 bytes are wanted and 256 arrive, the next call asks for 44 at offset 256.
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A source that returns nothing without an error would loop for ever; treat it as EIO.
        const int error = n < 0 ? errno : EIO;
        std::fill(out.begin(), out.end(), std::uint8_t{0});
        return std::unexpected("Secure random bytes are unavailable: " + os::error_text(error));
    }
    return {};
}

}  // namespace ombrix::random
