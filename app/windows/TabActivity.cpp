/*
 * Reduces the reports of a tab's panes to one activity and keeps the marks that outlive a single
 * report. `tabActivity` is a ladder of checks in which the first match wins, so the order of its
 * lines is the order of priority. `TabMarks` feeds the two flags it takes: `updateWorking`
 * compares the present busy state with the remembered one and turns the end of work into a
 * finished mark. Both sides share `isBusyChrome`, but program status records count only in
 * `tabActivity`.
 */
#include "app/windows/TabActivity.h"

#include <algorithm>
#include <utility>

namespace ombrix::app {

namespace {

using Agent = AgentActivityReport::State;

/// The most urgent record of the pane's program status: the first of the lowest urgency.
const ProgramStatusRecord* mostUrgent(const Snapshot* snapshot) {
    if (!snapshot || !snapshot->program_status) return nullptr;
    const ProgramStatusRecord* best = nullptr;
    // The strict comparison keeps the earlier record when two are equally urgent.
    for (const ProgramStatusRecord& record : snapshot->program_status->records)
        if (!best || statusUrgency(record.state) < statusUrgency(best->state)) best = &record;
    return best;
}

TabActivity working(const Snapshot* snapshot, bool reduceMotion) {
    TabActivity activity(TabActivity::Kind::Working);
    if (!snapshot || !snapshot->chrome || !snapshot->chrome->sprite) return activity;
    // Without pixels for this setting the activity keeps an empty vector, which draws the dot,
    // though the sprite's size is still filled in.
    if (const auto* pixels = snapshot->chrome->shownPixels(reduceMotion)) activity.pixels = *pixels;
    activity.width = snapshot->chrome->sprite->w;
    activity.height = snapshot->chrome->sprite->h;
    return activity;
}

}  // namespace

std::string_view TabActivity::accessibilityName() const {
    switch (kind) {
    case Kind::Working: return "Working";
    case Kind::None: return "";
    case Kind::Finished: return "Finished";
    case Kind::Bell: return "Bell";
    case Kind::Blocked: return "Program reports waiting for you";
    case Kind::ReportedError: return "Program reports an error";
    case Kind::ReportedDone: return "Program reports completion; result not verified";
    }
    return "";
}

int statusUrgency(std::string_view state) {
    static constexpr std::string_view order[] = {"blocked", "error", "working", "done", "idle"};
    const auto* found = std::find(std::begin(order), std::end(order), state);
    // An unknown state leaves `found` at the end of the array, so it gets 5 and ranks behind
    // "idle".
    return static_cast<int>(found - std::begin(order));
}

bool isBusyChrome(const Snapshot* snapshot) {
    if (!snapshot || snapshot->exited || !snapshot->chrome) return false;
    const ChromeDocument& chrome = *snapshot->chrome;
    return chrome.progress || (chrome.mark && chrome.mark->kind == ChromeMark::Kind::Busy);
}

TabActivity tabActivity(const std::vector<TabActivityPane>& panes, bool belled, bool finished,
                        bool reduceMotion) {
    using Kind = TabActivity::Kind;
    if (belled) return {Kind::Bell};
    // Looks only at each pane's most urgent record: a pane with "done" and "working" matches
    // "working" and not "done".
    auto anyRecord = [&](std::string_view state) {
        return std::ranges::any_of(panes, [&](const TabActivityPane& pane) {
            const ProgramStatusRecord* record = mostUrgent(pane.snapshot);
            return record && record->state == state;
        });
    };
    auto anyAgent = [&](Agent state) {
        return std::ranges::any_of(
            panes, [&](const TabActivityPane& pane) { return pane.agent == state; });
    };
    // Whatever waits for the user or failed outranks everything busy.
    if (anyRecord("blocked") || anyAgent(Agent::Waiting)) return {Kind::Blocked};
    if (anyRecord("error") || anyAgent(Agent::Error)) return {Kind::ReportedError};
    // A loop instead of `anyRecord`, because the matching pane also supplies the sprite; the
    // leftmost one wins.
    for (const TabActivityPane& pane : panes) {
        const ProgramStatusRecord* record = mostUrgent(pane.snapshot);
        if (record && record->state == "working") return working(pane.snapshot, reduceMotion);
    }
    if (anyRecord("done")) return {Kind::ReportedDone};
    for (const TabActivityPane& pane : panes)
        if (isBusyChrome(pane.snapshot)) return working(pane.snapshot, reduceMotion);
    if (anyAgent(Agent::Working)) return {Kind::Working};
    if (finished) return {Kind::Finished};
    return {Kind::None};
}

void TabMarks::updateWorking(Tab tab, const std::vector<TabActivityPane>& panes, bool inView) {
    // An agent in any state but `Error` keeps the tab busy, so one that is waiting does not yet
    // earn the finished mark.
    const bool quiet = std::ranges::all_of(panes, [](const TabActivityPane& pane) {
        return !pane.agent || *pane.agent == Agent::Error;
    });
    const bool busy = std::ranges::any_of(
        panes, [](const TabActivityPane& pane) { return isBusyChrome(pane.snapshot); });
    if (!busy && quiet) {
        // `erase` returns how many it removed, so only a tab that was working can earn the mark,
        // and repeated calls while idle add nothing.
        if (working_.erase(tab) > 0 && !inView) finished_.insert(tab);
        return;
    }
    working_.insert(tab);
    finished_.erase(tab);
}

bool TabMarks::acknowledge(Tab tab) {
    // The sum makes both erasures run; `||` would skip the bell mark once a finished mark was
    // found.
    const bool was = finished_.erase(tab) + belled_.erase(tab) > 0;
    return was;
}

void TabMarks::forget(Tab tab) {
    working_.erase(tab);
    finished_.erase(tab);
    belled_.erase(tab);
}

void TabMarks::moveTo(Tab tab, TabMarks& other) {
    if (&other == this) return;
    // Only marks found here are carried over, so a mark the tab already has in `other` is left
    // alone.
    for (auto [from, to] :
         {std::pair{&working_, &other.working_}, std::pair{&finished_, &other.finished_},
          std::pair{&belled_, &other.belled_}})
        if (from->erase(tab) > 0) to->insert(tab);
}

}  // namespace ombrix::app
