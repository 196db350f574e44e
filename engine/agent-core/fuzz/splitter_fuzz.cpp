// Feeds arbitrary output through the splitter whole and in pieces: both must give the same
// segments (terminal runs merged), and a chunk that passes through must come out unchanged. The
// segments then go where the model sends them, and every document is written.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent-core/chrome.h"
#include "engine/agent-core/program_status.h"
#include "engine/agent-core/shell.h"
#include "engine/common/json.h"

namespace {

using ombrix::chrome::Filter;
using ombrix::chrome::Segment;

void append_merged(std::vector<Segment>& out, std::vector<Segment> segments) {
    for (Segment& segment : segments) {
        if (!out.empty() && out.back().tag == Segment::Tag::Terminal &&
            segment.tag == Segment::Tag::Terminal) {
            out.back().bytes += segment.bytes;
        } else {
            out.push_back(std::move(segment));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte chooses the piece size, so splits land everywhere over the corpus.
    const std::size_t step = static_cast<std::size_t>(data[0] % 31) + 1;
    const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);

    Filter whole_filter;
    std::vector<Segment> whole;
    if (whole_filter.passes_through(input)) {
        std::vector<Segment> fed = whole_filter.feed(input);
        if (!input.empty() && (fed.size() != 1 || fed[0].bytes != input)) std::abort();
        if (whole_filter.state() != Filter::State::Ground) std::abort();
        append_merged(whole, std::move(fed));
    } else {
        append_merged(whole, whole_filter.feed(input));
    }

    Filter piece_filter;
    std::vector<Segment> pieces;
    for (std::size_t at = 0; at < input.size(); at += step) {
        append_merged(pieces, piece_filter.feed(input.substr(at, step)));
    }
    if (pieces != whole || piece_filter.state() != whole_filter.state()) std::abort();
    for (const Segment& segment : whole) {
        if (segment.tag != Segment::Tag::Terminal && segment.bytes.size() > Filter::max_collected) {
            std::abort();
        }
    }

    ombrix::chrome::Chrome chrome;
    ombrix::shell::Shell shell([] { return std::uint64_t{1}; });
    ombrix::program_status::ProgramStatuses statuses;
    for (const Segment& segment : whole) {
        switch (segment.tag) {
        case Segment::Tag::Terminal: shell.capture_output(segment.bytes); break;
        case Segment::Tag::Chrome: (void)chrome.apply_bytes(segment.bytes); break;
        case Segment::Tag::Shell: (void)shell.observe(segment.bytes); break;
        case Segment::Tag::ProgramStatus: statuses.apply(segment.bytes); break;
        }
    }
    // What the engine writes about a program must always read back as JSON.
    const auto check = [](const ombrix::json::Value& document) {
        if (!ombrix::json::parse(ombrix::json::write(document))) std::abort();
    };
    if (auto document = chrome.to_json(0)) check(*document);
    check(shell.summary());
    check(shell.history(std::nullopt));
    check(statuses.to_json());
    if (auto output = shell.command_output(shell.last_command_id)) check(*output);
    return 0;
}
