#include "engine/vt/parser.h"

#include <emmintrin.h>
#include <tmmintrin.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace ombrix::parser {

namespace {

constexpr std::uint8_t ESC = 0x1B;
constexpr std::uint8_t CAN = 0x18;
constexpr std::uint8_t SUB = 0x1A;
constexpr std::uint8_t BEL = 0x07;

bool is_printable_ascii(std::uint8_t b) {
    return b >= 0x20 && b <= 0x7E;
}

bool is_c0_control(std::uint8_t b) {
    return b < 0x20 && b != ESC && b != CAN && b != SUB;
}

std::uint8_t at(std::string_view s, std::size_t i) {
    return static_cast<std::uint8_t>(s[i]);
}

// Bit i set when byte i of the 16 at p is printable ASCII. Bytes 0x80..0xFF are negative as
// signed bytes, so one signed range test covers both ends.
unsigned printable_mask16(const char* p) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i lo = _mm_cmpgt_epi8(v, _mm_set1_epi8(0x1F));
    __m128i hi = _mm_cmplt_epi8(v, _mm_set1_epi8(0x7F));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(lo, hi)));
}

// End of the printable ASCII run from i.
std::size_t ascii_end(std::string_view s, std::size_t i) {
    const std::size_t n = s.size();
    while (i + 16 <= n) {
        unsigned m = printable_mask16(s.data() + i);
        if (m != 0xFFFF) return i + static_cast<std::size_t>(__builtin_ctz(~m));
        i += 16;
    }
    while (i < n && is_printable_ascii(at(s, i))) ++i;
    return i;
}

// Length announced by a UTF-8 lead byte, 0 for a byte that cannot lead.
constexpr std::uint8_t utf8_expected_len(std::uint8_t b) {
    if (b >= 0xC2 && b <= 0xDF) return 2;
    if (b >= 0xE0 && b <= 0xEF) return 3;
    if (b >= 0xF0 && b <= 0xF4) return 4;
    return 0;
}

// The range the second byte of a character led by `lead` must fall in.
constexpr bool second_byte_ok(std::uint8_t lead, std::uint8_t b) {
    switch (lead) {
    case 0xE0: return b >= 0xA0 && b <= 0xBF;
    case 0xED: return b >= 0x80 && b <= 0x9F;
    case 0xF0: return b >= 0x90 && b <= 0xBF;
    case 0xF4: return b >= 0x80 && b <= 0x8F;
    default: return b >= 0x80 && b <= 0xBF;
    }
}

char32_t decode(const std::uint8_t* b, std::size_t len) {
    switch (len) {
    case 2: return (char32_t(b[0] & 0x1F) << 6) | (b[1] & 0x3F);
    case 3: return (char32_t(b[0] & 0x0F) << 12) | (char32_t(b[1] & 0x3F) << 6) | (b[2] & 0x3F);
    default:
        return (char32_t(b[0] & 0x07) << 18) | (char32_t(b[1] & 0x3F) << 12) |
               (char32_t(b[2] & 0x3F) << 6) | (b[3] & 0x3F);
    }
}

bool well_formed(const std::uint8_t* b, std::size_t len) {
    if (utf8_expected_len(b[0]) != len || !second_byte_ok(b[0], b[1])) return false;
    for (std::size_t k = 2; k < len; ++k)
        if (b[k] < 0x80 || b[k] > 0xBF) return false;
    return true;
}

// High bit of each byte of `x` (bytes xor '0') that was not a digit.
template <class Word>
Word non_digits(Word x) {
    constexpr Word ones = static_cast<Word>(~Word{0}) / 0xFF;
    return (((x & (ones * 0x7F)) + ones * 0x76) | x) & (ones * 0x80);
}

// The value of the first k (0..3) of the 4 digit bytes in `x` (bytes xor '0'): the k digits are
// moved to the top bytes, the bytes after them shifted out, and combined in two steps. Every byte
// left is 0..9, so the first step needs no mask.
std::uint32_t short_number(std::uint32_t x, unsigned k) {
    auto v = static_cast<std::uint32_t>(std::uint64_t{x} << (32 - 8 * k));
    v = (v * 2561) >> 8;
    return ((v & 0x00FF00FFu) * 6553601) >> 16;
}

