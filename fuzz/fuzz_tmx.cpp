// Tile-map documents from arbitrary bytes, read and built: the reader either
// refuses them (and keeps nothing) or every layer it keeps holds exactly one
// GID per cell; a map made of them builds its layers (tiles, quads, atlas)
// on Mesa's headless OpenGL ES, or is refused, without crashing.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "knot2d/KNDirector.h"
#include "knot2d/KNTMXLayer.h"
#include "knot2d/KNTMXXMLParser.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/device/KNGLView.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/gles/Picture.h"

namespace {

// A folder holding "t.png", a 32 x 32 picture of four tiles of 16 or 16 tiles
// of 8: the image the seed maps name, so that their layers are built.
std::string resourceFolder() {
    static const std::string folder = [] {
        const std::filesystem::path dir =
            std::filesystem::temp_directory_path() / ("knot-fuzz-tmx-" + std::to_string(getpid()));
        std::filesystem::create_directories(dir);
        platform::Picture picture;
        picture.width = picture.height = 32;
        picture.pixels.resize(32 * 32 * 4);
        for (std::size_t i = 0; i < picture.pixels.size(); ++i) picture.pixels[i] = std::uint8_t(i * 7);
        if (!picture.writePNG((dir / "t.png").string())) std::abort();
        return dir.string();
    }();
    return folder;
}

// A director with a small headless view, so that textures can be made.
bool haveGL() {
    static const bool made = [] {
        KNDirector* director = KNDirector::sharedDirector();
        KNGLView* view = KNGLView::viewWithFrame({{0, 0}, {32, 32}}, platform::kGLColorFormatRGBA8, 0);
        if (!view) return false;
        director->setView(view);
        return true;
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        platform::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    platform::AutoreleasePool pool;
    const std::string text(reinterpret_cast<const char*>(bytes), size);
    const std::string folder = resourceFolder();
    platform::Ref<KNTMXMapInfo> info =
        platform::make<KNTMXMapInfo>([&](KNTMXMapInfo& m) { return m.initWithXML(text, folder); });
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
    if (!haveGL()) return 0;
    // The whole map: every visible layer with its tiles in quads.
    KNTMXTiledMap* map = KNTMXTiledMap::tiledMapWithXML(text, folder);
    if (!map || !map->children()) return 0;
    for (platform::Object* child : *map->children()) {
        auto* layer = dynamic_cast<KNTMXLayer*>(child);
        if (!layer) std::abort();
        const platform::Size cells = layer->layerSize();
        if (cells.width > 0 && cells.height > 0) {
            const std::uint32_t gid = layer->tileGIDAt({cells.width - 1, cells.height - 1});
            if (gid != 0 && !layer->tileAt({cells.width - 1, cells.height - 1})) std::abort();
        }
        if (layer->textureAtlas() && layer->textureAtlas()->totalQuads() > layer->textureAtlas()->capacity())
            std::abort();
    }
    return 0;
}
