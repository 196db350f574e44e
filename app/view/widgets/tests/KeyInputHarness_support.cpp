/*
 * Lets gtest print a `Sent` in a failed comparison, with its bytes in hex so that control bytes
 * stay readable.
 */
#include "app/view/widgets/tests/KeyInputHarness.h"

#include "app/view/widgets/tests/KeylogPane.h"

namespace ombrix::app::testing {

void PrintTo(const Sent& sent, std::ostream* out) {
    *out << (sent.report ? "report " : "typed ") << hex(sent.text);
}

}  // namespace ombrix::app::testing