// The number written by the leading digits of the 8 bytes at p: sets `digits` to how many there
// are (0..8) and returns their value, 65535 at most. One step for the whole number: the digit
// counts of real sequences vary, and a branch per digit mispredicts. Numbers of up to three
// digits, nearly all of them, take the 32-bit form.
[[gnu::always_inline]] inline std::uint32_t leading_number(const char* p, unsigned& digits) {
    std::uint32_t w4;
    std::memcpy(&w4, p, 4);
    const std::uint32_t x4 = w4 ^ 0x30303030u;
    if (const std::uint32_t other = non_digits(x4)) [[likely]] {
        const unsigned k = static_cast<unsigned>(__builtin_ctz(other)) / 8;
        digits = k;
        return short_number(x4, k);
    }
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t x = w ^ 0x3030303030303030ULL;
    const std::uint64_t other = non_digits(x);
    const unsigned k = other ? static_cast<unsigned>(__builtin_ctzll(other)) / 8 : 8;
    digits = k;
    std::uint64_t v = k == 8 ? x : x << (8 * (8 - k));
    v = ((v & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
    v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
    v = ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(v, 65535));
}

// One more digit of a number that saturates at 65535.
std::uint32_t add_digit(std::uint32_t value, std::uint8_t b) {
    return std::min<std::uint32_t>(value * 10u + (b - '0'), 65535);
}

// What a lead byte announces: the character's length (0 when it cannot lead), the range of its
// second byte, and which of the third and fourth bytes of a little-endian word must be
// continuation bytes.
struct Lead {
    std::uint8_t len = 0;
    std::uint8_t lo = 0;
    std::uint8_t span = 0;
    std::uint32_t tail_mask = 0;
    std::uint32_t tail_bits = 0;
};

constexpr std::array<Lead, 256> leads = [] {
    std::array<Lead, 256> t{};
    for (unsigned b = 0x80; b < 0x100; ++b) {
        const auto lead = static_cast<std::uint8_t>(b);
        const std::uint8_t len = utf8_expected_len(lead);
        if (len == 0) continue;
        std::uint8_t lo = 0x80;
        std::uint8_t hi = 0xBF;
        while (!second_byte_ok(lead, lo)) ++lo;
        while (!second_byte_ok(lead, hi)) --hi;
        Lead& l = t[b];
        l.len = len;
        l.lo = lo;
        l.span = static_cast<std::uint8_t>(hi - lo);
        for (unsigned k = 2; k < len; ++k) {
            l.tail_mask |= 0xC0u << (8 * k);
            l.tail_bits |= 0x80u << (8 * k);
        }
    }
    return t;
}();

// The same for the bytes that may start printable text: printable ASCII reads as a character of
// one byte that takes any byte after it.
constexpr std::array<Lead, 256> text_leads = [] {
    std::array<Lead, 256> t = leads;
    for (unsigned b = 0x20; b < 0x7F; ++b) t[b] = Lead{1, 0, 0xFF, 0, 0};
    return t;
}();

// Length of the complete well-formed character at `i`, 0 when there is none. With four bytes at
// hand its continuation bytes are checked at once, whatever its length.
inline std::size_t char_len(std::string_view s, std::size_t i) {
    const Lead l = leads[at(s, i)];
    const std::size_t left = s.size() - i;
    if (l.len == 0 || l.len > left) return 0;
    if (static_cast<std::uint8_t>(at(s, i + 1) - l.lo) > l.span) return 0;
    if (left >= 4) {
        std::uint32_t w;
        std::memcpy(&w, s.data() + i, 4);
        return (w & l.tail_mask) == l.tail_bits ? l.len : 0;
    }
    for (std::size_t k = 2; k < l.len; ++k)
        if ((at(s, i + k) & 0xC0) != 0x80) return 0;
    return l.len;
}

// Whole 16-byte blocks of printable text from `i` (a character boundary), checked as UTF-8 a block
// at a time with the byte-pair classes of each character's first two bytes and the positions
// that must hold continuation bytes. Returns the character boundary where the checked text
// ends: the bytes before it are printable and well-formed, and the scan goes on from there one
// character at a time.
[[gnu::target("ssse3")]] std::size_t valid_blocks(std::string_view s, std::size_t i) {
    // Classes of a byte pair by the first byte's high and low nibble and the second's high
    // nibble; a pair is wrong when a class is in all three.
    constexpr std::uint8_t too_short = 1 << 0;   // a lead not followed by a continuation
    constexpr std::uint8_t too_long = 1 << 1;    // ASCII followed by a continuation
    constexpr std::uint8_t overlong_3 = 1 << 2;  // E0 80..9F
    constexpr std::uint8_t too_large = 1 << 3;   // F4 90..BF, F5..FF
    constexpr std::uint8_t surrogate = 1 << 4;   // ED A0..BF
    constexpr std::uint8_t overlong_2 = 1 << 5;  // C0, C1
    constexpr std::uint8_t too_large_1000 = 1 << 6;
    constexpr std::uint8_t overlong_4 = 1 << 6;  // F0 80..8F
    constexpr std::uint8_t two_conts = 1 << 7;   // a continuation after a continuation
    constexpr std::uint8_t carry = too_short | too_long | two_conts;
    auto table = [](std::array<std::uint8_t, 16> t) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t.data()));
    };
    const __m128i first_high = table({
        too_long,
        too_long,
        too_long,
        too_long,
        too_long,
        too_long,
        too_long,
        too_long,
        two_conts,
        two_conts,
        two_conts,
        two_conts,
        too_short | overlong_2,
        too_short,
        too_short | overlong_3 | surrogate,
        too_short | too_large | too_large_1000 | overlong_4,
    });
    const __m128i first_low = table({
        carry | overlong_3 | overlong_2 | overlong_4,
        carry | overlong_2,
        carry,
        carry,
        carry | too_large,
        carry | too_large | too_large_1000,
        carry | too_large | too_large_1000,
        carry | too_large | too_large_1000,
        carry | too_large | too_large_1000,
        carry | too_large | too_large_1000,
        carry | too_large | too_large_1000,
        carry | too_large | too_large_1000,
        carry | too_large | too_large_1000,
        carry | too_large | too_large_1000 | surrogate,
        carry | too_large | too_large_1000,
        carry | too_large | too_large_1000,
    });
    constexpr std::uint8_t after_80 =
        too_long | overlong_2 | two_conts | overlong_3 | too_large_1000 | overlong_4;
    constexpr std::uint8_t after_90 = too_long | overlong_2 | two_conts | overlong_3 | too_large;
    constexpr std::uint8_t after_a0 = too_long | overlong_2 | two_conts | surrogate | too_large;
    const __m128i second_high = table({
        too_short,
        too_short,
        too_short,
        too_short,
        too_short,
        too_short,
        too_short,
        too_short,
        after_80,
        after_90,
        after_a0,
        after_a0,
        too_short,
        too_short,
        too_short,
        too_short,
    });
    const __m128i nibble = _mm_set1_epi8(0x0F);
    const std::size_t n = s.size();
    const std::size_t start = i;
    __m128i prev = _mm_setzero_si128();
    while (n - i >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
        // C0 controls and DEL end the text.
        const __m128i control =
            _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1F)), v),
                         _mm_cmpeq_epi8(v, _mm_set1_epi8(0x7F)));
        const __m128i prev1 = _mm_alignr_epi8(v, prev, 15);
        const __m128i classes = _mm_and_si128(
            _mm_and_si128(
                _mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
                _mm_shuffle_epi8(first_low, _mm_and_si128(prev1, nibble))),
            _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(v, 4), nibble)));
        // The third and fourth bytes of longer characters must be continuations, which the
        // pair classes mark as two_conts.
        const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(v, prev, 14), _mm_set1_epi8(0x60));
        const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(v, prev, 13), _mm_set1_epi8(0x70));
        const __m128i must_continue =
            _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
        const __m128i wrong = _mm_or_si128(_mm_xor_si128(must_continue, classes), control);
        if (_mm_movemask_epi8(_mm_cmpeq_epi8(wrong, _mm_setzero_si128())) != 0xFFFF) break;
        prev = v;
        i += 16;
    }
    // The last character before `i` may be cut off by the block's end, or be a lead byte that
    // only the next block shows wrong: it is left to the character-at-a-time scan.
    if (i > start) {
        std::size_t lead = i - 1;
        while (lead > start && lead + 3 >= i && (at(s, lead) & 0xC0) == 0x80) --lead;
        const std::size_t len = utf8_expected_len(at(s, lead));
        if (at(s, lead) >= 0x80 && (len == 0 || lead + len > i)) i = lead;
    }
    return i;
}

