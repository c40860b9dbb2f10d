/*
 * Checks that an affine transform's six numbers land in the right slots of a column-major 4 x 4
 * matrix whose other slots are those of the identity.
 */
#include "knot2d/support/TransformUtils.h"

#include <gtest/gtest.h>

namespace transform_utils_test_cpp {

namespace {

TEST(TransformUtilsTest, AffineToGL) {
    const platform::AffineTransform t{1.5, 2.5, -3.5, 4.5, 100.25, -200.75};
    float m[16];
    // Filler, so that an element left unwritten shows up.
    for (float& e : m) e = 42;
    knAffineToGL(&t, m);
    const float expected[16] = {1.5f, 2.5f, 0, 0, -3.5f, 4.5f, 0, 0, 0, 0, 1, 0, 100.25f, -200.75f, 0, 1};
    for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], expected[i]) << i;

    // Doubles narrow to floats.
    const platform::AffineTransform third{1.0 / 3, 0, 0, 1, 0, 0};
    knAffineToGL(&third, m);
    EXPECT_EQ(m[0], float(1.0 / 3));
}

}  // namespace

}  // namespace transform_utils_test_cpp
