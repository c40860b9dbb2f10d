// PVR headers and levels from arbitrary bytes: a parse may refuse the data or
// stop at the level-count assertion, but every level it accepts must lie
// inside the input.
#include <cstdint>
#include <cstdlib>

#include "knot2d/KNTexturePVR.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        platform::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    for (knPVRSupport support : {knPVRSupport{true, false}, knPVRSupport{false, true}}) {
        try {
            const auto result = knPVRParse(bytes, size, support);
            if (!result) continue;
            if (!result->pixelFormatInfo || result->numberOfMipmaps >= KN_PVRMIPMAP_MAX) std::abort();
            for (std::size_t i = 0; i < result->numberOfMipmaps; ++i) {
                const KNPVRMipmap& level = result->mipmaps[i];
                if (level.address < bytes || level.address + level.len > bytes + size) std::abort();
            }
        } catch (const platform::Exception&) {
            // Too many levels: the reader's defined refusal.
        }
    }
    return 0;
}