const bool has_ssse3 = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
}();
}  // namespace

std::size_t utf8_char_len(std::string_view s, std::size_t i) {
    return char_len(s, i);
}

std::size_t mixed_text_end(std::string_view bytes, std::size_t from) {
    // One pass. Characters are taken one at a time, none of the branches depending on their
    // length, which in mixed text changes from one to the next; every 16 characters a run of
    // printable ASCII is skipped a vector at a time.
    const std::size_t n = bytes.size();
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    std::size_t i = has_ssse3 ? valid_blocks(bytes, from) : from;
    for (;;) {
        i = ascii_end(bytes, i);
        if (n - i < 4) break;
        for (int k = 0; k < 16 && n - i >= 4; ++k) {
            const Lead l = text_leads[p[i]];
            if (l.len == 0 || static_cast<std::uint8_t>(p[i + 1] - l.lo) > l.span) return i;
            std::uint32_t w;
            std::memcpy(&w, p + i, 4);
            if ((w & l.tail_mask) != l.tail_bits) return i;
            i += l.len;
        }
    }
    while (i < n) {
        if (is_printable_ascii(p[i])) {
            ++i;
            continue;
        }
        const std::size_t len = char_len(bytes, i);
        if (len == 0) return i;
        i += len;
    }
    return i;
}

