// The byte search, through each block scan it can use (32- and 16-byte
// lanes, and none): needles at and across lane edges, at the very end,
// absent, one byte long; and against std::string_view::find on random and
// on made bodies that push it over to its linear scan.

#include "platform/Bytes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

using namespace scrivlet;

namespace {

constexpr size_t npos = std::string_view::npos;

struct LaneSetting {
    const char* name;
    bytes::Lanes lanes;
};
constexpr LaneSetting kLaneSettings[] = {
    {"32-byte lanes", bytes::Lanes::avx2}, {"16-byte lanes", bytes::Lanes::sse2}, {"no lanes", bytes::Lanes::none}};

bool cpuHasAVX2() {
#if defined(__x86_64__)
    return __builtin_cpu_supports("avx2");
#else
    return false;
#endif
}

struct Case {
    std::string what;
    std::string haystack;
    size_t from;
    std::string needle;
    size_t expected;
};

// size filler bytes with each piece written at its position.
std::string body(size_t size, std::initializer_list<std::pair<size_t, std::string_view>> pieces = {}) {
    std::string text(size, '.');
    for (auto [at, piece] : pieces) text.replace(at, piece.size(), piece);
    return text;
}

// The blocks start at `from`, so a lane edge lies every width bytes after it.
std::vector<Case> laneEdgeCases() {
    const std::string needle = "\r\n--B";
    const size_t m = needle.size();
    // First and last bytes like the needle's, the middle not.
    const std::string lookalike = "\r\n-xB";
    std::vector<Case> cases;
    for (size_t w : {size_t{16}, size_t{32}}) {
        const std::string lane = " (" + std::to_string(w) + ")";
        const size_t n = 4 * w;
        cases.push_back({"at the start" + lane, body(n, {{0, needle}}), 0, needle, 0});
        cases.push_back({"last position of the first block" + lane, body(n, {{w - 1, needle}}), 0, needle, w - 1});
        cases.push_back({"first position of the second block" + lane, body(n, {{w, needle}}), 0, needle, w});
        cases.push_back({"across a lane edge" + lane, body(n, {{w - 2, needle}}), 0, needle, w - 2});
        cases.push_back({"across the edge of blocks begun at from" + lane, body(n, {{3 + w - 1, needle}}), 3, needle,
                         3 + w - 1});
        cases.push_back({"a later edge" + lane, body(n, {{3 * w - 1, needle}}), 0, needle, 3 * w - 1});
        cases.push_back({"at the very end of exactly one block" + lane, body(w + m - 1, {{w - 1, needle}}), 0, needle,
                         w - 1});
        cases.push_back({"at the very end, one past a block" + lane, body(w + m, {{w, needle}}), 0, needle, w});
        cases.push_back({"at the very end of a long body" + lane, body(n + 7, {{n + 7 - m, needle}}), 0, needle,
                         n + 7 - m});
        cases.push_back({"lookalikes at the edges, then the needle" + lane,
                         body(n, {{w - 1, lookalike}, {2 * w, lookalike}, {3 * w - 2, needle}}), 0, needle, 3 * w - 2});
        cases.push_back({"absent: lookalikes at the edges and the end" + lane,
                         body(n, {{w - 1, lookalike}, {2 * w, lookalike}, {n - m, lookalike}}), 0, needle, npos});
        cases.push_back({"absent: cut short by the end" + lane, body(n, {{n - m + 1, needle.substr(0, m - 1)}}), 0,
                         needle, npos});
        cases.push_back({"the second one, from just past the first" + lane,
                         body(n, {{w + 2, needle}, {2 * w - 1, needle}}), w + 3, needle, 2 * w - 1});
        cases.push_back({"from where only the needle fits" + lane, body(n, {{n - m, needle}}), n - m, needle, n - m});
        cases.push_back({"from one past where the needle fits" + lane, body(n, {{n - m, needle}}), n - m + 1, needle,
                         npos});
        cases.push_back({"two-byte needle across a lane edge" + lane, body(n, {{w - 1, "\r\n"}}), 0, "\r\n", w - 1});
        const std::string longNeedle = "\r\n--" + std::string(w + 4, 'q') + "B";
        cases.push_back({"needle longer than a lane" + lane, body(3 * n, {{w - 3, longNeedle}}), 0, longNeedle, w - 3});
        cases.push_back({"one byte at the last position of a block" + lane, body(n, {{w - 1, "B"}}), 0, "B", w - 1});
        cases.push_back({"one byte at the first position of a block" + lane, body(n, {{w, "B"}}), 0, "B", w});
        cases.push_back({"one byte at the very end" + lane, body(n, {{n - 1, "B"}}), 0, "B", n - 1});
        cases.push_back({"one byte, absent" + lane, body(n), 0, "B", npos});
    }
    cases.push_back({"needle longer than the body", "\r\n--", 0, needle, npos});
    cases.push_back({"needle is the whole body", needle, 0, needle, 0});
    cases.push_back({"empty needle at the end", "abc", 3, "", 3});
    cases.push_back({"empty needle past the end", "abc", 4, "", npos});
    cases.push_back({"from past the end", body(40, {{0, needle}}), 41, needle, npos});
    return cases;
}

}  // namespace

