/*
 * Creates autoreleased font definitions through an initializer that stores the name and size
 * without checking them and always succeeds.
 */
#include "knot2d/KNFontDefinition.h"

KNFontDefinition* KNFontDefinition::definitionWithFontName(const std::string& name, std::int32_t size) {
    return platform::makeAutoreleased<KNFontDefinition>(
        [&](KNFontDefinition& d) { return d.initWithFontName(name, size); });
}

bool KNFontDefinition::initWithFontName(const std::string& name, std::int32_t size) {
    _fontName = name;
    _fontSize = size;
    return true;
}
