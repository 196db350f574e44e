#include "engine/vt/screen.h"

namespace ombrix::screen {

ResizeResult Screen::resize_with_map(std::uint64_t, std::uint64_t, bool) { return {}; }

}  // namespace ombrix::screen
