// The fast path for compact JSON cells: finds "data"."cells" in a raw snapshot reply, reads the
// cell arrays with a byte scanner and hands back the reply with the array cut out. It never
// fails: on any unexpected byte it gives up and the reply is decoded generically.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/bridge/Cell.h"

namespace ombrix::app {

class CellScanner {
public:
    CellScanner() = delete;

    /// The reply with its cells array replaced by "[]", and the cells in array order; nothing
    /// when the reply is not exactly what the scanner expects.
    [[nodiscard]] static std::optional<std::pair<std::string, std::vector<Cell>>> split(
        std::string_view reply);
};

}  // namespace ombrix::app
