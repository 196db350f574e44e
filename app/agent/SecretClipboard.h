// Copying to the desktop clipboard: plain text, and a secret that carries the concealed and
// transient markers password managers and clipboard histories honour and is cleared a minute later
// unless something else was copied meanwhile.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace ombrix::app {

/// Main thread only, with a Qt GUI application running. The timed clearing outlives the copier
/// (it is tied to the application), so a secret is cleared even when its window has closed.
class SecretClipboard {
public:
    /// Runs `work` once after `delay` on the main thread.
    using Schedule =
        std::function<void(std::chrono::milliseconds delay, std::function<void()> work)>;

    /// How long a secret stays on the clipboard.
    static constexpr std::chrono::seconds lifetime{60};
    /// The MIME types of the markers: empty values, except the desktop's hint "secret".
    static constexpr const char* concealedType = "org.nspasteboard.ConcealedType";
    static constexpr const char* transientType = "org.nspasteboard.TransientType";
    static constexpr const char* passwordManagerHint = "x-kde-passwordManagerHint";

    /// `schedule` absent: a single-shot timer of the application.
    explicit SecretClipboard(Schedule schedule = {});

    /// Replaces the clipboard with `secret` and its markers, and schedules the clearing; false,
    /// scheduling nothing, when the clipboard does not hold it afterwards.
    [[nodiscard]] bool copySecret(const std::string& secret);
    /// Replaces the clipboard with `text`, with no markers and no clearing.
    void copyPlain(const std::string& text);

private:
    Schedule schedule_;
};

}  // namespace ombrix::app
