#pragma once
// Escape-sequence parser: cuts program output into text runs, C0 controls, escape sequences,
// control sequences (CSI) and control strings. It knows no screen; the terminal acts on what it
// is handed, one item at a time and in input order.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ombrix::parser {

inline constexpr std::size_t max_params = 32;
inline constexpr std::size_t max_subparams = 16;
inline constexpr std::size_t max_intermediates = 4;
/// Longest control string that is still dispatched, in bytes.
inline constexpr std::size_t max_string = 0x100000;
inline constexpr std::size_t cache_entries = 8;
/// Longest byte run after ESC [ that the CSI cache remembers.
inline constexpr std::size_t max_key = 24;

/// One parameter group of a control sequence: the parameter and its colon-separated
/// sub-parameters, at most 16 values, each absent when it was not given.
class ParamGroup {
public:
    ParamGroup() = default;
    /// A group holding one absent value: what a new parameter starts as.
    static ParamGroup one_absent() {
        ParamGroup g;
        g.len_ = 1;
        return g;
    }
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    std::optional<std::uint16_t> operator[](std::size_t i) const {
        if (i >= len_ || !(present_ >> i & 1u)) return std::nullopt;
        return values_[i];
    }
    /// The group's first value (what "parameter n" means).
    std::optional<std::uint16_t> first() const { return (*this)[0]; }
    /// Appends a value; the caller keeps to 16.
    void push(std::optional<std::uint16_t> v) {
        values_[len_] = v.value_or(0);
        const auto bit = static_cast<std::uint16_t>(1u << len_);
        present_ = v ? static_cast<std::uint16_t>(present_ | bit)
                     : static_cast<std::uint16_t>(present_ & ~bit);
        ++len_;
    }
    /// The last value, absent when not given.
    std::optional<std::uint16_t> last() const { return (*this)[len_ - 1]; }
    /// Makes the last value present with `v`.
    void set_last(std::uint16_t v) {
        values_[len_ - 1] = v;
        present_ = static_cast<std::uint16_t>(present_ | 1u << (len_ - 1));
    }
    void clear() { len_ = 0; }
    friend bool operator==(const ParamGroup& a, const ParamGroup& b) {
        if (a.len_ != b.len_) return false;
        for (std::size_t i = 0; i < a.len_; ++i)
            if (a[i] != b[i]) return false;
        return true;
    }

private:
    std::array<std::uint16_t, max_subparams> values_{};
    std::uint16_t present_ = 0;
    std::uint8_t len_ = 0;
};

/// Intermediate bytes (0x20..0x2F) of an escape or control sequence, at most four.
class Intermediates {
public:
    std::size_t size() const { return len_; }
    bool empty() const { return len_ == 0; }
    std::uint8_t operator[](std::size_t i) const { return bytes_[i]; }
    void push(std::uint8_t b) { bytes_[len_++] = b; }
    void clear() { len_ = 0; }
    std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), len_}; }
    friend bool operator==(const Intermediates& a, const Intermediates& b) {
        return a.view() == b.view();
    }

private:
    std::array<std::uint8_t, max_intermediates> bytes_{};
    std::uint8_t len_ = 0;
};

/// One control sequence. A `Csi` whose contents a handler took reads `final_byte` 0.
struct Csi {
    std::vector<ParamGroup> params;
    Intermediates intermediates;
    std::optional<std::uint8_t> private_marker;
    std::uint8_t final_byte = 0;

    /// First value of group n (0-based); absent for a missing group or an empty value.
    std::optional<std::uint16_t> param(std::size_t n) const {
        return n < params.size() ? params[n].first() : std::nullopt;
    }
    /// Parameter n where absent and 0 count as `fallback` (the usual "default 1").
    std::uint16_t count(std::size_t n, std::uint16_t fallback = 1) const {
        auto v = param(n);
        return v && *v != 0 ? *v : fallback;
    }
    friend bool operator==(const Csi&, const Csi&) = default;
};

/// A plain SGR, `CSI Ps ; ... m` with digits and semicolons only (no marker, intermediates or
/// colons), parsed straight into fixed storage: most styled output is made of these.
struct Sgr {
    /// 0 where a value was not given. Room for the groups of the longest sequence the block read
    /// takes (48 bytes), which refuses more than `max_params` only once they are read.
    std::array<std::uint16_t, 48> values{};
    /// Bit i set when value i was given.
    std::uint32_t present = 0;
    /// Parameter groups; 0 for `CSI m`.
    std::uint8_t count = 0;

    /// Value i, absent when it was not given.
    std::optional<std::uint16_t> operator[](std::size_t i) const {
        if (i >= count || !(present >> i & 1u)) return std::nullopt;
        return values[i];
    }
    /// The same sequence as a general control sequence.
    Csi to_csi() const;
    /// Makes `c` the general control sequence of these groups with `final_byte`.
    void fill(Csi& c, std::uint8_t final_byte) const;
};

/// Kinds of control string, in the order of their numbering.
enum class StringKind : std::uint8_t { Osc, Dcs, Apc, Pm, Sos };

/// One printable character.
struct Print {
    char32_t ch;
    friend bool operator==(const Print&, const Print&) = default;
};
/// One C0 control byte (other than ESC, CAN and SUB).
struct Control {
    std::uint8_t byte;
    friend bool operator==(const Control&, const Control&) = default;
};
/// An escape sequence: its intermediates and final byte.
struct Esc {
    Intermediates intermediates;
    std::uint8_t final_byte;
    friend bool operator==(const Esc&, const Esc&) = default;
};
/// A control string without introducer and terminator.
struct String {
    std::string bytes;
    /// True when ended by ST, false when an OSC ended with BEL.
    bool st = true;
    StringKind kind = StringKind::Osc;
    friend bool operator==(const String&, const String&) = default;
};

