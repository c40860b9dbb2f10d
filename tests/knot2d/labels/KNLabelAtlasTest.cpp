// Character-map labels: which cell each character takes, when the quads are
// rebuilt, how the atlas grows, the property-list form, and a golden image.
#include <gtest/gtest.h>

#include "golden/Golden.h"
#include "knot2d/KNLabelAtlas.h"
#include "knot2d/KNTexture2D.h"
#include "knot2d/KNTextureAtlas.h"
#include "knot2d/KNTextureCache.h"
#include "support/knot2d/LabelFixtures.h"

namespace kn_label_atlas_test_cpp {

using platform::Point;
using platform::Ref;
using platform::Size;

namespace {

// Counts its rebuilds.
class CountingLabel : public KNLabelAtlas {
public:
    // The base class calls this virtual method whenever it refills the quads, so counting here and
    // passing the call on leaves the label's behaviour unchanged.
    void updateAtlasValues() override {
        ++rebuilds;
        KNLabelAtlas::updateAtlasValues();
    }
    // Set during construction, before initWithString() runs, so a rebuild made by the initializer
    // is counted too.
    int rebuilds = 0;
};

class KNLabelAtlasTest : public label_test::LabelTest {
protected:
    // The digit map of the statistics: 10 cells of 12 x 32 in 128 x 32 pixels,
    // from '.'.
    std::string digits() {
        // Written on first use and then reused, so labels of one test share one image path. The
        // ten cells hold '.', '/' and '0' to '7', and fill 120 of the 128 pixels.
        if (_digits.empty()) _digits = label_test::writeCharMap(dir, "digits.png", '.', 10, 12, 32, 10, 128);
        return _digits;
    }

    Ref<CountingLabel> counting(const std::string& text) {
        KNTexture2D* t = KNTextureCache::sharedTextureCache()->addImage(digits());
        // labelWithString() would make a plain KNLabelAtlas, so the counting subclass is made and
        // initialised by hand.
        return platform::make<CountingLabel>([&](CountingLabel& l) { return l.initWithString(text, t, 12, 32, '.'); });
    }

    // The result refers into the atlas's own array, so fetch it again after a text change instead
    // of holding it across one.
    static const knV3F_C4B_T2F_Quad& quad(KNLabelAtlas* label, std::size_t i) {
        return label->textureAtlas()->quads()[i];
    }

    std::string _digits;
};

TEST_F(KNLabelAtlasTest, EachCharacterTakesItsCell) {
    KNLabelAtlas* label = KNLabelAtlas::labelWithString("0", digits(), 12, 32, '.');
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->textureAtlas()->texture()->pixelsWide(), 128u);
    EXPECT_EQ(label->itemsPerRow(), 10u);
    // '0' is 48, two after '.': cell 2.
    const knV3F_C4B_T2F_Quad& q = quad(label, 0);
    // Cell 2 covers pixels 24 to 36 of the 128. The map has a single row, so v runs over the full
    // height, with 0 at the top.
    EXPECT_FLOAT_EQ(q.tl.texCoords.u, 24.0f / 128);
    EXPECT_FLOAT_EQ(q.tr.texCoords.u, 36.0f / 128);
    EXPECT_FLOAT_EQ(q.tl.texCoords.v, 0);
    EXPECT_FLOAT_EQ(q.bl.texCoords.v, 1);
    EXPECT_EQ(q.bl.vertices, (knVertex3F{0, 0, 0}));
    EXPECT_EQ(q.tr.vertices, (knVertex3F{12, 32, 0}));
    EXPECT_EQ(q.tl.colors, (knColor4B{255, 255, 255, 255}));

    // A character below the first wraps modulo 256: a space (32) takes cell
    // 242, row 24, column 2 of this ten-cell map.
    label->setString("0 ");
    // 32 - 46 is -14, which is 242 modulo 256. 242 / 10 gives row 24 and column 2, so u is 24 /
    // 128 and v is 24 * 32 / 32 = 24.
    const knV3F_C4B_T2F_Quad& space = quad(label, 1);
    EXPECT_FLOAT_EQ(space.tl.texCoords.u, 24.0f / 128);
    EXPECT_FLOAT_EQ(space.tl.texCoords.v, 24.0f);
    // The place on screen comes from the index in the text, not from the cell: the second
    // character starts at 1 * 12.
    EXPECT_EQ(space.bl.vertices, (knVertex3F{12, 0, 0}));
}

TEST_F(KNLabelAtlasTest, TheTextDecidesSizeQuadsAndRebuilds) {
    Ref<CountingLabel> label = counting("00.0");
    ASSERT_TRUE(label);
    // Four characters of 12 points each, one cell high.
    EXPECT_EQ(label->contentSize(), (Size{48, 32}));
    EXPECT_EQ(label->quadsToDraw(), 4u);
    EXPECT_EQ(label->rebuilds, 1);

    label->setString("00.0");
    EXPECT_EQ(label->rebuilds, 1) << "the same text is not rebuilt";

    // Every different text is rebuilt, whatever its hash: the label compares
    // the texts themselves.
    const char* texts[] = {"00.1", "10.0", "0.00", "00.0", "1", ""};
    int expected = 1;
    for (const char* text : texts) {
        label->setString(text);
        EXPECT_EQ(label->rebuilds, ++expected) << text;
        EXPECT_EQ(label->string(), text);
        EXPECT_EQ(label->quadsToDraw(), std::string(text).size());
    }
    // Without characters the width is 0, but the label keeps the height of a cell.
    EXPECT_EQ(label->contentSize(), (Size{0, 32}));

    // A new label without text has the empty text: "" changes nothing.
    Ref<CountingLabel> empty = counting("");
    EXPECT_EQ(empty->rebuilds, 0);
    EXPECT_EQ(empty->quadsToDraw(), 0u);
    EXPECT_EQ(empty->textureAtlas()->capacity(), 0u);
}

TEST_F(KNLabelAtlasTest, TheAtlasGrowsToTheTextsLength) {
    KNLabelAtlas* label = KNLabelAtlas::labelWithString("12", digits(), 12, 32, '.');
    EXPECT_EQ(label->textureAtlas()->capacity(), 2u);
    label->setString("1234567");
    EXPECT_EQ(label->textureAtlas()->capacity(), 7u);
    // A shorter text lowers the number of quads drawn and leaves the allocated room for later
    // texts.
    label->setString("1");
    EXPECT_EQ(label->textureAtlas()->capacity(), 7u) << "the atlas only grows";
    EXPECT_EQ(label->quadsToDraw(), 1u);
}

// Cells wider than the map leave no cell: characters draw nothing instead of
// dividing by zero.
TEST_F(KNLabelAtlasTest, CellsWiderThanTheMapDrawNothing) {
    KNLabelAtlas* label = KNLabelAtlas::labelWithString("0.0", digits(), 200, 32, '.');
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->itemsPerRow(), 0u);
    // The size counts characters, 3 * 200, whether or not the map has a cell for them.
    EXPECT_EQ(label->contentSize(), (Size{600, 32}));
    for (std::size_t i = 0; i < 3; ++i) {
        const knV3F_C4B_T2F_Quad& q = quad(label, i);
        // All-zero corners give quads without area, so they can be drawn and yet show nothing.
        EXPECT_EQ(q.tr.vertices, (knVertex3F{0, 0, 0}));
        EXPECT_EQ(q.tr.texCoords, (knTex2F{0, 0}));
    }
    scene->addChild(label);
    render();  // draws the empty quads without trouble
}

