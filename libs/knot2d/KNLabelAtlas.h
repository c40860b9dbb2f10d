// KNLabelAtlas: a line of text drawn from a character-map image, one cell per
// character. The map's cells hold consecutive character codes, row by row
// from its top left, starting at mapStartChar; every cell is itemWidth x
// itemHeight points. The director's statistics are three of these.
//
//   KNLabelAtlas* score = KNLabelAtlas::labelWithString("000", "digits.png", 12, 32, '0');
//   score->setString("042");                 // one quad per character, one draw call
//
// A map can also be described by a property list: "version" 1,
// "textureFilename" (beside the list), "itemWidth" and "itemHeight" in
// pixels, and "firstChar".
//
// The text is taken byte by byte: a character selects cell (byte - first
// character) mod 256, so only single-byte (ASCII) text maps one to one.
#pragma once

#include <cstdint>
#include <string>

#include "knot2d/KNAtlasNode.h"
#include "knot2d/KNLabelProtocol.h"

class KNLabelAtlas : public KNAtlasNode, public KNLabelProtocol {
public:
    // Autoreleased, or null when the map image or file cannot be loaded.
    static KNLabelAtlas* labelWithString(const std::string& string, const std::string& charMapFile,
                                         std::uint64_t itemWidth, std::uint64_t itemHeight, std::uint64_t startCharMap);
    static KNLabelAtlas* labelWithString(const std::string& string, const std::string& fntFile);

    KNLabelAtlas() = default;
    // From a character-map property list. A file that cannot be read is
    // logged and fails; a version other than 1 asserts "Unsupported version.
    // Upgrade knot2d version".
    bool initWithString(const std::string& string, const std::string& fntFile);
    bool initWithString(const std::string& string, const std::string& charMapFile, std::uint64_t itemWidth,
                        std::uint64_t itemHeight, std::uint64_t startCharMap);
    bool initWithString(const std::string& string, KNTexture2D* texture, std::uint64_t itemWidth,
                        std::uint64_t itemHeight, std::uint64_t startCharMap);

    // One quad per character of the text, tinted with the displayed colour.
    void updateAtlasValues() override;

    // A text equal to the current one changes nothing; a label without text
    // holds the empty text. The atlas grows to the text's length when needed.
    void setString(const std::string& string) override;
    std::string string() const override { return _string; }

    std::uint64_t mapStartChar() const { return _mapStartChar; }

protected:
    ~KNLabelAtlas() override = default;

    std::string _string;
    std::uint64_t _mapStartChar = 0;
};
