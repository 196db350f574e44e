/*
 * Carries each signal out of its handler as one byte in a pipe, whose read end a QSocketNotifier
 * watches, so that the reaction runs in the event loop, where Qt calls are allowed. The handlers
 * reach the pipe through file-wide state, so the constructor opens it before installing them, and
 * the destructor restores the default dispositions before closing it.
 */
#include "app/shell/TerminationSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QSocketNotifier>

#include <cerrno>
#include <stdexcept>

namespace ombrix::app {

namespace {

constexpr int handled[] = {SIGTERM, SIGINT, SIGHUP};

/// Written by the handlers, read on the main thread; set while a TerminationSignals lives.
int pipeFds[2] = {-1, -1};

extern "C" void onSignal(int signal) {
    // write() may change errno, which the interrupted code may be about to read.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    // A full pipe already holds a pending quit; losing this byte loses nothing.
    [[maybe_unused]] const ssize_t written = ::write(pipeFds[1], &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0)
        throw std::runtime_error("The app could not watch for termination signals.");
    notifier_ = new QSocketNotifier(pipeFds[0], QSocketNotifier::Read, this);
    connect(notifier_, &QSocketNotifier::activated, this, &TerminationSignals::drain);
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : handled) ::sigaction(signal, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : handled) ::sigaction(signal, &action, nullptr);
    delete notifier_;
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    pipeFds[0] = pipeFds[1] = -1;
}

void TerminationSignals::drain() {
    unsigned char bytes[16];
    ssize_t count;
    // Stops when the empty pipe makes read() return -1; without O_NONBLOCK this would block the
    // main thread.
    while ((count = ::read(pipeFds[0], bytes, sizeof bytes)) > 0)
        for (ssize_t i = 0; i < count; ++i) emit received(bytes[i]);
}

}  // namespace ombrix::app