Parser::Parser(Paths paths) : paths_(paths) {
    current_.params.reserve(max_params);
    cache_.reserve(cache_entries);
}

void Parser::begin(State state, StringKind kind) {
    state_ = state;
    kind_ = kind;
    current_.intermediates.clear();
    current_.params.clear();
    current_.private_marker.reset();
    current_.final_byte = 0;
    string_.clear();
    ignore_ = false;
    string_utf8_pending_ = 0;
}

void Parser::push_parameter() {
    current_.params.push_back(ParamGroup::one_absent());
}

void Parser::append_run(std::string_view run) {
    if (ignore_) return;
    if (string_.size() + run.size() > max_string) {
        string_.clear();
        ignore_ = true;
        return;
    }
    string_.append(run);
}

void Parser::append_byte(std::uint8_t b) {
    if (ignore_) return;
    if (string_.size() >= max_string) {
        string_.clear();
        ignore_ = true;
        return;
    }
    string_.push_back(static_cast<char>(b));
}

void Parser::emit_action(Action&& a) {
    scratch_ = std::move(a);
    ParserOutput out;
    out.kind = ParserOutput::Kind::Action;
    out.action = &scratch_;
    handler_->handle(out, slice_);
}

void Parser::emit_text(std::string_view text, bool ascii) {
    ParserOutput out;
    out.kind = ParserOutput::Kind::Text;
    out.text = text;
    out.ascii = ascii;
    handler_->handle(out, slice_);
}

void Parser::emit_line_text(std::string_view text) {
    ParserOutput out;
    out.kind = ParserOutput::Kind::LineText;
    out.text = text;
    out.ascii = true;
    handler_->handle(out, slice_);
}

void Parser::emit_csi(std::size_t position) {
    ParserOutput out;
    out.kind = ParserOutput::Kind::CsiRef;
    out.csi = &current_;
    if (position != no_position) out.position = position;
    handler_->handle(out, slice_);
}

void Parser::emit_string(bool st) {
    // The string buffer is lent to the action so that a steady stream of strings keeps one
    // allocation; it comes back afterwards unless the handler took it.
    String s;
    s.bytes.swap(string_);
    s.st = st;
    s.kind = kind_;
    scratch_ = std::move(s);
    ParserOutput out;
    out.kind = ParserOutput::Kind::Action;
    out.action = &scratch_;
    handler_->handle(out, slice_);
    if (auto* back = std::get_if<String>(&scratch_)) {
        string_.swap(back->bytes);
        string_.clear();
    }
}

void Parser::advance(std::string_view slice, Handler& handler) {
    slice_ = slice;
    handler_ = &handler;
    const std::size_t n = slice.size();
    std::size_t i = 0;
    const bool fast = paths_ == Paths::Fast;
    while (i < n) {
        if (fast) {
            if (state_ == State::Ground && utf8_len_ == 0) {
                i = ground_fast(i);
                if (i >= n) break;
            } else if (state_ == State::String && string_utf8_pending_ == 0) {
                std::size_t end = ascii_end(slice, i);
                if (end > i) {
                    append_run(slice.substr(i, end - i));
                    i = end;
                    if (i >= n) break;
                }
            }
        }
        step(at(slice, i));
        ++i;
    }
    handler_ = nullptr;
    slice_ = {};
}

