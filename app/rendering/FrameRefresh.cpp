#include "app/rendering/FrameRefresh.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "platform/dispatch.h"

namespace ombrix::app {

using namespace std::chrono_literals;

struct FrameRefresh::State : std::enable_shared_from_this<State> {
    State(Interval i, Perform p, dispatch::TimerClock& c)
        : interval(std::move(i)), perform(std::move(p)), clock(c) {}

    Interval interval;
    Perform perform;
    dispatch::TimerClock& clock;
    double last = -std::numeric_limits<double>::infinity();
    std::optional<double> deadline;
    /// The pending call's timer; destroying it cancels the call.
    std::unique_ptr<dispatch::Timer> pending;
    /// Counts cancellations, wrapping; a fired call that carries an older value is stale.
    std::uint64_t generation = 0;
    bool stopped = false;

    [[nodiscard]] double now() const {
        return std::chrono::duration<double>(clock.now().time_since_epoch()).count();
    }

    void request() {
        if (stopped) return;
        const double t = now();
        double remaining = interval() - (t - last);
        // A negative or not-a-number remainder (an infinite interval against an infinite past
        // included) means the call is due now, and so does one shorter than the clock's tick,
        // which no timer could wait for.
        if (!(remaining >= 1e-9)) remaining = 0;
        if (remaining == 0) {
            cancelPending();
            last = t;
            perform();
            return;
        }
        const double target = t + remaining;
        if (deadline && *deadline <= target) return;
        cancelPending();
        deadline = target;
        const std::uint64_t g = generation;
        // Rounded up, so that the fired call never finds a remainder left to wait for.
        const auto delay =
            std::chrono::ceil<dispatch::Uptime::duration>(std::chrono::duration<double>(remaining));
        pending = std::make_unique<dispatch::Timer>(
            dispatch::main_queue(), delay, std::nullopt,
            [weak = weak_from_this(), g] {
                const auto self = weak.lock();
                if (!self || self->stopped || self->generation != g) return;
                self->deadline.reset();
                // The timer has fired; letting it go cancels nothing.
                auto fired = std::move(self->pending);
                self->request();
            },
            clock);
    }

    void cancelPending() {
        ++generation;
        pending.reset();
        deadline.reset();
    }
};

FrameRefresh::FrameRefresh(Interval interval, Perform perform, dispatch::TimerClock& clock)
    : state_(std::make_shared<State>(std::move(interval), std::move(perform), clock)) {}

FrameRefresh::~FrameRefresh() {
    stop();
}

void FrameRefresh::request() {
    state_->request();
}

void FrameRefresh::stop() {
    state_->stopped = true;
    state_->cancelPending();
}

bool FrameRefresh::stopped() const {
    return state_->stopped;
}

std::optional<double> FrameRefresh::deadline() const {
    return state_->deadline;
}

double paneRefreshInterval(const PaneRefresh& pane) {
    if (!pane.visible) return 0.25;
    const bool recent = pane.sinceLocalInteraction < 0.1;
    return pane.focused || recent ? 0.0 : 1.0 / 30.0;
}

dispatch::Uptime::duration backupTimerPeriod(PaneSession session) {
    return session == PaneSession::Workspace ? dispatch::Uptime::duration(250ms)
                                             : dispatch::Uptime::duration(1s);
}

bool wantsFastPolling(bool animating, bool hasWakeSource, double sinceLastChange) {
    return animating || (!hasWakeSource && sinceLastChange < 1.0);
}

}  // namespace ombrix::app
