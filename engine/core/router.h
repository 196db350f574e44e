// The output interceptor between the OSC splitter and the VT parser: takes kitty graphics
// commands (APC strings starting with "G") and the exact cell-size query ESC [ 1 6 t out of
// the terminal's byte stream, keeping partial sequences across calls.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace ombrix::graphics {

/// Bytes for the VT parser, in order.
struct Text {
    std::string bytes;
};
/// One complete graphics command body: the APC body without its leading "G".
struct Command {
    std::string body;
};
/// One ESC [ 1 6 t.
struct CellSizeQuery {};

using Segment = std::variant<Text, Command, CellSizeQuery>;

}  // namespace ombrix::graphics

namespace ombrix::model {

/// The interceptor's state, kept in the model so sequences split across chunks are recognised.
class Scanner {
public:
    /// Longest APC body collected; beyond it the command is discarded at its terminator.
    static constexpr std::size_t apc_limit = 0x400000;

    enum class State : std::uint8_t { Ground = 0, Escape = 1, Apc = 2, ApcEscape = 3, Query = 4 };

    /// True when `bytes` can go to the parser whole: the scanner is in Ground and the chunk
    /// holds no trailing ESC, ESC ESC, ESC _, ESC [ 16t or ESC [ followed at the end by a
    /// prefix of "16t". Gives the same result as `split`.
    [[nodiscard]] bool passes_through(std::string_view bytes) const noexcept;

    /// Splits one chunk into segments, appending to `out`. Held bytes stay for the next call.
    void split(std::string_view bytes, std::vector<graphics::Segment>& out);

    State state() const noexcept { return state_; }

private:
    void flush_text(std::string& text, std::vector<graphics::Segment>& out);
    void on_escape_byte(char byte, std::string& text, std::vector<graphics::Segment>& out);

    std::string apc_;
    State state_ = State::Ground;
    std::uint8_t match_ = 0;
    bool overflow_ = false;
};

}  // namespace ombrix::model
