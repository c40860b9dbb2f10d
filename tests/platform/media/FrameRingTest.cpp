// Frames shared with a decoding child: the slots' layout (rows a GL upload
// reads as they are, room for a scaler's stores past a row's end), one
// memory seen through two mappings, a size the other side cannot change,
// and planes that keep their ring.
#include "platform/media/FrameRing.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace frame_ring_test_cpp {

using namespace platform;

TEST(FrameRingTest, SlotsArePlanesOfRowsPaddedTo8BytesWithRoomAfterEach) {
    for (const auto& [width, height] :
         {std::pair(1, 1), std::pair(2, 2), std::pair(93, 47), std::pair(620, 460), std::pair(2048, 1536)}) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        const PlanesLayout l = PlanesLayout::of(width, height);
        EXPECT_EQ(l.bytes % 64, 0u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(l.planeWidth[i], i == 0 ? width : (width + 1) / 2);
            EXPECT_EQ(l.planeHeight[i], i == 0 ? height : (height + 1) / 2);
            EXPECT_EQ(l.stride[i] % 8, 0);
            EXPECT_GE(l.stride[i], l.planeWidth[i]);
            EXPECT_LT(l.stride[i] - l.planeWidth[i], 8);
            EXPECT_EQ(l.offset[i] % 64, 0u);
            // A row and 64 bytes free after the plane, before the next.
            const std::size_t end = i < 2 ? l.offset[i + 1] : l.bytes;
            EXPECT_GE(end, l.offset[i] + static_cast<std::size_t>(l.stride[i]) * (l.planeHeight[i] + 1) + 64);
        }
    }
}

TEST(FrameRingTest, TheOtherSideSeesTheSameMemoryAndCannotResizeIt) {
    const PlanesLayout layout = PlanesLayout::of(64, 48);
    std::shared_ptr<FrameRing> ring = FrameRing::create(3, layout);
    ASSERT_TRUE(ring);
    EXPECT_EQ(ring->bytes(), 3 * layout.bytes);
    // The child's side: the same file mapped again.
    std::shared_ptr<FrameRing> child = FrameRing::map(ring->fd(), 3, layout);
    ASSERT_TRUE(child);
    std::memset(child->plane(2, 1), 0x5A, 32);
    EXPECT_EQ(ring->plane(2, 1)[31], 0x5A);
    // Sealed at its size: a child that shrank it would fault the program.
    EXPECT_NE(ftruncate(ring->fd(), 4096), 0);
    EXPECT_EQ(errno, EPERM);
    EXPECT_NE(ftruncate(ring->fd(), static_cast<off_t>(ring->bytes() * 2)), 0);
    // A file smaller than the slots asked for, or no file, is not mapped.
    EXPECT_FALSE(FrameRing::map(ring->fd(), 4, layout));
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    EXPECT_FALSE(FrameRing::map(pipeEnds[0], 1, layout));
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

TEST(FrameRingTest, PlanesKeepTheirRingAndACopyKeepsNothing) {
    const PlanesLayout layout = PlanesLayout::of(37, 21);
    std::shared_ptr<FrameRing> ring = FrameRing::create(2, layout);
    ASSERT_TRUE(ring);
    for (int i = 0; i < 3; ++i)
        for (int y = 0; y < layout.planeHeight[i]; ++y)
            for (int x = 0; x < layout.planeWidth[i]; ++x)
                ring->plane(1, i)[y * layout.stride[i] + x] = static_cast<std::uint8_t>(i * 50 + x + y);
    std::weak_ptr<FrameRing> alive = ring;
    std::shared_ptr<const FramePlanes> planes = ring->planes(1, ring);
    std::shared_ptr<const FramePlanes> again = ring->planes(1, ring);
    EXPECT_NE(planes->serial, again->serial);
    again.reset();
    ring.reset();
    ASSERT_FALSE(alive.expired()) << "the planes let their ring go";
    EXPECT_EQ(planes->width, 37);
    EXPECT_EQ(planes->planes[2].data[3 * planes->planes[2].stride + 4], 100 + 7);

    std::shared_ptr<const FramePlanes> copy = copyPlanes(*planes);
    planes.reset();
    EXPECT_TRUE(alive.expired()) << "the copy kept the ring";
    for (int i = 0; i < 3; ++i) {
        const FramePlanes::Plane& p = copy->planes[i];
        EXPECT_EQ(p.stride, p.width) << "tight rows";
        for (int y = 0; y < p.height; ++y)
            for (int x = 0; x < p.width; ++x) ASSERT_EQ(p.data[y * p.stride + x], i * 50 + x + y);
    }
}

TEST(FrameRingTest, AStillsRingTakesASmallerLayoutOnly) {
    std::shared_ptr<FrameRing> still = FrameRing::create(1, PlanesLayout::of(100, 100));
    EXPECT_TRUE(still->relayout(PlanesLayout::of(100, 60)));
    EXPECT_EQ(still->planes(0, still)->height, 60);
    EXPECT_FALSE(still->relayout(PlanesLayout::of(120, 100)));
    std::shared_ptr<FrameRing> ring = FrameRing::create(2, PlanesLayout::of(100, 100));
    EXPECT_FALSE(ring->relayout(PlanesLayout::of(10, 10)));
}

}  // namespace frame_ring_test_cpp