std::size_t Parser::ground_fast(std::size_t i) {
    const std::string_view s = slice_;
    const std::size_t n = s.size();
    for (;;) {
        bool crlf = false;
        if (i + 1 < n && s[i] == '\r' && s[i + 1] == '\n') {
            crlf = true;
            i += 2;
        }
        const std::size_t start = i;
        std::size_t end = ascii_end(s, i);
        bool ascii = true;
        if (end < n && at(s, end) >= 0x80 && char_len(s, end) != 0) {
            end = mixed_text_end(s, end);
            ascii = false;
        }
        std::string_view run = s.substr(start, end - start);
        if (crlf && !run.empty() && ascii) {
            emit_line_text(run);
        } else {
            if (crlf) {
                emit_control('\r');
                emit_control('\n');
            }
            if (!run.empty()) emit_text(run, ascii);
        }
        i = end;
        if (i >= n) return i;
        std::uint8_t b = at(s, i);
        if (b == ESC) {
            if (i + 1 < n && s[i + 1] == '[') {
                i = csi_fast(i + 2);
                if (state_ != State::Ground || i >= n) return i;
                continue;
            }
            return i;
        }
        if (b == '\r' && i + 1 < n && s[i + 1] == '\n') continue;
        if (is_c0_control(b)) {
            emit_control(b);
            ++i;
            continue;
        }
        return i;
    }
}

Csi Sgr::to_csi() const {
    Csi c;
    c.final_byte = 'm';
    c.params.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        ParamGroup g;
        g.push((*this)[k]);
        c.params.push_back(g);
    }
    return c;
}

// Reads the digits and semicolons from i (just after ESC [) into `sgr_`. When they end in "m",
// the plain SGR is handed on and `at` is set just past it; otherwise `at` is where the general
// parse takes over, `sgr_` holding the groups ended so far and `pending` the value being read.
bool Parser::sgr_fast(std::size_t i, std::size_t& at_out, PendingValue& pending) {
    const std::string_view s = slice_;
    const std::size_t n = s.size();
    std::uint32_t present = 0;
    std::size_t count = 0;
    std::size_t j = i;
    for (;;) {
        std::uint32_t value = 0;
        bool digits = false;
        bool more = true;
        if (j + 8 <= n) [[likely]] {
            unsigned k;
            value = leading_number(s.data() + j, k);
            j += k;
            digits = k > 0;
            more = k == 8;
        }
        if (more) [[unlikely]] {
            // Near the slice's end, and past the first 8 digits of a longer number.
            while (j < n && at(s, j) >= '0' && at(s, j) <= '9') {
                value = add_digit(value, at(s, j));
                digits = true;
                ++j;
            }
        }
        // A separator that would open one group more than a sequence keeps is the general
        // parse's to refuse.
        const std::uint8_t b = j < n ? at(s, j) : 0;
        if (b != 'm' && (b != ';' || count + 1 == max_params)) {
            sgr_.count = static_cast<std::uint8_t>(count);
            sgr_.present = present;
            pending = {value, digits, count > 0 || digits};
            at_out = j;
            return false;
        }
        // `CSI m` has no group at all; every other separator or final byte ends one.
        if (b == ';' || count > 0 || digits) {
            sgr_.values[count] = static_cast<std::uint16_t>(value);
            present |= static_cast<std::uint32_t>(digits) << count;
            ++count;
        }
        ++j;
        if (b == ';') continue;
        emit_sgr(count, present, j);
        at_out = j;
        return true;
    }
}

void Parser::emit_sgr(std::size_t count, std::uint32_t present, std::size_t position) {
    sgr_.count = static_cast<std::uint8_t>(count);
    sgr_.present = present;
    ParserOutput out;
    out.kind = ParserOutput::Kind::Sgr;
    out.sgr = &sgr_;
    out.position = position;
    handler_->handle(out, slice_);
}

