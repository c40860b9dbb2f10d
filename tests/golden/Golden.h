// Golden-image checks: a rendered frame is compared with a reviewed reference
// PNG under tests/fixtures/golden/, within a small tolerance, since Mesa's
// rasteriser may round a channel differently between versions.
//
//   EXPECT_TRUE(knot_test::matchesGolden(*layer->lastFrame(), "sprite_png"));
//
// A missing reference fails the check, with the frame kept for a person to
// look at before it becomes one; KNOT_UPDATE_GOLDEN=1 writes every checked
// reference from its frame. On a mismatch the frame and a difference picture
// are kept too. What is kept goes to golden-out/ in the build tree the test
// program runs from (build/<variant>/golden-out/<name>.{actual,diff}.png),
// never into the checkout, whatever folder the test runs in.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "platform/gles/Picture.h"

// Loops that only read the pixels of pictures a test holds: the sanitizers
// would check every byte of millions of pixels a frame, which made such
// comparisons a large share of the sanitizer builds' test time, while they
// can find nothing there (the picture is the test's own, read on its own
// thread). Calls out of such a function are still checked.
#if defined(__clang__)
#define KNOT_TEST_PIXEL_LOOP __attribute__((no_sanitize("address", "thread", "undefined")))
#else
#define KNOT_TEST_PIXEL_LOOP
#endif

namespace knot_test {

struct GoldenTolerance {
    // Largest difference allowed in any channel of a pixel that counts as
    // matching.
    int channel = 3;
    // Share of pixels allowed to differ by more than `channel`.
    double pixels = 0.002;
};

// Where a failed check keeps the frame: build/<variant>/golden-out/<name>.
std::string goldenOutPath(const std::string& name);

::testing::AssertionResult matchesGolden(const platform::Picture& frame, const std::string& name,
                                         GoldenTolerance tolerance = {});

// The pixels of two pictures of one size that differ by more than `channel`
// in any of their first `channels` channels (3: colour only, 4: with alpha).
// With `diff`, the picture of them (red where they differ, opaque black
// elsewhere); with `worst`, the largest difference in any channel.
std::size_t differingPixels(const platform::Picture& a, const platform::Picture& b, int channel, int channels = 4,
                            platform::Picture* diff = nullptr, int* worst = nullptr);

}  // namespace knot_test
