#include "knot2d/KNFontDefinition.h"

KNFontDefinition* KNFontDefinition::definitionWithFontName(const std::string& name, std::int32_t size) {
    auto* def = new KNFontDefinition();
    if (!def->initWithFontName(name, size)) {
        def->release();
        return nullptr;
    }
    return platform::autorelease(def);
}

bool KNFontDefinition::initWithFontName(const std::string& name, std::int32_t size) {
    _fontName = name;
    _fontSize = size;
    return true;
}