// The common plain SGR, read whole from masks of its digits and semicolons: one that ends in
// "m" within the 48 bytes from i, with at most 32 groups and no number of more than three
// digits. Nothing is handed on unless it is `Handled`; `NotPlain` when the bytes show another
// kind of sequence, `Unsure` when they are too few or fit neither.
[[gnu::always_inline]] inline Parser::Block Parser::sgr_block(std::size_t i, std::size_t& at_out) {
    if (i + 36 > slice_.size()) return Block::Unsure;
    const char* p = slice_.data() + i;
    std::uint64_t digits = 0;
    std::uint64_t semicolons = 0;
    auto add_masks = [&](unsigned at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
        const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
        digits |= std::uint64_t{static_cast<std::uint32_t>(_mm_movemask_epi8(is_digit))} << at;
        semicolons |= std::uint64_t{static_cast<std::uint32_t>(
                          _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(';'))))}
                      << at;
        return (digits | semicolons) == (std::uint64_t{1} << (at + 16)) - 1;
    };
    // Most other sequences are told apart by their first 16 bytes; a direct foreground and
    // background together take up to 34.
    if (add_masks(0) && add_masks(16)) {
        if (i + 52 > slice_.size() || add_masks(32)) return Block::Unsure;
    }
    const std::uint64_t body = digits | semicolons;
    const unsigned end = static_cast<unsigned>(__builtin_ctzll(~body));
    if (p[end] != 'm') return Block::NotPlain;
    const std::uint64_t within = (std::uint64_t{1} << end) - 1;
    if (digits & digits >> 1 & digits >> 2 & digits >> 3 & within) return Block::Unsure;
    std::size_t count = 0;
    std::uint32_t present = 0;
    if (end > 0) {
        const std::uint64_t separators = (semicolons & within) | std::uint64_t{1} << end;
        std::uint64_t stops = separators;
        unsigned start = 0;
        // A lead of two digits and one, as the extended colours' `38;2;` and `48;5;`, is read in
        // one step.
        if ((digits & 0x1F) == 0x0B && (semicolons & 0x1F) == 0x14) {
            sgr_.values[0] = static_cast<std::uint16_t>((p[0] - '0') * 10 + (p[1] - '0'));
            sgr_.values[1] = static_cast<std::uint16_t>(p[3] - '0');
            count = 2;
            start = 5;
            stops &= stops - 1;
            stops &= stops - 1;
        }
        while (stops) {
            const unsigned stop = static_cast<unsigned>(__builtin_ctzll(stops));
            stops &= stops - 1;
            std::uint32_t x;
            std::memcpy(&x, p + start, 4);
            sgr_.values[count] =
                static_cast<std::uint16_t>(short_number(x ^ 0x30303030u, stop - start));
            ++count;
            start = stop + 1;
        }
        // More groups than a sequence keeps are the general parse's to refuse.
        if (count > max_params) return Block::Unsure;
        static_assert(max_params == 32);
        present = count == 32 ? ~std::uint32_t{0} : (std::uint32_t{1} << count) - 1;
        // An empty group ends where the sequence or the group before it does.
        if (const std::uint64_t empty = separators & (separators << 1 | 1)) [[unlikely]] {
            stops = separators;
            for (std::size_t g = 0; g < count; ++g) {
                const unsigned stop = static_cast<unsigned>(__builtin_ctzll(stops));
                stops &= stops - 1;
                if (empty >> stop & 1) present &= ~(std::uint32_t{1} << g);
            }
        }
    }
    emit_sgr(count, present, i + end + 1);
    at_out = i + end + 1;
    return Block::Handled;
}

// The plain SGR, most control sequences of styled output, is read before anything that needs the
// general parse's registers.
std::size_t Parser::csi_fast(std::size_t i) {
    std::size_t j = i;
    const Block block = sgr_block(i, j);
    if (block == Block::Handled) return j;
    return csi_other(i, block);
}

