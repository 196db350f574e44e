/*
 * Cuts a byte stream into text, graphics commands and cell-size queries with a state machine that
 * carries on across chunk borders. split runs the bytes through the states and appends segments in
 * stream order; passes_through is a look ahead that tells whether split would take out or hold
 * anything. An unfinished sequence is kept as state_ with match_ or apc_, not as text, so chunks
 * have to arrive in stream order.
 */
#include "engine/core/router.h"

#include <array>
#include <cstring>

#include "engine/common/escape_scan.h"

namespace ombrix::model {

namespace {

constexpr char ESC = 0x1b;
constexpr std::string_view query = "\x1b[16t";
// What may start a sequence the scanner takes out: ESC ESC, an APC, the query's "[1".
constexpr std::array<std::string_view, 3> scanner_escapes{"\x1b", "_", "[1"};

}  // namespace

bool Scanner::passes_through(std::string_view bytes) const noexcept {
    if (state_ != State::Ground) return false;
    // A trailing ESC, or the chunk ending where a query may start.
    if (bytes.ends_with(ESC) || bytes.ends_with("\x1b[")) return false;
    for (std::size_t at = 0;;) {
        at = common::find_escape(bytes, at, scanner_escapes);
        if (at == std::string_view::npos) return true;
        if (bytes[at + 1] != '[') return false;
        // The hit covers ESC and "[1", so the tail starts at the "1". ESC [ 1 m gives "1m", no
        // prefix of "16t", and the search goes on; ESC [ 1 6 at the end gives "16", which split
        // has to hold.
        const std::string_view tail = bytes.substr(at + 2, 3);
        // A full "16t", or the chunk ending inside a prefix of it ("1", "16").
        if (std::string_view("16t").starts_with(tail) &&
            (tail.size() == 3 || at + 2 + tail.size() == bytes.size())) {
            return false;
        }
        ++at;
    }
}

void Scanner::flush_text(std::string& text, std::vector<graphics::Segment>& out) {
    if (text.empty()) return;
    out.emplace_back(std::in_place_type<graphics::Text>, std::move(text));
    // A moved-from string has an unspecified value, so it is cleared before the caller appends to
    // it again.
    text.clear();
}

// The byte after a held ESC (state Escape).
void Scanner::on_escape_byte(char byte, std::string& text, std::vector<graphics::Segment>& out) {
    switch (byte) {
    case ESC:
        // The held ESC is dropped and the new one held.
        return;
    case '[':
        state_ = State::Query;
        match_ = 2;
        return;
    case '_':
        // Text before the string goes out first, or the later command would overtake it.
        flush_text(text, out);
        apc_.clear();
        overflow_ = false;
        state_ = State::Apc;
        return;
    default:
        text += ESC;
        text += byte;
        state_ = State::Ground;
        return;
    }
}

void Scanner::split(std::string_view bytes, std::vector<graphics::Segment>& out) {
    std::string text;
    std::size_t i = 0;
    const std::size_t n = bytes.size();
    while (i < n) {
        switch (state_) {
        case State::Ground: {
            const void* hit = std::memchr(bytes.data() + i, ESC, n - i);
            const std::size_t stop =
                hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - bytes.data()) : n;
            text.append(bytes.data() + i, stop - i);
            i = stop;
            if (i < n) {
                // The ESC stays out of text until the next byte tells what it starts; at a chunk's
                // end only state_ remembers it.
                state_ = State::Escape;
                ++i;
            }
            break;
        }
        case State::Escape: on_escape_byte(bytes[i++], text, out); break;
        case State::Apc: {
            // Image data makes long bodies: take the run up to the next byte that ends or
            // abandons the string in one piece.
            std::size_t stop = i;
            while (stop < n && bytes[stop] != ESC && bytes[stop] != 0x18 && bytes[stop] != 0x1a)
                ++stop;
            if (stop > i) {
                // With 10 bytes of room a run of 25 adds 10 and sets overflow_; the rest is still
                // consumed so that the terminator is found.
                const std::size_t room = apc_limit - std::min(apc_limit, apc_.size());
                const std::size_t take = std::min(room, stop - i);
                apc_.append(bytes.data() + i, take);
                if (take < stop - i) overflow_ = true;
                i = stop;
                break;
            }
            const char b = bytes[i++];
            if (b == 0x18 || b == 0x1a) {
                apc_.clear();
                state_ = State::Ground;
            } else if (b == ESC) {
                state_ = State::ApcEscape;
            } else if (apc_.size() >= apc_limit) {
                overflow_ = true;
            } else {
                apc_ += b;
            }
            break;
        }
        case State::ApcEscape: {
            const char b = bytes[i++];
            if (b == '\\') {
                std::string body = std::move(apc_);
                apc_.clear();
                state_ = State::Ground;
                if (!overflow_ && !body.empty() && body[0] == 'G') {
                    out.emplace_back(std::in_place_type<graphics::Command>, body.substr(1));
                }
            } else {
                apc_.clear();
                // An ESC without a backslash abandons the string but may start a new sequence.
                // state_ is set before the call because the ESC case there returns without
                // changing it.
                state_ = State::Escape;
                on_escape_byte(b, text, out);
            }
            break;
        }
        case State::Query: {
            const char b = bytes[i++];
            if (b == query[match_]) {
                if (match_ == 4) {
                    flush_text(text, out);
                    out.emplace_back(std::in_place_type<graphics::CellSizeQuery>);
                    state_ = State::Ground;
                } else {
                    ++match_;
                }
                break;
            }
            // The held bytes were never stored, so they are rebuilt from query. After ESC [ 1 6
            // match_ is 4, and an "n" then yields ESC [ 1 6 n as text.
            text.append(query.substr(0, match_));
            if (b == ESC) {
                state_ = State::Escape;
            } else {
                text += b;
                state_ = State::Ground;
            }
            break;
        }
        }
    }
    flush_text(text, out);
}

}  // namespace ombrix::model
