// A desktop of its own for benchmarks that time whole programs as a person meets them: a private
// Xvfb with openbox (a configuration that takes no keys) and a session bus, a fresh home with its
// own XDG folders, programs started there, keys pressed by XTEST and pixels read back from the X
// server. No Qt: the programs measured are the only clients that draw.
#pragma once

#include <sys/types.h>

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ombrix::bench {

/// An area of the root window, in pixels.
struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

/// The pixels of an area, one 32-bit value each (the server's 24-bit depth), rows top first.
struct Pixels {
    Area area;
    std::vector<std::uint32_t> values;

    [[nodiscard]] std::uint32_t at(int x, int y) const {
        return values[static_cast<std::size_t>(y * area.width + x)] & 0xffffff;
    }
};

/// What a drawn text looks like in an area: the pixels where `drawn` differs from `blank`, the
/// same area before the text. `shown` is the share of those pixels that `now` has as `drawn`.
struct TextMark {
    Pixels drawn;
    std::vector<std::size_t> marks;

    /// Marks the pixels where `drawn` and `blank` (same area) differ.
    static TextMark between(Pixels drawn, const Pixels& blank);
    /// The smallest area holding every pixel where the two differ, or nothing when they are equal.
    static std::optional<Area> changed(const Pixels& a, const Pixels& b);
    [[nodiscard]] double shown(const Pixels& now) const;
};

using Clock = std::chrono::steady_clock;

class Desktop {
public:
    /// Starts Xvfb (`width` × `height`), a session bus and openbox; throws when one does not
    /// start. The home is a fresh folder below the system's temporary one.
    Desktop(int width, int height);
    /// Stops every program it started, and removes the home.
    ~Desktop();
    Desktop(const Desktop&) = delete;
    Desktop& operator=(const Desktop&) = delete;

    [[nodiscard]] const std::filesystem::path& home() const { return home_; }

    /// Starts `argv` (looked up on PATH) in the home folder with the desktop's environment (a
    /// fresh one, with the benchmark's own OMBRIX_* variables) plus `environment` ("NAME=value"
    /// entries, replacing); its output goes to `<home>/<name>.log`.
    pid_t start(const std::vector<std::string>& argv,
                const std::vector<std::string>& environment = {});
    /// SIGTERM, then SIGKILL after 10 s; reaps the process.
    void stop(pid_t pid);
    /// Whether the process still runs (reaps it when it has ended).
    [[nodiscard]] bool running(pid_t pid);

    [[nodiscard]] Pixels pixels(const Area& area);
    /// The area of the top-level window of process `pid` (its content, without the frame),
    /// once one is mapped.
    [[nodiscard]] std::optional<Area> windowOf(pid_t pid);

    /// Whether the window manager's active window belongs to process `pid` (keys go there).
    [[nodiscard]] bool active(pid_t pid);

    /// Presses and releases the keys (evdev codes) as one chord, the first pressed first.
    void chord(const std::vector<std::uint8_t>& keys);
    /// Types plain text of lower-case letters, digits, spaces, ';', '-' and '\n'.
    void type(const std::string& text);

    /// Polls `done` about every half millisecond until it holds; false after `limit`.
    static bool waitFor(const std::function<bool()>& done,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// Waits until the area's pixels stop changing for `quiet`.
    void settle(const Area& area, std::chrono::milliseconds quiet = std::chrono::milliseconds(300));

private:
    std::vector<std::string> environment(const std::vector<std::string>& extra) const;

    std::filesystem::path home_;
    std::string display_;
    std::string bus_;
    std::vector<pid_t> services_;
    std::vector<pid_t> programs_;
    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
};

/// Evdev codes of the keys the benchmarks press.
namespace keys {
inline constexpr std::uint8_t leftCtrl = 29, leftShift = 42, returnKey = 28;
inline constexpr std::uint8_t d = 32, t = 20, w = 17;
}  // namespace keys

/// Milliseconds between two instants.
[[nodiscard]] inline double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

/// The median of `values` (sorted in place); 0 for none.
[[nodiscard]] double median(std::vector<double>& values);

}  // namespace ombrix::bench
