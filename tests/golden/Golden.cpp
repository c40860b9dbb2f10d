#include "golden/Golden.h"

#include <cstdlib>
#include <filesystem>

#include "support/TestSupport.h"

namespace knot_test {

namespace fs = std::filesystem;

::testing::AssertionResult matchesGolden(const platform::Picture& frame, const std::string& name,
                                         GoldenTolerance tolerance) {
    fs::path reference = fixturesDir() / "golden" / (name + ".png");
    const char* update = std::getenv("KNOT_UPDATE_GOLDEN");
    bool rewrite = update && std::string(update) == "1";
    if (rewrite || !fs::exists(reference)) {
        fs::create_directories(reference.parent_path());
        if (!frame.writePNG(reference.string()))
            return ::testing::AssertionFailure() << "could not write the reference " << reference;
        if (rewrite) return ::testing::AssertionSuccess() << "rewrote " << reference;
        return ::testing::AssertionFailure()
               << "no reference yet: wrote " << reference << "; look at it, then commit it";
    }
    std::optional<platform::Picture> expected = platform::Picture::readPNG(reference.string());
    if (!expected) return ::testing::AssertionFailure() << "unreadable reference " << reference;

    auto keep = [&](const platform::Picture& diff) {
        fs::create_directories(fs::path("golden-out/" + name).parent_path());
        (void)frame.writePNG("golden-out/" + name + ".actual.png");
        if (!diff.empty()) (void)diff.writePNG("golden-out/" + name + ".diff.png");
    };
    if (expected->width != frame.width || expected->height != frame.height) {
        keep({});
        return ::testing::AssertionFailure() << name << ": frame is " << frame.width << "x" << frame.height
                                             << ", reference " << expected->width << "x" << expected->height;
    }
    platform::Picture diff;
    diff.width = frame.width;
    diff.height = frame.height;
    diff.pixels.assign(frame.pixels.size(), 0);
    std::size_t bad = 0;
    int worst = 0;
    for (std::size_t i = 0; i < frame.pixels.size(); i += 4) {
        int d = 0;
        for (std::size_t c = 0; c < 4; ++c)
            d = std::max(d, std::abs(int(frame.pixels[i + c]) - int(expected->pixels[i + c])));
        worst = std::max(worst, d);
        if (d > tolerance.channel) {
            ++bad;
            diff.pixels[i] = 255;
        }
        diff.pixels[i + 3] = 255;
    }
    std::size_t total = frame.pixels.size() / 4;
    if (total > 0 && static_cast<double>(bad) / static_cast<double>(total) > tolerance.pixels) {
        keep(diff);
        return ::testing::AssertionFailure()
               << name << ": " << bad << " of " << total << " pixels differ by more than " << tolerance.channel
               << " (worst " << worst << "); see golden-out/" << name << ".*.png";
    }
    return ::testing::AssertionSuccess();
}

}  // namespace knot_test
