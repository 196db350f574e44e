// Any bytes as the JSON of a saved task pane: a refusal is a `DecodingError`, never a crash or
// another exception; a pane that decodes writes back to JSON that decodes to the same pane, and
// its checks and label never fail.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/base/app_json.h"
#include "app/view/AgentTaskPane.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrix;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    app::AgentTaskPane pane;
    try {
        pane = app::AgentTaskPane::decode(app_json::parse(text));
    } catch (const DecodingError&) {
        return 0;
    }
    if (!(app::AgentTaskPane::decode(app_json::parse(app_json::write(pane.json()))) == pane)) {
        std::abort();
    }
    (void)pane.label();
    (void)pane.task.isValid();
    return 0;
}
