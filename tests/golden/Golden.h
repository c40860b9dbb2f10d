// Golden-image checks: a rendered frame is compared with a reviewed reference
// PNG under tests/fixtures/golden/, within a small tolerance, since Mesa's
// rasteriser may round a channel differently between versions.
//
//   EXPECT_TRUE(knot_test::matchesGolden(*layer->lastFrame(), "sprite_png"));
//
// A missing reference is written from the frame and the check fails, so that
// a person looks at the new picture before committing it. With
// KNOT_UPDATE_GOLDEN=1 every checked reference is rewritten. On a mismatch the
// frame and a difference picture go to golden-out/ in the working directory.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "platform/gles/Picture.h"

namespace knot_test {

struct GoldenTolerance {
    // Largest difference allowed in any channel of a pixel that counts as
    // matching.
    int channel = 3;
    // Share of pixels allowed to differ by more than `channel`.
    double pixels = 0.002;
};

::testing::AssertionResult matchesGolden(const platform::Picture& frame, const std::string& name,
                                         GoldenTolerance tolerance = {});

}  // namespace knot_test
