#include "engine/vt/screen.h"

namespace ombrix::screen {

void Screen::select(std::int32_t, std::uint64_t, std::int32_t, std::uint64_t) {}
std::optional<ResolvedSelection> Screen::resolve_selection() const noexcept { return std::nullopt; }
bool Screen::selected_in(const std::optional<ResolvedSelection>&, std::int32_t, std::uint64_t) const noexcept { return false; }
std::string Screen::selection_text() const { return {}; }
std::string Screen::check_invariants() const { return {}; }

}  // namespace ombrix::screen
