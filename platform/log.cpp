/*
 * Sends each log line either to the installed sink or, without one, to syslog and a terminal on
 * standard error. The sink is shared by all threads and is touched only under sink_mutex.
 */
#include "platform/log.h"

#include <mutex>
#include <string>

#include <syslog.h>
#include <unistd.h>
#include <cstdlib>

namespace ombrix::log {

namespace {

// A function-local static exists from its first use, so code running during static initialisation
// can already log.
std::mutex& sink_mutex() {
    static std::mutex m;
    return m;
}

Sink& installed_sink() {
    static Sink s;
    return s;
}

int syslog_priority(Level level) {
    switch (level) {
    case Level::Debug: return LOG_DEBUG;
    case Level::Info: return LOG_INFO;
    case Level::Notice: return LOG_NOTICE;
    case Level::Error: return LOG_ERR;
    case Level::Fault: return LOG_CRIT;
    }
    return LOG_NOTICE;
}

const char* level_name(Level level) {
    switch (level) {
    case Level::Debug: return "debug";
    case Level::Info: return "info";
    case Level::Notice: return "notice";
    case Level::Error: return "error";
    case Level::Fault: return "fault";
    }
    return "notice";
}

// Only the variable's presence counts, even with an empty value. It is read once, so later changes
// to the environment have no effect.
bool debug_enabled() {
    static const bool enabled = std::getenv("OMBRIX_LOG_DEBUG") != nullptr;
    return enabled;
}

void open_syslog_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        // The ident must outlive every syslog call: a string literal does.
        ::openlog("com.vantor.ombrix", LOG_PID | LOG_NDELAY, LOG_USER);
    });
}

}  // namespace

// A write that copied the old sink before this call may still be running it afterwards, so
// whatever that sink refers to must outlive such calls.
void set_sink(Sink sink) {
    std::lock_guard lock(sink_mutex());
    installed_sink() = std::move(sink);
}

void write(Level level, std::string_view category, std::string_view message) noexcept {
    try {
        std::unique_lock lock(sink_mutex());
        if (installed_sink()) {
            // Calling a copy with the lock released lets a sink log or call set_sink itself
            // without deadlocking on the mutex.
            Sink sink = installed_sink();
            lock.unlock();
            sink(level, category, message);
            return;
        }
        lock.unlock();
        // Checked after the sink branch, so a sink receives debug lines whatever the environment
        // says.
        if (level == Level::Debug && !debug_enabled()) return;

        std::string line;
        line.reserve(category.size() + message.size() + 4);
        line += '[';
        line += category;
        line += "] ";
        line += message;

        if (::access("/dev/log", W_OK) == 0) {
            open_syslog_once();
            ::syslog(syslog_priority(level), "%s", line.c_str());
        }
        if (::isatty(STDERR_FILENO)) {
            // The whole line goes out in one write call, which keeps lines from several threads
            // from mixing piece by piece.
            std::string out = std::string(subsystem) + " " + level_name(level) + " " + line + "\n";
            [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, out.data(), out.size());
        }
    } catch (...) {
        // Logging never takes the caller down.
    }
}

}  // namespace ombrix::log