std::size_t Parser::csi_other(std::size_t i, Block block) {
    const std::string_view s = slice_;
    const std::size_t n = s.size();
    std::size_t j = i;
    const std::string_view rest = s.substr(i);
    // Keys are compared as one machine word first; most are no longer than that.
    std::uint64_t word = 0;
    if (rest.size() >= 8)
        std::memcpy(&word, rest.data(), 8);
    else
        std::memcpy(&word, rest.data(), rest.size());
    for (auto& entry : cache_) {
        if (entry.csi.final_byte == 0 || rest.size() < entry.key_len) continue;
        if ((word & entry.head_mask) != entry.head) continue;
        if (entry.key_len > 8 &&
            std::memcmp(rest.data() + 8, entry.key.data() + 8, entry.key_len - 8u) != 0)
            continue;
        ParserOutput out;
        out.kind = ParserOutput::Kind::CsiRef;
        out.csi = &entry.csi;
        out.position = i + entry.key_len;
        handler_->handle(out, slice_);
        return i + entry.key_len;
    }
    // Plain SGRs take their own paths and so never enter the cache, which keeps its slots for
    // the sequences that repeat. Any other sequence goes on from where this path stopped.
    PendingValue pending;
    if (block == Block::NotPlain)
        sgr_.count = 0;
    else if (sgr_fast(i, j, pending))
        return j;
    begin(State::Csi);
    for (std::size_t k = 0; k < sgr_.count; ++k) {
        push_parameter();
        if (auto v = sgr_[k]) current_.params.back().set_last(*v);
    }
    if (pending.open) push_parameter();
    if (j == i && j < n && at(s, j) >= 0x3C && at(s, j) <= 0x3F) {
        current_.private_marker = at(s, j);
        ++j;
    }
    // The value being read stays in a register and is stored at its ";" or final byte, or when
    // the byte machine takes over.
    std::uint32_t value = pending.value;
    bool present = pending.present;
    auto store = [&] {
        if (present) current_.params.back().set_last(static_cast<std::uint16_t>(value));
        present = false;
        value = 0;
    };
    while (j < n) {
        std::uint8_t b = at(s, j);
        if (b >= '0' && b <= '9') {
            if (current_.params.empty()) push_parameter();
            if (!present && j + 8 <= n) {
                unsigned k;
                const std::uint32_t v = leading_number(s.data() + j, k);
                if (k < 8) {
                    value = v;
                    present = true;
                    j += k;
                    continue;
                }
            }
            // `value` is 0 while no digit was read.
            value = add_digit(value, b);
            present = true;
            ++j;
            continue;
        }
        if (b == ';' && current_.params.size() < max_params) {
            if (current_.params.empty()) push_parameter();
            store();
            push_parameter();
            ++j;
            continue;
        }
        store();
        if (b >= 0x40 && b <= 0x7E) {
            current_.final_byte = b;
            emit_csi(j + 1);
            const std::size_t key_len = j + 1 - i;
            if (current_.final_byte != 0 && key_len <= max_key) {
                CachedCsi* slot;
                if (cache_.size() < cache_entries) {
                    slot = &cache_.emplace_back();
                } else {
                    slot = &cache_[cache_slot_];
                    cache_slot_ = (cache_slot_ + 1) % cache_entries;
                }
                // The sequence is done with: its storage moves into the cache and the entry's
                // old storage serves the next sequence, so nothing is copied.
                std::swap(slot->csi, current_);
                std::memcpy(slot->key.data(), s.data() + i, key_len);
                slot->key_len = static_cast<std::uint8_t>(key_len);
                const std::size_t head_len = std::min<std::size_t>(8, key_len);
                slot->head = 0;
                std::memcpy(&slot->head, s.data() + i, head_len);
                slot->head_mask =
                    head_len == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * head_len)) - 1;
            }
            begin(State::Ground);
            return j + 1;
        }
        return j;
    }
    store();
    return j;
}

void Parser::step(std::uint8_t b) {
    if (b == CAN || b == SUB) {
        if (state_ == State::Ground && utf8_len_ > 0) {
            utf8_len_ = 0;
            emit_print(U'\uFFFD');
        }
        begin(State::Ground);
        return;
    }
    switch (state_) {
    case State::Ground: ground(b); return;
    case State::Escape: escape(b); return;
    case State::Csi: csi(b); return;
    case State::String: string(b); return;
    case State::StringEscape: string_escape(b); return;
    }
}

void Parser::ground(std::uint8_t b) {
    if (utf8_len_ > 0) {
        if (b >= 0x80 && b <= 0xBF) {
            utf8_bytes_[utf8_len_++] = b;
            if (utf8_len_ == utf8_expected_) {
                const std::size_t len = utf8_len_;
                utf8_len_ = 0;
                emit_print(well_formed(utf8_bytes_.data(), len) ? decode(utf8_bytes_.data(), len)
                                                                : U'\uFFFD');
            }
            return;
        }
        utf8_len_ = 0;
        emit_print(U'\uFFFD');
    }
    if (b < 0x20) {
        if (b == ESC) {
            begin(State::Escape);
            return;
        }
        emit_control(b);
        return;
    }
    if (b < 0x7F) {
        emit_print(b);
        return;
    }
    if (b == 0x7F) return;
    if (b < 0xA0) {
        switch (b) {
        case 0x84:
        case 0x85:
        case 0x88:
        case 0x8D:
        case 0x8E:
        case 0x8F:
        case 0x9A: emit_action(Esc{{}, static_cast<std::uint8_t>(b - 0x40)}); return;
        case 0x90: begin(State::String, StringKind::Dcs); return;
        case 0x98: begin(State::String, StringKind::Sos); return;
        case 0x9D: begin(State::String, StringKind::Osc); return;
        case 0x9E: begin(State::String, StringKind::Pm); return;
        case 0x9F: begin(State::String, StringKind::Apc); return;
        case 0x9B: begin(State::Csi); return;
        default: return;
        }
    }
    std::uint8_t expected = utf8_expected_len(b);
    if (expected == 0) {
        emit_print(U'\uFFFD');
        return;
    }
    utf8_bytes_[0] = b;
    utf8_len_ = 1;
    utf8_expected_ = expected;
}

