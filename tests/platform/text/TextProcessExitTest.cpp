// A program that returns from main while its threads draw text: fonts are
// looked up by name, and each line falls back to the faces that have the
// characters the font lacks (Chinese, Thai, colour emoji). Exit destroys
// what static storage holds while the threads go on; the text's registry,
// caches of faces and strikes and fontconfig's set-up must outlive them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/text/Text.h"
#include "support/ProcessExit.h"
#include "support/TestSupport.h"

namespace text_process_exit_test_cpp {

namespace {

constexpr const char* kVariable = "TEXT_EXIT_TEST";
std::atomic<long> gDraws{0};
[[maybe_unused]] const bool gHold = knot_test::holdExitForProgress(kVariable, gDraws, 20);

// Draws lines that need fallback faces, at sizes that keep opening new ones.
void drawForEver(int thread) {
    for (long turn = 0;; ++turn) {
        platform::AutoreleasePool pool;
        const double size = 12 + (turn + thread) % 9;
        platform::Font* font = platform::Font::fontWithName("DejaVu Sans", size);
        if (!font) std::abort();
        std::vector<std::uint8_t> pixels(160 * 40 * 4);
        platform::Bitmap bitmap{pixels.data(), 160, 40, 160 * 4, platform::Bitmap::RGBA8Premultiplied};
        platform::drawInRect(bitmap, "Knot \u6F22\u5B57 \u0E44\u0E17\u0E22 \U0001F600", {{0, 0}, {160, 40}}, font,
                             platform::LineBreakMode::WordWrap, platform::TextAlignment::Left, {});
        if (platform::sizeWithFont("\u6F22\U0001F44D", font, {1e9, 1e9}, platform::LineBreakMode::WordWrap).width <= 0)
            std::abort();
        (void)platform::Font::fontWithName("Knot Exit Test No Such Font", size);
        ++gDraws;
    }
}

}  // namespace

// Run only by the case below, in a process of its own.
TEST(TextProcessExit, DISABLED_ReturnsFromMainWhileThreadsDraw) {
    for (int thread = 0; thread < 2; ++thread) std::thread(drawForEver, thread).detach();
    ASSERT_TRUE(knot_test::waitUntil([] { return gDraws.load() >= 4; }));
}

TEST(TextProcessExit, AProgramThatReturnsFromMainWhileThreadsDrawEndsCleanly) {
    EXPECT_EQ(knot_test::runCopiesToTheirEnd("TextProcessExit.DISABLED_ReturnsFromMainWhileThreadsDraw", kVariable, 3),
              0);
}

}  // namespace text_process_exit_test_cpp
