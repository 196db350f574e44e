/*
 * Decides what a pane's status says while an agent holds the input, and passes it on unless it
 * repeats. paneStatus depends on its arguments alone; the publisher's one piece of state is the
 * last status handed on.
 */
#include "app/view/widgets/PaneStatusPublisher.h"

#include <string_view>

namespace ombrix::app {

PaneStatus paneStatus(const std::string& text, PaneStatus::Kind kind,
                      const std::optional<std::string>& display,
                      const std::optional<ControlSummary>& control) {
    const bool rewritten = control && control->agent &&
                           (kind == PaneStatus::Kind::Agent || kind == PaneStatus::Kind::Problem);
    if (!rewritten) return {text, kind, display.value_or(text)};

    constexpr std::string_view trusted = "Trusted agent: ";
    std::string shortForm;
    std::string sentence;
    // An owner of "Trusted agent: Foo" gives the name "Foo" and the short form "Trusted agent ·
    // Foo"; an owner without the prefix appears whole, in the sentence only.
    if (control->owner.starts_with(trusted)) {
        const std::string name = control->owner.substr(trusted.size());
        shortForm = "Trusted agent · " + name;
        sentence = "Auto-approved for " + name + ". Trusted agent controls input.";
    } else {
        shortForm = "Agent controls input";
        sentence = "Agent controls input (" + control->owner + ").";
    }
    sentence += " Reclaim returns input while the process keeps running.";
    if (kind == PaneStatus::Kind::Problem) {
        sentence += " " + text;
        shortForm += " · " + display.value_or(text);
    }
    return {std::move(sentence), PaneStatus::Kind::Agent, std::move(shortForm)};
}

void PaneStatusPublisher::publish(const PaneStatus& status, bool force,
                                  const std::function<void(const PaneStatus&)>& receiver) {
    if (!receiver) return;
    if (!force && last == status) return;
    // Stored before the call, so a receiver that publishes the same status again from inside it is
    // not called a second time.
    last = status;
    receiver(status);
}

}  // namespace ombrix::app
