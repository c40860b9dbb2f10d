// Particle lists from arbitrary bytes: the property list is read, the list
// checked and its embedded picture decoded (base64, gzip or zlib, PNG, JPEG
// or TIFF). Nothing may crash, and a list that is accepted must hold only
// what a system can be built from.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "knot2d/KNParticleSystem.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/PropertyList.h"
#include "platform/ui/Image.h"

using namespace platform;

namespace {

bool finite(const knColor4F& c) {
    return std::isfinite(c.r) && std::isfinite(c.g) && std::isfinite(c.b) && std::isfinite(c.a);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    AutoreleasePool pool;

    std::optional<Value> value = propertyListFromData(Data(bytes, bytes + size));
    if (!value) return 0;
    std::optional<KNParticleList> list = KNParticleList::read(*value);
    if (!list) return 0;
    if (list->maxParticles < 0) std::abort();
    if (list->emitterMode != kKNParticleModeGravity && list->emitterMode != kKNParticleModeRadius) std::abort();
    if (!std::isfinite(list->life) || !std::isfinite(list->duration) || !std::isfinite(list->speed) ||
        !std::isfinite(list->startRadius) || !finite(list->startColor) || !finite(list->endColorVar))
        std::abort();
    if (list->textureImageData) {
        if (Image* image = KNParticleList::decodeTextureImage(*list->textureImageData)) {
            if (image->width() <= 0 || image->height() <= 0) std::abort();
            if (image->pixels().size() != static_cast<std::size_t>(image->width()) * image->height() * 4) std::abort();
        }
    }
    return 0;
}
