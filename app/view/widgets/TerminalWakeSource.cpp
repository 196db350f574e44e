#include "app/view/widgets/TerminalWakeSource.h"

#include <unistd.h>

#include <cerrno>

namespace ombrix::app {

TerminalWakeSource::TerminalWakeSource(int fd, dispatch::Work wake)
    : fd_(fd), source_(fd, std::move(wake), [fd] { ::close(fd); }) {}

TerminalWakeSource::~TerminalWakeSource() {
    // A suspended source is resumed first so that cancelling releases it like a running one.
    if (paused_) source_.resume();
    source_.cancel();
}

TerminalWakeSource::Drain TerminalWakeSource::drain() {
    // Bounded so that a flood of wake bytes cannot hold the main thread: 16 KiB a call at most.
    char buffer[1024];
    for (int reads = 0; reads < 16; ++reads) {
        const ssize_t n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) continue;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Drain::Empty;
        return Drain::Closed;
    }
    return Drain::Empty;
}

void TerminalWakeSource::pause() {
    if (paused_) return;
    paused_ = true;
    source_.suspend();
}

void TerminalWakeSource::resume() {
    if (!paused_) return;
    paused_ = false;
    source_.resume();
}

}  // namespace ombrix::app
