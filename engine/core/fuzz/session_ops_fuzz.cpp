// Runs arbitrary requests against one session whose input goes to a channel nobody reads.
// Input: segments separated by 0x00; the first is terminal output fed to the model, every
// later one is a request. Checks that the view stays inside the screen after each request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <vector>

#include "engine/core/request.h"
#include "engine/core/session.h"
#include "engine/core/session_ops.h"

namespace {

using namespace ombrix;

void check(session::Session& s) {
    auto state = s.state();
    if (!state) std::abort();
    const model::Model& m = ***state;
    for (const screen::Screen* screen : {&m.terminal.primary(), &m.terminal.alternate()}) {
        if (screen->display_offset > screen->scrollback.size()) std::abort();
        if (!screen->check_invariants().empty()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto created = session::Session::new_configured(20, 6, true, 50, {});
    if (!created) std::abort();
    auto s = *created;
    auto channel = std::make_shared<session::CommandChannel>();
    s->commands = channel;
    std::string_view input(reinterpret_cast<const char*>(data), size);
    bool first = true;
    std::vector<session::Command> drained;
    while (!input.empty()) {
        const std::size_t end = input.find('\0');
        const std::string_view segment = input.substr(0, end);
        input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
        if (first) {
            first = false;
            auto state = s->state();
            if (!state) std::abort();
            for (std::size_t at = 0; at < segment.size(); at += 8192)
                (void)(***state).feed(segment.substr(at, 8192));
            continue;
        }
        auto request = request::decode(segment);
        if (!request) continue;
        (void)session::dispatch_session(*s, *request);
        check(*s);
        drained.clear();
        channel->receive(drained, session::CommandChannel::capacity);
        s->pending_input->store(0);
    }
    return 0;
}
