/*
 * Compares a rendered frame with a stored reference PNG and turns the outcome into a gtest result.
 * matchesGolden first settles what needs no pixel comparison: rewriting the reference on request,
 * a missing or unreadable reference, and a size mismatch. Otherwise it counts the differing pixels
 * without drawing them, and only when too many differ counts again to build the difference picture
 * and the worst value. Both passes go through differingPixels, which prepares the buffers and
 * bounds for the raw loop in countDiffering.
 */
#include "golden/Golden.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "support/BuildTree.h"
#include "support/TestSupport.h"

namespace knot_test {

namespace fs = std::filesystem;

namespace {

// The count alone: the loop reads the two pictures' bytes and nothing else.
KNOT_TEST_PIXEL_LOOP std::size_t countDiffering(const std::uint8_t* a, const std::uint8_t* b, std::size_t pixels,
                                                int channel, int channels, std::uint8_t* diff, int* worst) {
    std::size_t bad = 0;
    int largest = 0;
    for (std::size_t p = 0; p < pixels; ++p, a += 4, b += 4) {
        int d = 0;
        for (int c = 0; c < channels; ++c) d = std::max(d, std::abs(int(a[c]) - int(b[c])));
        largest = std::max(largest, d);
        // A difference equal to the tolerance still matches: with channel 3, bytes 100 and 103
        // pass, while 100 and 104 make the pixel count as bad.
        if (d > channel) ++bad;
        if (diff) {
            // Only red and alpha are written here; green and blue stay zero because the caller
            // filled the buffer with zeros.
            diff[p * 4] = d > channel ? 255 : 0;
            diff[p * 4 + 3] = 255;
        }
    }
    if (worst) *worst = largest;
    return bad;
}

}  // namespace

std::size_t differingPixels(const platform::Picture& a, const platform::Picture& b, int channel, int channels,
                            platform::Picture* diff, int* worst) {
    // The shorter buffer sets the count, so neither input is read past its end, and diff, sized
    // like a, has room for each pixel compared.
    const std::size_t pixels = std::min(a.pixels.size(), b.pixels.size()) / 4;
    if (diff) {
        diff->width = a.width;
        diff->height = a.height;
        diff->pixels.assign(a.pixels.size(), 0);
    }
    // The clamp keeps the channel loop within the four bytes of one pixel.
    return countDiffering(a.pixels.data(), b.pixels.data(), pixels, channel, std::clamp(channels, 1, 4),
                          diff ? diff->pixels.data() : nullptr, worst);
}

std::string goldenOutPath(const std::string& name) { return buildTreePath(("golden-out/" + name).c_str()); }

::testing::AssertionResult matchesGolden(const platform::Picture& frame, const std::string& name,
                                         GoldenTolerance tolerance) {
    fs::path reference = fixturesDir() / "golden" / (name + ".png");
    const std::string out = goldenOutPath(name);
    auto keep = [&](const platform::Picture& diff) {
        // With an error code a failed directory creation does not throw, so the caller still
        // returns its own failure message.
        std::error_code ec;
        fs::create_directories(fs::path(out).parent_path(), ec);
        (void)frame.writePNG(out + ".actual.png");
        if (!diff.empty()) (void)diff.writePNG(out + ".diff.png");
    };
    const char* update = std::getenv("KNOT_UPDATE_GOLDEN");
    if (update && std::string(update) == "1") {
        fs::create_directories(reference.parent_path());
        if (!frame.writePNG(reference.string()))
            return ::testing::AssertionFailure() << "could not write the reference " << reference;
        return ::testing::AssertionSuccess() << "rewrote " << reference;
    }
    if (!fs::exists(reference)) {
        keep({});
        return ::testing::AssertionFailure() << "no reference " << reference << ": the frame is in " << out
                                             << ".actual.png; look at it, then write the reference with "
                                                "KNOT_UPDATE_GOLDEN=1 and commit it";
    }
    std::optional<platform::Picture> expected = platform::Picture::readPNG(reference.string());
    if (!expected) return ::testing::AssertionFailure() << "unreadable reference " << reference;

    if (expected->width != frame.width || expected->height != frame.height) {
        keep({});
        return ::testing::AssertionFailure() << name << ": frame is " << frame.width << "x" << frame.height
                                             << ", reference " << expected->width << "x" << expected->height;
    }
    // The picture of the differences only for a frame that fails.
    const std::size_t bad = differingPixels(frame, *expected, tolerance.channel);
    const std::size_t total = frame.pixels.size() / 4;
    // With the default share of 0.002, a 100x100 frame passes with 20 differing pixels and fails
    // with 21. An empty frame skips the division.
    if (total > 0 && static_cast<double>(bad) / static_cast<double>(total) > tolerance.pixels) {
        platform::Picture diff;
        int worst = 0;
        (void)differingPixels(frame, *expected, tolerance.channel, 4, &diff, &worst);
        keep(diff);
        return ::testing::AssertionFailure()
               << name << ": " << bad << " of " << total << " pixels differ by more than " << tolerance.channel
               << " (worst " << worst << "); see " << out << ".*.png";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace knot_test
