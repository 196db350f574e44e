// A pane's attention mark: which agent conversation it belongs to, what it asks of the person
// and whether they have not seen it yet, kept current by one update rule over the agent's
// activity words. Drawing the marks and clearing `unread` belong to the window and overview.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ombrix::app {

/// The mark of one pane, compared memberwise; the default has no conversation, no kind and is
/// read.
struct AgentAttention {
    /// The conversation a mark belongs to.
    struct Conversation {
        std::string agent;
        /// The agent's session identifier.
        std::string id;

        friend bool operator==(const Conversation&, const Conversation&) = default;
    };

    /// What the pane asks of the person, in this order. `report` never produces `Approval`.
    enum class Kind { Approval, Waiting, Failed, Completed };

    std::optional<Conversation> conversation;
    std::optional<Kind> kind;
    /// The mark arrived while the pane was not in front of the person.
    bool unread = false;

    /// Applies one activity word ("working", "waiting", "done", "error", "idle"; any other text
    /// changes nothing but the conversation). `visible`: the pane is in front of the person now.
    /// A `conversation` other than the mark's own resets the mark first; none keeps the mark's.
    void report(std::string_view activity, bool visible,
                const std::optional<Conversation>& conversation);

    friend bool operator==(const AgentAttention&, const AgentAttention&) = default;

private:
    void apply(std::optional<Kind> target, bool visible);
};

/// The label of a kind: "Approval", "Waiting for you", "Failed", "Completed".
[[nodiscard]] std::string_view text(AgentAttention::Kind kind);

/// The kind of an exact label; nothing for any other text.
[[nodiscard]] std::optional<AgentAttention::Kind> attentionKind(std::string_view label);

}  // namespace ombrix::app
