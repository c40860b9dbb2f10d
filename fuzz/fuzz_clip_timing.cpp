// The clip-timing list from arbitrary files, as the chunk player reads it
// from the bundle: an animal's chunk is a frame range or nothing, whatever
// the list holds, for the names it lists and for names it does not.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/TempInput.h"
#include "game/ZolkMoviePlayer.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/PropertyList.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const std::string bundle = [] {
        platform::setLogSink([](const std::string&) {});
        std::string path = fuzz_support::makeScratchBundle();
        platform::Bundle::setMainBundlePath(path);
        return path;
    }();
    platform::AutoreleasePool pool;
    // The tablet's list; the device profile is the tablet unless told otherwise.
    fuzz_support::writeFile(bundle + "/MovieTimings~ipad.plist", bytes, size);
    fuzz_support::writeFile(bundle + "/MovieTimings~iphone.plist", bytes, size);

    std::vector<std::pair<std::string, std::string>> asked{{"Bunny", "roar"}, {"", ""}};
    if (auto list = platform::propertyListFromData(platform::Data(bytes, bytes + size))) {
        std::size_t n = 0;
        for (const auto& [animal, chunks] : list->dictionaryValue()) {
            for (const auto& [chunk, range] : chunks.dictionaryValue()) {
                asked.emplace_back(animal, chunk);
                if (++n == 64) break;
            }
            if (n == 64) break;
        }
    }
    for (const auto& [animal, chunk] : asked) {
        const auto range = ClipTimings::chunk(animal, chunk);
        if (!range) continue;
        // What the player does with a range: clip times of both ends.
        const platform::MediaTime start = ClipTimings::frameTime(range->first);
        const platform::MediaTime end = ClipTimings::frameTime(range->second);
        (void)start.seconds();
        (void)(end < start);
    }
    return 0;
}