void Parser::escape(std::uint8_t b) {
    if (b < 0x20) {
        if (b == ESC)
            begin(State::Escape);
        else
            emit_control(b);
        return;
    }
    if (b < 0x30) {
        if (current_.intermediates.size() >= max_intermediates)
            ignore_ = true;
        else
            current_.intermediates.push(b);
        return;
    }
    if (b == 0x7F) return;
    if (b >= 0x80) {
        ignore_ = true;
        return;
    }
    if (current_.intermediates.empty()) {
        switch (b) {
        case 'P': begin(State::String, StringKind::Dcs); return;
        case 'X': begin(State::String, StringKind::Sos); return;
        case '[': begin(State::Csi); return;
        case ']': begin(State::String, StringKind::Osc); return;
        case '^': begin(State::String, StringKind::Pm); return;
        case '_': begin(State::String, StringKind::Apc); return;
        default: break;
        }
    }
    if (!ignore_) emit_action(Esc{current_.intermediates, b});
    begin(State::Ground);
}

void Parser::csi_digit(std::uint8_t b) {
    if (current_.params.empty()) push_parameter();
    if (ignore_) return;
    ParamGroup& g = current_.params.back();
    g.set_last(static_cast<std::uint16_t>(add_digit(g.last().value_or(0), b)));
}

void Parser::csi(std::uint8_t b) {
    if (b < 0x20) {
        if (b == ESC)
            begin(State::Escape);
        else
            emit_control(b);
        return;
    }
    if (b < 0x30) {
        if (current_.intermediates.size() >= max_intermediates)
            ignore_ = true;
        else
            current_.intermediates.push(b);
        return;
    }
    if (b <= '9') {
        if (!current_.intermediates.empty()) {
            ignore_ = true;
            return;
        }
        csi_digit(b);
        return;
    }
    if (b == ':') {
        if (!current_.intermediates.empty()) {
            ignore_ = true;
            return;
        }
        if (current_.params.empty()) push_parameter();
        if (current_.params.back().size() >= max_subparams)
            ignore_ = true;
        else
            current_.params.back().push(std::nullopt);
        return;
    }
    if (b == ';') {
        if (!current_.intermediates.empty()) {
            ignore_ = true;
            return;
        }
        if (current_.params.empty()) push_parameter();
        if (current_.params.size() >= max_params)
            ignore_ = true;
        else
            push_parameter();
        return;
    }
    if (b <= '?') {
        if (!current_.params.empty() || !current_.intermediates.empty() || current_.private_marker)
            ignore_ = true;
        else
            current_.private_marker = b;
        return;
    }
    if (b <= 0x7E) {
        if (!ignore_) {
            current_.final_byte = b;
            emit_csi(no_position);
        }
        begin(State::Ground);
        return;
    }
    if (b >= 0x80) ignore_ = true;
}

void Parser::string(std::uint8_t b) {
    if (string_utf8_pending_ > 0 && b >= 0x80 && b <= 0xBF) {
        --string_utf8_pending_;
        append_byte(b);
        return;
    }
    std::uint8_t len = utf8_expected_len(b);
    string_utf8_pending_ = len == 0 ? 0 : len - 1;
    if (b == BEL && kind_ == StringKind::Osc) {
        if (!ignore_) emit_string(false);
        begin(State::Ground);
        return;
    }
    if (b == ESC) {
        state_ = State::StringEscape;
        return;
    }
    if (b < 0x20 || b == 0x7F) {
        if (kind_ != StringKind::Osc) append_byte(b);
        return;
    }
    if (b == 0x9C) {
        if (!ignore_) emit_string(true);
        begin(State::Ground);
        return;
    }
    append_byte(b);
}

void Parser::string_escape(std::uint8_t b) {
    if (b == '\\' || b == 0x9C) {
        if (!ignore_) emit_string(true);
        begin(State::Ground);
        return;
    }
    if (b == ESC) {
        begin(State::Escape);
        return;
    }
    if (b < 0x20 || b == 0x7F) return;
    begin(State::Escape);
    escape(b);
}

}  // namespace ombrix::parser