TEST_F(KNLabelAtlasTest, MapsDescribedByAPropertyList) {
    // Called for its side effect: it writes the digits.png that the property lists below refer to.
    digits();
    const std::string plist = label_test::writeCharMapPlist(dir, "digits.plist", "digits.png", 1, 12, 32, '.');
    KNLabelAtlas* label = KNLabelAtlas::labelWithString("0.5", plist);
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->itemWidth(), 12u);
    EXPECT_EQ(label->itemHeight(), 32u);
    EXPECT_EQ(label->mapStartChar(), static_cast<std::uint64_t>('.'));
    // '5' is 53, seven after '.', so its cell starts at 7 * 12 = 84.
    EXPECT_FLOAT_EQ(quad(label, 2).tl.texCoords.u, 84.0f / 128);

    // Pixels in the file are points divided by the content scale factor.
    knContentScaleFactor = 2.0f;
    const std::string retina = label_test::writeCharMapPlist(dir, "digits-2x.plist", "digits.png", 1, 24, 64, '.');
    KNLabelAtlas* scaled = KNLabelAtlas::labelWithString("0", retina);
    // The factor is a global. It is put back before the next assertion, which could leave the test
    // early and let 2.0 leak into others.
    knContentScaleFactor = 1.0f;
    ASSERT_NE(scaled, nullptr);
    // 24 x 64 pixels at a factor of 2 give the same 12 x 32 points as before.
    EXPECT_EQ(scaled->itemWidth(), 12u);
    EXPECT_EQ(scaled->itemHeight(), 32u);

    // Version 2 fails with an assertion, whereas an unreadable file further down gives null and a
    // log line.
    const std::string wrong = label_test::writeCharMapPlist(dir, "v2.plist", "digits.png", 2, 12, 32, '.');
    EXPECT_EQ(knot_test::assertionReason([&] { KNLabelAtlas::labelWithString("0", wrong); }),
              "Unsupported version. Upgrade knot2d version");
    platform::LogCapture log;
    EXPECT_EQ(KNLabelAtlas::labelWithString("0", dir.file("missing.plist")), nullptr);
    EXPECT_TRUE(log.contains("cannot read the character map file"));
}

TEST_F(KNLabelAtlasTest, Golden) {
    // Sixteen cells from '0' to '?', eight to a row, so '8' opens the second row and the texts
    // below draw from both rows.
    const std::string map = label_test::writeCharMap(dir, "chars.png", '0', 16, 16, 24, 8);
    struct Placement {
        const char* text;
        Point at;
        knColor3B color;
        std::uint8_t opacity;
    };
    // The '/' in the last text lies one below the first character and wraps to cell 255, row 31
    // and column 7, past the two rows of the map. The golden image covers that case too.
    for (Placement p : {Placement{"0123456789", {8, 150}, {255, 255, 255}, 255},
                        {"9:8;7<6=", {8, 110}, {255, 200, 0}, 255},
                        {"?>=<;:", {8, 70}, {255, 255, 255}, 128},
                        {"1/0", {8, 30}, {0, 255, 128}, 255}}) {
        KNLabelAtlas* label = KNLabelAtlas::labelWithString(p.text, map, 16, 24, '0');
        ASSERT_NE(label, nullptr);
        label->setPosition(p.at);
        label->setColor(p.color);
        label->setOpacity(p.opacity);
        scene->addChild(label);
    }
    const platform::Picture& frame = render();
    ASSERT_FALSE(frame.empty());
    EXPECT_TRUE(knot_test::matchesGolden(frame, "label_atlas"));
}

}  // namespace

}  // namespace kn_label_atlas_test_cpp
