#include "app/view/AgentAttention.h"

#include "app/view/TextForms.h"

#include <array>

namespace ombrix::app {

namespace {

using Kind = AgentAttention::Kind;

constexpr std::array<TextForm<Kind>, 4> kindLabels{{
    {Kind::Approval, "Approval"},
    {Kind::Waiting, "Waiting for you"},
    {Kind::Failed, "Failed"},
    {Kind::Completed, "Completed"},
}};

}  // namespace

void AgentAttention::report(std::string_view activity, bool visible,
                            const std::optional<Conversation>& given) {
    if (given && conversation != given) {
        conversation = given;
        kind.reset();
        unread = false;
    }
    if (activity == "waiting") return apply(Kind::Waiting, visible);
    if (activity == "error") return apply(Kind::Failed, visible);
    if (activity == "done") return apply(Kind::Completed, visible);
    if (activity == "working") {
        if (kind) apply(std::nullopt, visible);
        return;
    }
    if (activity == "idle") {
        // An agent that went idle no longer waits for an answer; a failure stays until seen.
        if (kind == Kind::Waiting) return apply(std::nullopt, visible);
        if (kind == Kind::Failed && !visible) unread = true;
    }
}

void AgentAttention::apply(std::optional<Kind> target, bool visible) {
    if (target != kind) {
        // Clearing a kind on a hidden pane leaves it unread, so the person still looks at it.
        kind = target;
        unread = !visible;
        return;
    }
    // A repeat only ever marks unread, and only for the kinds that ask the person to act.
    if (!visible && (kind == Kind::Waiting || kind == Kind::Failed)) unread = true;
}

std::string_view text(Kind kind) {
    return textForm<Kind>(kindLabels, kind);
}

std::optional<Kind> attentionKind(std::string_view label) {
    return fromTextForm<Kind>(kindLabels, label);
}

}  // namespace ombrix::app