TEST(FindBytes, LaneEdgesEndsAndAbsentNeedlesWithEachLaneWidth) {
    if (!cpuHasAVX2()) std::printf("This CPU has no AVX2: the 32-byte lane rows run 16-byte lanes.\n");
    for (const Case& c : laneEdgeCases()) {
        ASSERT_EQ(std::string_view(c.haystack).find(c.needle, c.from), c.expected) << "case itself: " << c.what;
        for (const LaneSetting& setting : kLaneSettings)
            EXPECT_EQ(bytes::find(c.haystack, c.from, c.needle, setting.lanes), c.expected)
                << c.what << ", " << setting.name;
    }
}

TEST(FindBytes, MatchesStringFindAtEveryAlignment) {
    for (const LaneSetting& setting : kLaneSettings) {
        std::mt19937 random(7);
        // A small alphabet makes partial matches of the needle common.
        auto text = [&](size_t size) {
            std::string out(size, 'a');
            for (char& c : out) c = "ab\r\n-"[random() % 5];
            return out;
        };
        for (int round = 0; round < 3000; ++round) {
            std::string haystack = text(random() % 80);
            std::string needle = text(1 + random() % 6);
            size_t from = haystack.empty() ? 0 : random() % (haystack.size() + 2);
            size_t expected = from > haystack.size() ? npos : haystack.find(needle, from);
            ASSERT_EQ(bytes::find(haystack, from, needle, setting.lanes), expected) << setting.name << ", " << round;
        }
    }
    EXPECT_EQ(bytes::find("abc", 1, ""), 1u);
    EXPECT_EQ(bytes::find(std::string(1000, 'x') + "\r\n--B", 0, "\r\n--B"), 1000u);
}

TEST(FindBytes, MatchesStringFindWhereNearlyEveryPositionLooksLikeTheNeedle) {
    // Long haystacks whose bytes begin and end like the needle at most
    // positions, so that the search goes over to its linear scan part-way.
    for (const LaneSetting& setting : kLaneSettings) {
        std::mt19937 random(11);
        struct Shape {
            const char* what;
            std::string alphabet;
        };
        for (const Shape& shape : {Shape{"dashes with a few x", "-----------x"}, Shape{"two letters", "ab"},
                                   Shape{"boundary-like", "-\r\n-B"}}) {
            auto text = [&](size_t size) {
                std::string out(size, 'a');
                for (char& c : out) c = shape.alphabet[random() % shape.alphabet.size()];
                return out;
            };
            for (int round = 0; round < 60; ++round) {
                std::string needle = text(3 + random() % 80);
                std::string haystack = text(20000 + random() % 40000);
                // Runs of the needle's first byte one short of its length, as a made body would have.
                if (round % 2 == 0) {
                    for (size_t at = 0; at + needle.size() < haystack.size(); at += needle.size() + random() % 4)
                        std::fill_n(haystack.begin() + static_cast<ptrdiff_t>(at), needle.size() - 1, needle.front());
                }
                if (round % 3 == 0) {
                    size_t at = random() % (haystack.size() - needle.size());
                    haystack.replace(at, needle.size(), needle);
                }
                size_t from = random() % 3000;
                ASSERT_EQ(bytes::find(haystack, from, needle, setting.lanes),
                          std::string_view(haystack).find(needle, from))
                    << setting.name << ", " << shape.what << ", round " << round;
            }
        }
    }
}
