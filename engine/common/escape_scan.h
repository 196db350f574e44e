// Finding the escape sequences a filter cares about in a chunk of terminal output without
// stopping at every ESC: output dense with colour changes carries one every few bytes.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace ombrix::common {

/// The position of the first ESC at or after `from` that one of `follows` (each one or two
/// bytes) follows, entirely inside `bytes`; `npos` when there is none.
template <std::size_t N>
[[nodiscard]] inline std::size_t find_escape(
    std::string_view bytes, std::size_t from,
    const std::array<std::string_view, N>& follows) noexcept {
    constexpr char ESC = 0x1b;
    std::size_t at = from;
#if defined(__SSE2__)
    // Sixteen positions at a time: an ESC there, and a pattern in the two bytes after it,
    // which the loads at +1 and +2 hold while a block and two bytes fit.
    const char* p = bytes.data();
    __m128i first[N], second[N];
    for (std::size_t i = 0; i < N; ++i) {
        first[i] = _mm_set1_epi8(follows[i][0]);
        second[i] = _mm_set1_epi8(follows[i].size() > 1 ? follows[i][1] : 0);
    }
    const __m128i esc = _mm_set1_epi8(ESC);
    const __m128i all = _mm_set1_epi8(-1);
    for (; at + 18 <= bytes.size(); at += 16) {
        const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
        const __m128i v1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 1));
        const __m128i v2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at + 2));
        __m128i hit = _mm_setzero_si128();
        for (std::size_t i = 0; i < N; ++i) {
            const __m128i two = follows[i].size() > 1 ? _mm_cmpeq_epi8(v2, second[i]) : all;
            hit = _mm_or_si128(hit, _mm_and_si128(_mm_cmpeq_epi8(v1, first[i]), two));
        }
        const int mask = _mm_movemask_epi8(_mm_and_si128(hit, _mm_cmpeq_epi8(v0, esc)));
        if (mask != 0) return at + static_cast<std::size_t>(__builtin_ctz(mask));
    }
#endif
    for (; at < bytes.size(); ++at) {
        if (bytes[at] != ESC) continue;
        for (const std::string_view f : follows) {
            if (bytes.substr(at + 1, f.size()) == f) return at;
        }
    }
    return std::string_view::npos;
}

}  // namespace ombrix::common
