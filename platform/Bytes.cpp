#include "platform/Bytes.h"

#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace scrivlet::bytes {

namespace {

// The first/last-byte filter is fast on real bodies, but a body made to match
// the needle's ends everywhere would have every candidate compared in full.
// The comparing it may do is bounded by the bytes it has passed; beyond that
// the rest of the search goes to a scan that is linear whatever the bytes.
constexpr size_t kCompareSlack = 4096;

enum class Scan { more, found, linear };

struct Candidates {
    std::string_view needle;
    size_t start;
    size_t compared = 0;

    // Whether the needle stands at position p; Scan::linear once over budget.
    Scan check(const char* h, size_t p, size_t middle) {
        if (std::memcmp(h + p + 1, needle.data() + 1, middle) == 0) return Scan::found;
        compared += middle;
        return compared > p - start + kCompareSlack ? Scan::linear : Scan::more;
    }
};

// Knuth-Morris-Pratt from i, with Knuth's refinement of the fallbacks (a
// fallback that would compare the same byte again is skipped) and memchr
// while nothing is matched: linear whatever the bytes.
size_t findLinear(std::string_view haystack, size_t i, std::string_view needle) {
    const auto m = static_cast<ptrdiff_t>(needle.size());
    // fallback[k]: where to go on in the needle when its byte k does not match; -1: past this byte.
    std::vector<ptrdiff_t> fallback(needle.size() + 1);
    fallback[0] = -1;
    for (ptrdiff_t k = 0, b = -1; k < m;) {
        while (b >= 0 && needle[k] != needle[b]) b = fallback[b];
        ++k;
        ++b;
        fallback[k] = k < m && needle[k] == needle[b] ? fallback[b] : b;
    }
    const char* h = haystack.data();
    const size_t n = haystack.size();
    ptrdiff_t matched = 0;
    while (i < n) {
        if (matched == 0) {
            const void* hit = std::memchr(h + i, needle.front(), n - i);
            if (hit == nullptr) return std::string_view::npos;
            i = static_cast<size_t>(static_cast<const char*>(hit) - h);
        }
        while (matched >= 0 && h[i] != needle[matched]) matched = fallback[matched];
        ++matched;
        ++i;
        if (matched == m) return i - needle.size();
    }
    return std::string_view::npos;
}

#if defined(__x86_64__) || defined(__SSE2__)
// Candidate positions are those whose first and last bytes match the needle's;
// the rest of the needle is compared only there. Leaves i at the match, or at
// the first position not examined. LaneOps::matching gives a bit for each of
// LaneOps::width positions at once. Always inlined, so that the lane
// operations are built into the caller with the instructions it may use.
template <class LaneOps>
__attribute__((always_inline)) inline Scan findBlocks(const char* h, size_t n, size_t& i, Candidates& candidates,
                                                      const LaneOps& lanes) {
    const size_t m = candidates.needle.size();
    while (i + m - 1 + LaneOps::width <= n) {
        uint32_t mask = lanes.matching(h + i, h + i + m - 1);
        while (mask != 0) {
            unsigned bit = static_cast<unsigned>(__builtin_ctz(mask));
            Scan scan = candidates.check(h, i + bit, m - 2);
            if (scan != Scan::more) {
                i += scan == Scan::found ? bit : bit + 1;
                return scan;
            }
            mask &= mask - 1;
        }
        i += LaneOps::width;
    }
    return Scan::more;
}
#endif

#if defined(__x86_64__)
struct AVX2Lanes {
    static constexpr size_t width = 32;
    __m256i first;
    __m256i last;

    __attribute__((target("avx2"))) explicit AVX2Lanes(std::string_view needle)
        : first(_mm256_set1_epi8(needle.front())), last(_mm256_set1_epi8(needle.back())) {}
    // Bit k: the needle's first byte at firsts[k] and its last at lasts[k].
    __attribute__((target("avx2"))) uint32_t matching(const char* firsts, const char* lasts) const {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(firsts));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(lasts));
        return static_cast<uint32_t>(
            _mm256_movemask_epi8(_mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last))));
    }
};

__attribute__((target("avx2"))) Scan findBlocksAVX2(const char* h, size_t n, size_t& i, Candidates& candidates) {
    return findBlocks(h, n, i, candidates, AVX2Lanes(candidates.needle));
}

bool hasAVX2() {
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}
#endif

#if defined(__SSE2__)
struct SSE2Lanes {
    static constexpr size_t width = 16;
    __m128i first;
    __m128i last;

    explicit SSE2Lanes(std::string_view needle)
        : first(_mm_set1_epi8(needle.front())), last(_mm_set1_epi8(needle.back())) {}
    uint32_t matching(const char* firsts, const char* lasts) const {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(firsts));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lasts));
        return static_cast<uint32_t>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    }
};

Scan findBlocksSSE2(const char* h, size_t n, size_t& i, Candidates& candidates) {
    return findBlocks(h, n, i, candidates, SSE2Lanes(candidates.needle));
}
#endif

}  // namespace

// Bodies reach several megabytes and part data is binary, so the scan checks
// the needle's first and last bytes at many positions at a time.
size_t find(std::string_view haystack, size_t from, std::string_view needle) {
    return find(haystack, from, needle, Lanes::avx2);
}

size_t find(std::string_view haystack, size_t from, std::string_view needle, Lanes widest) {
    const size_t n = haystack.size();
    const size_t m = needle.size();
    if (m == 0) return from <= n ? from : std::string_view::npos;
    if (from > n || n - from < m) return std::string_view::npos;
    const char* h = haystack.data();
    size_t i = from;
    Candidates candidates{needle, from};
    if (m >= 2) {
        Scan scan = Scan::more;
#if defined(__x86_64__)
        if (widest >= Lanes::avx2 && hasAVX2()) scan = findBlocksAVX2(h, n, i, candidates);
#endif
#if defined(__SSE2__)
        if (scan == Scan::more && widest >= Lanes::sse2) scan = findBlocksSSE2(h, n, i, candidates);
#endif
        if (scan == Scan::found) return i;
        if (scan == Scan::linear) return findLinear(haystack, i, needle);
    }
    const char firstByte = needle.front();
    while (i + m <= n) {
        const void* hit = std::memchr(h + i, firstByte, n - m + 1 - i);
        if (hit == nullptr) return std::string_view::npos;
        i = static_cast<size_t>(static_cast<const char*>(hit) - h);
        Scan scan = candidates.check(h, i, m - 1);
        if (scan == Scan::found) return i;
        if (scan == Scan::linear) return findLinear(haystack, i + 1, needle);
        ++i;
    }
    return std::string_view::npos;
}

bool isASCII(std::string_view text) {
    for (char c : text) {
        if (!isASCII(c)) return false;
    }
    return true;
}

bool startsWithASCIICaseless(std::string_view text, std::string_view lowerPrefix) {
    if (text.size() < lowerPrefix.size()) return false;
    for (size_t i = 0; i < lowerPrefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lowerPrefix[i]) return false;
    }
    return true;
}

std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    size_t start = 0;
    while (start <= text.size()) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) at = text.size();
        if (at > start) pieces.push_back(text.substr(start, at - start));
        start = at + 1;
    }
    return pieces;
}

}  // namespace scrivlet::bytes
