/*
 * Checks how names fall into the lettered sections of an index, and how they compare, by the rules
 * of a language. A table of names drives the section test; the others look at the titles, the
 * current language and the comparison. Two tests change the preferred languages, which are shared
 * state, and reset them as their last step.
 */
#include "platform/widgets/IndexedCollation.h"

#include <gtest/gtest.h>

#include "platform/foundation/Locale.h"

namespace indexed_collation_test_cpp {

using platform::IndexedCollation;

namespace {

// The section is given by its title, not its index, so a row does not depend on the length of the
// alphabet.
struct Case {
    const char* language;
    const char* name;
    const char* section;
};

// Accents, case and other scripts fall where the language's alphabet puts
// them, not where their bytes would.
const Case kCases[] = {
    {"en", "Émile", "E"},    {"en", "émile", "E"},    {"en", "Ångström", "A"}, {"en", "zoë", "Z"},
    {"en", "Юрий", "#"},     {"en", "7 Dwarfs", "#"}, {"en", "", "#"},         {"en", "Ørsted", "O"},
    {"sv", "Ångström", "Å"}, {"sv", "Örjan", "Ö"},    {"sv", "Olle", "O"},     {"de", "Ärger", "A"},
    {"ru", "Юрий", "Ю"},     {"ru", "Ёлка", "Е"},     {"ru", "Anna", "#"},
};

TEST(IndexedCollationTest, NamesFallIntoTheSectionsOfTheLanguage) {
    for (const Case& c : kCases) {
        auto collation = IndexedCollation::collationForLanguage(c.language);
        ASSERT_TRUE(collation) << c.language;
        const int section = collation->sectionForString(c.name);
        // Both bounds are asserted before the index is used, since operator[] on a vector does not
        // check it.
        ASSERT_GE(section, 0);
        ASSERT_LT(section, static_cast<int>(collation->sectionTitles().size()));
        EXPECT_EQ(collation->sectionTitles()[section], c.section) << c.language << " " << c.name;
    }
}

TEST(IndexedCollationTest, TitlesAreTheAlphabetThenHash) {
    auto en = IndexedCollation::collationForLanguage("en");
    ASSERT_EQ(en->sectionTitles().size(), 27u);
    EXPECT_EQ(en->sectionTitles().front(), "A");
    EXPECT_EQ(en->sectionTitles()[25], "Z");
    EXPECT_EQ(en->sectionTitles().back(), "#");
    EXPECT_EQ(en->sectionIndexTitles(), en->sectionTitles());
    EXPECT_EQ(en->sectionForSectionIndexTitleAtIndex(3), 3);
    auto sv = IndexedCollation::collationForLanguage("sv");
    // The last title is "#", so the alphabet's last letter is one before it.
    EXPECT_EQ(sv->sectionTitles()[sv->sectionTitles().size() - 2], "Ö") << "Swedish ends with Å, Ä, Ö";
}

TEST(IndexedCollationTest, CurrentFollowsThePreferredLanguage) {
    platform::Locale::setPreferredLanguages({"sv"});
    EXPECT_EQ(IndexedCollation::currentCollation()->language(), "sv");
    // With no preferred language at all, the collation falls back to English.
    platform::Locale::setPreferredLanguages({});
    EXPECT_EQ(IndexedCollation::currentCollation()->language(), "en");
    platform::Locale::resetPreferredLanguages();
}

TEST(IndexedCollationTest, ComparisonIgnoresCaseButNotAccentsAndIsNotByteOrder) {
    platform::Locale::setPreferredLanguages({"en"});
    EXPECT_EQ(IndexedCollation::compareIgnoringCase("apple", "APPLE"), 0);
    // É counts as E first, so the second letters decide, and m comes before r. In UTF-8 É starts
    // with byte 0xC3, above the 0x45 of E.
    EXPECT_LT(IndexedCollation::compareIgnoringCase("Émile", "Eric"), 0) << "byte order would put É after E";
    EXPECT_NE(IndexedCollation::compareIgnoringCase("resume", "résumé"), 0);
    // Only the accent is left to tell these apart once case is ignored, and the plain letter goes
    // first.
    EXPECT_LT(IndexedCollation::compareIgnoringCase("zoe", "Zoë"), 0);
    platform::Locale::resetPreferredLanguages();
}

}  // namespace

}  // namespace indexed_collation_test_cpp
