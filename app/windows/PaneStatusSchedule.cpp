#include "app/windows/PaneStatusSchedule.h"

namespace ombrix::app {

namespace {

using Kind = PaneStatus::Kind;

bool isLasting(const std::optional<PaneStatus>& status) {
    return status && (status->kind == Kind::Agent || status->kind == Kind::Problem);
}

}  // namespace

void PaneStatusSchedule::receive(const PaneStatus& status, double now) {
    if (status.kind == Kind::Notice || status.kind == Kind::Failure) {
        held = status;
        heldUntil = now + (status.kind == Kind::Notice ? noticeHold : failureHold);
        return;
    }
    // An agent taking the pane or a lasting problem outranks whatever transient was on hold.
    if (status.kind == Kind::Agent || status.kind == Kind::Problem) held.reset();
    if (status.kind == Kind::Geometry) {
        // The first size of a pane is its starting size, not a change worth showing; a repeat
        // of the same size does not extend the display.
        if (lastGeometry && *lastGeometry != status.text) geometryUntil = now + geometryHold;
        lastGeometry = status.text;
    }
    steady = status;
}

PaneStatusSchedule::Shown PaneStatusSchedule::current(double now) const {
    if (isLasting(steady)) return {steady, steady->display};
    if (held && now < heldUntil) return {held, held->display};
    if (!steady) return {std::nullopt, ""};
    if (steady->kind == Kind::Geometry && now >= geometryUntil)
        return {std::nullopt, steady->display};
    return {steady, steady->display};
}

std::optional<double> PaneStatusSchedule::nextChange(double now) const {
    if (isLasting(steady)) return std::nullopt;
    std::optional<double> next;
    auto consider = [&](double t) {
        if (t > now && (!next || t < *next)) next = t;
    };
    if (held) consider(heldUntil);
    if (steady && steady->kind == Kind::Geometry) consider(geometryUntil);
    return next;
}

}  // namespace ombrix::app
