// The system log: syslog under the ident "com.vantor.ombrix" with the category in each line,
// and standard error as well when it is a terminal. Tests install a sink to see what is logged.
#pragma once

#include <functional>
#include <string_view>

namespace ombrix::log {

enum class Level { Debug, Info, Notice, Error, Fault };

/// The subsystem every line is logged under.
inline constexpr std::string_view subsystem = "com.vantor.ombrix";

/// Receives every line instead of syslog and standard error while installed.
using Sink = std::function<void(Level, std::string_view category, std::string_view message)>;

/// Installs `sink` (or, when empty, restores syslog and standard error). Thread-safe.
void set_sink(Sink sink);

/// Logs one message. Thread-safe; never throws. Debug lines reach syslog only when
/// OMBRIX_LOG_DEBUG is set in the environment.
void write(Level level, std::string_view category, std::string_view message) noexcept;

inline void debug(std::string_view category, std::string_view message) noexcept {
    write(Level::Debug, category, message);
}
inline void info(std::string_view category, std::string_view message) noexcept {
    write(Level::Info, category, message);
}
inline void notice(std::string_view category, std::string_view message) noexcept {
    write(Level::Notice, category, message);
}
inline void error(std::string_view category, std::string_view message) noexcept {
    write(Level::Error, category, message);
}
inline void fault(std::string_view category, std::string_view message) noexcept {
    write(Level::Fault, category, message);
}

}  // namespace ombrix::log