/// An owned parser action.
using Action = std::variant<Print, Control, Esc, Csi, String>;

/// One item handed to the step handler. Borrowed runs and the `csi` reference are valid only
/// during the call that receives them; the handler may move the contents out of `*action` and
/// `*csi` (a taken `Csi` reads `final_byte` 0).
struct ParserOutput {
    enum class Kind : std::uint8_t { Action, Text, LineText, CsiRef, Sgr };
    Kind kind = Kind::Action;
    Action* action = nullptr;
    /// Text: printable bytes; LineText: the ASCII run after CR LF.
    std::string_view text;
    /// Text: every byte is printable ASCII.
    bool ascii = false;
    Csi* csi = nullptr;
    /// Sgr: the sequence (the plain SGRs never reach `csi`).
    const Sgr* sgr = nullptr;
    /// CsiRef: index in the slice just after the final byte when the sequence was parsed whole
    /// from the slice.
    std::optional<std::size_t> position;
};

/// What the parser drives. `slice` is the whole slice being parsed.
class Handler {
public:
    virtual ~Handler() = default;
    virtual void handle(ParserOutput& item, std::string_view slice) = 0;
};

enum class State : std::uint8_t { Ground, Escape, Csi, String, StringEscape };

/// Whether the fast paths (text runs, the CSI cache, string runs) are used. Both give the same
/// items apart from how text is cut; the byte-at-a-time form exists to check that.
enum class Paths : std::uint8_t { Fast, ByteAtATime };

/// End of the printable text (ASCII 0x20..0x7E and complete well-formed UTF-8) that starts at
/// `from`: the index of the first control, DEL, invalid byte or incomplete character.
std::size_t mixed_text_end(std::string_view bytes, std::size_t from);

/// Length of a complete well-formed UTF-8 character starting at `i`, 0 when there is none.
std::size_t utf8_char_len(std::string_view bytes, std::size_t i);

/// The escape-sequence parser; keeps its state between slices, so any sequence may be split.
/// Not thread-safe: used by the one thread that holds its terminal.
class Parser {
public:
    explicit Parser(Paths paths = Paths::Fast);

    /// Parses one slice, handing every item to `handler` in input order.
    void advance(std::string_view slice, Handler& handler);

    State state() const { return state_; }
    StringKind kind() const { return kind_; }
    bool is_ignoring() const { return ignore_; }

private:
    struct CachedCsi {
        Csi csi;
        std::array<char, max_key> key{};
        /// The key's first 8 bytes (zero-padded) and the mask of those that count.
        std::uint64_t head = 0;
        std::uint64_t head_mask = 0;
        std::uint8_t key_len = 0;
    };

    void begin(State state, StringKind kind = StringKind::Osc);
    void push_parameter();
    void append_run(std::string_view run);
    void append_byte(std::uint8_t b);

    void step(std::uint8_t b);
    void ground(std::uint8_t b);
    void escape(std::uint8_t b);
    void csi(std::uint8_t b);
    void string(std::uint8_t b);
    void string_escape(std::uint8_t b);
    void csi_digit(std::uint8_t b);

    std::size_t ground_fast(std::size_t i);
    std::size_t csi_fast(std::size_t i);
    /// A number being read when the plain SGR path hands over to the general one.
    struct PendingValue {
        std::uint32_t value = 0;
        bool present = false;
        /// A group is open (digits or a ";" were read).
        bool open = false;
    };
    bool sgr_fast(std::size_t i, std::size_t& at, PendingValue& pending);
    /// What the block read of a plain SGR found.
    enum class Block : std::uint8_t { Handled, NotPlain, Unsure };
    Block sgr_block(std::size_t i, std::size_t& at);
    /// The rest of `csi_fast` once the block read did not handle the sequence.
    [[gnu::noinline]] std::size_t csi_other(std::size_t i, Block block);
    void emit_sgr(std::size_t count, std::uint32_t present, std::size_t position);
    void emit_position(std::size_t count, std::uint32_t present, std::size_t position);

    void emit_action(Action&& a);
    void emit_print(char32_t c) { emit_action(Print{c}); }
    void emit_control(std::uint8_t b) { emit_action(Control{b}); }
    void emit_text(std::string_view text, bool ascii);
    void emit_line_text(std::string_view text);
    /// `position` is the index after the final byte, or `no_position`.
    void emit_csi(std::size_t position);
    static constexpr std::size_t no_position = ~std::size_t{0};
    void emit_string(bool st);

    Csi current_;
    Sgr sgr_;
    /// The cursor position the block read hands on (`CSI row;col H`).
    Csi position_;
    std::vector<CachedCsi> cache_;
    std::string string_;
    Action scratch_ = Print{0};
    std::string_view slice_;
    Handler* handler_ = nullptr;
    std::size_t cache_slot_ = 0;
    std::uint8_t utf8_len_ = 0;
    std::uint8_t utf8_expected_ = 0;
    std::uint8_t string_utf8_pending_ = 0;
    std::array<std::uint8_t, 4> utf8_bytes_{};
    State state_ = State::Ground;
    StringKind kind_ = StringKind::Osc;
    bool ignore_ = false;
    Paths paths_;
};

}  // namespace ombrix::parser
