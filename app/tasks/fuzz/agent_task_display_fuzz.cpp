// Any bytes through the cleaner of shown texts: the result is valid UTF-8 with no control or
// format character but tab and line feed, and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "app/base/text.h"
#include "app/tasks/AgentTaskGit.h"
#include "engine/common/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace ombrix;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = app::AgentTaskGit::display(text);
    if (!utf8::is_valid(shown) || text::containsControl(shown, text::lineFeedAndTab)) std::abort();
    if (app::AgentTaskGit::display(shown) != shown) std::abort();
    return 0;
}
