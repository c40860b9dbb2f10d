// The sections of an alphabetical list in the user's language: the letters a
// list's index shows at a table's right edge, and which of them a name falls
// under, as that language's collation orders and groups letters ("Émile"
// under "E" in English; "Ångström" under "A" in English but under "Å" in
// Swedish). Names that begin with no letter of the language's alphabet
// (digits, symbols, another script) fall into the last section, "#".
//
//   auto collation = platform::IndexedCollation::currentCollation();
//   int s = collation->sectionForString("Émile");           // the section of "E"
//   collation->sectionTitles()[s];                            // "E"
//   std::sort(names.begin(), names.end(), [](auto& a, auto& b) {
//       return platform::IndexedCollation::compareIgnoringCase(a, b) < 0;
//   });
//
// Built on ICU: the sections are the normal buckets of its alphabetic index
// for the language, the comparisons those of its collator at secondary
// strength (accents count, case does not).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"

namespace platform {

class IndexedCollation : public Object {
public:
    // For the user's first preferred language (Locale.h).
    static IndexedCollation* currentCollation();
    // For a language code such as "en", "sv" or "ru"; an unknown code gives
    // ICU's root order.
    static IndexedCollation* collationForLanguage(const std::string& language);
    bool initWithLanguage(const std::string& language);

    const std::string& language() const { return _language; }
    // Every section, in order; the last one is "#".
    const std::vector<std::string>& sectionTitles() const { return _titles; }
    // What the index column shows: the section titles.
    const std::vector<std::string>& sectionIndexTitles() const { return _titles; }
    int sectionForSectionIndexTitleAtIndex(int index) const { return index; }
    // The section a name falls into (the "#" section for an empty name).
    int sectionForString(const std::string& utf8) const;

    // Negative, zero or positive, as `a` sorts before, with or after `b` in
    // the user's language, case ignored.
    static int compareIgnoringCase(const std::string& a, const std::string& b);

protected:
    ~IndexedCollation() override;

private:
    struct Index;
    std::string _language;
    std::vector<std::string> _titles;
    std::vector<int> _sectionOfBucket;  // ICU bucket index -> section
    std::unique_ptr<Index> _index;
};

}  // namespace platform
