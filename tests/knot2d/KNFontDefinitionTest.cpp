// Font definitions: plain stored values, single-precision sizes, switches
// that keep their values.
#include <gtest/gtest.h>

#include "knot2d/KNFontDefinition.h"

namespace kn_font_definition_test_cpp {

namespace {

// A definition made without a factory starts with an empty name, size 0, black fill and both
// switches off, so callers can rely on these without setting them.
TEST(KNFontDefinitionTest, StoresWhatItIsGiven) {
    platform::AutoreleasePool pool;
    platform::Ref<KNFontDefinition> blank = platform::make<KNFontDefinition>();
    EXPECT_EQ(blank->fontName(), "");
    EXPECT_EQ(blank->fontSize(), 0);
    EXPECT_EQ(blank->fontFillColor(), (knColor3B{0, 0, 0}));
    EXPECT_FALSE(blank->shadowEnabled());
    EXPECT_FALSE(blank->strokeEnabled());
    EXPECT_EQ(blank->shadowOpacity(), 0);
    EXPECT_EQ(blank->dimensions(), (platform::Size{0, 0}));

    std::string name = "DejaVu Sans";
    KNFontDefinition* def = KNFontDefinition::definitionWithFontName(name, 24);
    // Changing the caller's string after the call shows whether the definition kept its own
    // characters or a reference to the argument.
    name = "changed";
    EXPECT_EQ(def->fontName(), "DejaVu Sans") << "a copy";
    EXPECT_EQ(def->fontSize(), 24);

    def->setShadowBlur(2.7);
    // 2.7 has no exact single-precision form, so the getter returns the narrowed value widened
    // again. Comparing with plain 2.7 would fail.
    EXPECT_EQ(def->shadowBlur(), static_cast<double>(2.7f));
    def->setStrokeSize(2.7);
    EXPECT_EQ(def->strokeSize(), static_cast<double>(2.7f));
    def->setShadowOpacity(0.3);
    EXPECT_EQ(def->shadowOpacity(), static_cast<double>(0.3f));

    // Switching off keeps the values; switching on brings them back.
    def->setShadowOffset({3, -4});
    def->enableShadow(true);
    def->enableShadow(false);
    EXPECT_EQ(def->shadowOffset(), (platform::Size{3, -4}));
    def->setStrokeColor({1, 2, 3});
    // The stroke was never switched on here, so the colour set just before must survive a
    // redundant switch-off.
    def->enableStroke(false);
    EXPECT_EQ(def->strokeColor(), (knColor3B{1, 2, 3}));
    EXPECT_FALSE(def->strokeEnabled()) << "setting a value enables nothing";
}

}  // namespace

}  // namespace kn_font_definition_test_cpp
