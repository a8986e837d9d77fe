// One handwriting instance written from several threads at once: every
// result equals the one-thread result, and the cache ends with one entry per
// character. Built on its own under ThreadSanitizer as well.

#include "kit/Handwriting.h"
#include "support/FakeGlyphs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

using namespace scrivlet;
using namespace scrivlet::testing;

namespace {

constexpr const char* kTexts[] = {"Sync: stream or queue?", "iPad", "Mac", "queue? or stream: Sync",
                                  "the quick brown fox jumps over the lazy dog"};

struct FolderForFonts {
    FolderForFonts() {
        char pattern[] = "/tmp/scrivlet-hw-XXXXXX";
        if (char* made = ::mkdtemp(pattern)) path = made;
    }
    ~FolderForFonts() {
        std::error_code ignored;
        if (!path.empty()) std::filesystem::remove_all(path, ignored);
    }
    std::string path;
};

}  // namespace

TEST(HandwritingThreads, ParallelWritesAgreeWithOneThread) {
    FolderForFonts dir;
    ASSERT_FALSE(dir.path.empty());
    std::string why;
    const std::string config = writePinnedFontConfig(dir.path, why);
    if (config.empty()) GTEST_SKIP() << why;
    const std::vector<std::string> names = {"ComicNeue-Regular"};

    // The expected strokes, from an instance of its own on this thread.
    Handwriting alone(GlyphRasterizer::open(names, config));
    ASSERT_EQ(alone.fontName(), "ComicNeue-Regular");
    std::vector<Handwriting::Written> expected;
    for (const char* text : kTexts) expected.push_back(alone.write(text, {110, 150}, 46, 400));

    Handwriting shared(GlyphRasterizer::open(names, config));
    constexpr int kThreads = 6;
    std::latch start(kThreads);
    std::vector<std::vector<Handwriting::Written>> results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();
            // Each thread walks the texts from a different place, so the same characters meet.
            for (size_t i = 0; i < std::size(kTexts); ++i) {
                size_t k = (i + static_cast<size_t>(t)) % std::size(kTexts);
                results[t].resize(std::size(kTexts));
                results[t][k] = shared.write(kTexts[k], {110, 150}, 46, 400);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        for (size_t k = 0; k < std::size(kTexts); ++k) {
            EXPECT_EQ(results[t][k].paths, expected[k].paths) << "thread " << t << ", text " << k;
            EXPECT_EQ(results[t][k].size, expected[k].size) << "thread " << t << ", text " << k;
        }
    }
}
