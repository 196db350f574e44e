// The reference to an open terminal pane that the desktop actions hand out and take back: its
// identifier and the four reported texts, the summary, the query's ordering and matching rules,
// and the spoken list. No widgets: the pane walk that builds these lives in `TerminalIntents`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/bridge/ShellState.h"

namespace ombrix::app {

/// A copy of one pane's reported state at the moment of a query, never updated. The three status
/// texts carry no final full stop.
struct TerminalEntity {
    /// The launch's `intentInstance`, "/", the engine session id; compared as an exact string.
    std::string id;
    /// The pane's cleaned title ("Name").
    std::string name;
    /// What the pane's program reports, or that it exited ("Reported Status").
    std::string reportedStatus;
    /// Whether the person or an agent controls the pane's input ("Input Ownership").
    std::string inputOwnership;
    /// Whether the integrated shell reports an idle prompt ("Shell Readiness").
    std::string shellReadiness;

    /// The type's name shown to the person.
    static constexpr std::string_view typeName = "Ombrix Terminal";

    /// The identifier of session `sessionID` in the launch `intentInstance`.
    [[nodiscard]] static std::string identifier(std::string_view intentInstance,
                                                std::uint64_t sessionID);
    /// The entity of a pane from a shell state the caller fetched; makes no engine call.
    [[nodiscard]] static TerminalEntity make(std::string_view intentInstance,
                                             std::uint64_t sessionID, const ShellState& state);
    /// A title fit to name a pane: controls and invisible formatting removed, at most 512
    /// scalars, spinner glyphs at either end removed, at most 80 characters; "Terminal" when
    /// nothing is left or there is no title.
    [[nodiscard]] static std::string cleanedName(const std::optional<std::string>& title);

    /// The four texts as four sentences: "name: status. ownership. readiness."
    [[nodiscard]] std::string summary() const;

    bool operator==(const TerminalEntity&) const = default;
};

/// How the system resolves and searches entities, over a list built once per call.
namespace TerminalEntityQuery {

/// For each identifier in order, the first entity with exactly that id; identifiers without a
/// pane are left out and a repeated one yields its entity again.
[[nodiscard]] std::vector<TerminalEntity> entitiesFor(std::span<const TerminalEntity> entities,
                                                      std::span<const std::string> identifiers);

/// The entities whose name contains `search`, ignoring case and accents, in list order.
[[nodiscard]] std::vector<TerminalEntity> entitiesMatching(std::span<const TerminalEntity> entities,
                                                           std::string_view search);

}  // namespace TerminalEntityQuery

namespace TerminalSpeech {

/// The spoken answer of List Terminals: the count and at most three names.
[[nodiscard]] std::string list(std::span<const TerminalEntity> entities);

}  // namespace TerminalSpeech

}  // namespace ombrix::app
