/*
 * Converts activity states to their words and back through one shared table, so both directions
 * agree; a state added to the enum needs a row there too.
 */
#include "app/view/AgentActivityReport.h"

#include "app/view/TextForms.h"

#include <array>

namespace ombrix::app {

namespace {

using State = AgentActivityReport::State;

constexpr std::array<TextForm<State>, 3> stateTexts{{
    {State::Working, "working"},
    {State::Waiting, "waiting"},
    {State::Error, "error"},
}};

}  // namespace

std::string_view text(State state) {
    return textForm<State>(stateTexts, state);
}

std::optional<State> activityState(std::string_view text) {
    return fromTextForm<State>(stateTexts, text);
}

}  // namespace ombrix::app
