#pragma once
// Byte-level helpers shared by the parsers: a fast search for a byte string,
// the small ASCII tests and a split, written once here rather than in each parser.

#include <cstddef>
#include <string_view>
#include <vector>

namespace scrivlet::bytes {

// First occurrence of needle in haystack at or after from; npos when none.
// Linear in the bytes searched whatever they hold.
size_t find(std::string_view haystack, size_t from, std::string_view needle);

// The block scans find may use; it takes the widest the CPU has.
enum class Lanes { none = 0, sse2 = 16, avx2 = 32 };
// find with its block scan held to lanes no wider than widest (and to what
// the CPU has), so that each scan can be checked on the same cases.
size_t find(std::string_view haystack, size_t from, std::string_view needle, Lanes widest);

// 0 to 15 for a hex digit of either case, else -1.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
constexpr bool isHex(char c) { return hexValue(c) >= 0; }
constexpr bool isASCII(char c) { return static_cast<unsigned char>(c) < 0x80; }
// No byte at or above 0x80.
bool isASCII(std::string_view text);
// Whether text begins with lowerPrefix, ASCII letters of text compared in any case.
bool startsWithASCIICaseless(std::string_view text, std::string_view lowerPrefix);
// The pieces of text between separators, empty ones dropped.
std::vector<std::string_view> splitDroppingEmpty(std::string_view text, char separator);

}  // namespace scrivlet::bytes
