/*
 * Limits title changes with a sliding window: a title shows at once or waits in the single
 * `pending` slot until the caller runs `flush`, since no timer runs here.
 */
#include "app/windows/PaneTitleSchedule.h"

namespace ombrix::app {

namespace {
constexpr double window = 1.0;
constexpr std::size_t changesPerWindow = 2;
}  // namespace

PaneTitleSchedule::Outcome PaneTitleSchedule::receive(const std::string& title, double now) {
    if (pending) {
        // The waiting slot keeps its time; only the newest title is worth showing then.
        pending = title;
        return {};
    }
    if (shown == title) return {};
    forgetOlderThanASecond(now);
    if (recent.size() < changesPerWindow) {
        show(title, now);
        return {Outcome::Kind::ShowNow, 0};
    }
    pending = title;
    // The slot frees when the older change turns a second old: with changes at 10.0 and 10.4, a
    // title at 10.5 waits until 11.0.
    pendingUntil = recent.front() + window;
    return {Outcome::Kind::Deferred, *pendingUntil};
}

bool PaneTitleSchedule::flush(double now) {
    if (!pending) return false;
    std::string title = std::move(*pending);
    pending.reset();
    pendingUntil.reset();
    if (shown == title) return false;
    forgetOlderThanASecond(now);
    show(title, now);
    return true;
}

void PaneTitleSchedule::show(const std::string& title, double now) {
    shown = title;
    recent.push_back(now);
    // Needed when `flush` runs before `pendingUntil`, as `receive` shows only with room left.
    if (recent.size() > changesPerWindow) recent.erase(recent.begin());
}

void PaneTitleSchedule::forgetOlderThanASecond(double now) {
    std::erase_if(recent, [now](double t) { return now - t >= window; });
}

}  // namespace ombrix::app
