// Tile-map documents from arbitrary bytes: the reader either refuses them
// (and keeps nothing) or every layer it keeps holds exactly one GID per cell.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "knot2d/KNTMXXMLParser.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        platform::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    // Tileset files named by the document are looked for where there are none.
    platform::Ref<KNTMXMapInfo> info =
        platform::make<KNTMXMapInfo>([&](KNTMXMapInfo& m) { return m.initWithXML(text, "/nonexistent/knot-fuzz"); });
    if (!info) return 0;
    for (const auto& layer : info->layers()) {
        if (layer->tiles.empty()) continue;
        const double cells = layer->layerSize.width * layer->layerSize.height;
        if (double(layer->tiles.size()) != cells) std::abort();
    }
    for (const auto& tileset : info->tilesets()) {
        if (!(tileset->tileSize.width > 0) || !(tileset->tileSize.height > 0)) std::abort();
        (void)tileset->rectForGID(0);
        (void)tileset->rectForGID(0xFFFFFFFFu);
    }
    return 0;
}
