/*
 * Implements the wake-up pipe: signal puts a byte in, which makes the read end poll as readable
 * until drain empties it. Both ends are non-blocking, so a full pipe cannot stall a signaller and
 * an empty one ends the drain.
 */
#include "engine/core/wake.h"

#include <cerrno>

#include <fcntl.h>
#include <unistd.h>

#include "platform/os_error.h"

namespace ombrix::session {

namespace {

// Each flag set is read first and written back with one bit added, so flags already present
// survive.
bool add_flags(int fd) {
    const int status = ::fcntl(fd, F_GETFL);
    if (status < 0 || ::fcntl(fd, F_SETFL, status | O_NONBLOCK) < 0) return false;
    const int descriptor = ::fcntl(fd, F_GETFD);
    return descriptor >= 0 && ::fcntl(fd, F_SETFD, descriptor | FD_CLOEXEC) >= 0;
}

}  // namespace

std::expected<std::shared_ptr<Wake>, std::string> Wake::create() {
    int fds[2];
    if (::pipe(fds) < 0) {
        return std::unexpected(
            std::string("terminal wake pipe unavailable: ").append(os::error_text(errno)));
    }
    if (!add_flags(fds[0]) || !add_flags(fds[1])) {
        // Saved before the closes, which may overwrite errno.
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        return std::unexpected(
            std::string("terminal wake pipe unavailable: ").append(os::error_text(err)));
    }
    return std::shared_ptr<Wake>(new Wake(fds[0], fds[1]));
}

Wake::~Wake() {
    ::close(read_fd_);
    ::close(write_fd_);
}

void Wake::signal() const noexcept {
    const unsigned char one = 1;
    [[maybe_unused]] ssize_t n = ::write(write_fd_, &one, 1);
}

// With 130 bytes waiting the reads return 64, 64 and 2, then stop; with exactly 64, a second read
// fails with EAGAIN and ends the loop.
void Wake::drain(int read_fd) noexcept {
    unsigned char buf[64];
    for (;;) {
        const ssize_t n = ::read(read_fd, buf, sizeof buf);
        // A pipe read gives all it holds up to the size asked: a shorter one left it empty.
        if (n == static_cast<ssize_t>(sizeof buf)) continue;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

}  // namespace ombrix::session
