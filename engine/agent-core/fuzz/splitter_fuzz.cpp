// Feeds arbitrary output through the splitter whole and in pieces: both must give the same
// segments (terminal runs merged), and a chunk that passes through must come out unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/agent-core/chrome.h"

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
    return 0;
}
