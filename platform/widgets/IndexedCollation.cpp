/*
 * Sorts strings into the sections of an alphabetical list and compares them, both by ICU's rules
 * for a language. Initialization builds an immutable ICU index and a table from its buckets to
 * sections; a lookup asks the index for a bucket, then reads the table. Comparison uses no
 * instance: it takes a shared collator for the first preferred language, even if the caller's
 * collation was made for another.
 */
#include "platform/widgets/IndexedCollation.h"

#include <unicode/alphaindex.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <map>
#include <mutex>

#include "platform/foundation/Locale.h"

namespace platform {

namespace {

const char* const kOtherTitle = "#";

std::string firstLanguage() {
    auto languages = Locale::preferredLanguages();
    return languages.empty() ? std::string("en") : languages.front();
}

icu::Locale icuLocale(const std::string& language) {
    std::string tag = language;
    // Language tags are written with hyphens, so "pt_BR" has to become "pt-BR" before ICU parses
    // it.
    for (char& c : tag)
        if (c == '_') c = '-';
    UErrorCode status = U_ZERO_ERROR;
    icu::Locale locale = icu::Locale::forLanguageTag(tag, status);
    return U_FAILURE(status) ? icu::Locale::getRoot() : locale;
}

// One collator per language, made once: making one reads ICU's data.
// Collators compare from several threads safely once made.
const icu::Collator* caseInsensitiveCollator(const std::string& language) {
    static std::mutex mutex;
    static auto& collators = *new std::map<std::string, std::unique_ptr<icu::Collator>>();
    std::lock_guard<std::mutex> lock(mutex);
    // Adding languages does not move existing collators, and a filled slot is never replaced, so
    // the pointer returned stays valid after the lock is released.
    auto& slot = collators[language];
    if (!slot) {
        UErrorCode status = U_ZERO_ERROR;
        slot.reset(icu::Collator::createInstance(icuLocale(language), status));
        if (U_FAILURE(status) || !slot) {
            status = U_ZERO_ERROR;
            slot.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        // Done under the lock, before another thread can get hold of the collator.
        if (slot) slot->setStrength(icu::Collator::SECONDARY);
    }
    return slot.get();
}

}  // namespace

struct IndexedCollation::Index {
    std::unique_ptr<icu::AlphabeticIndex::ImmutableIndex> immutable;
};

// Defined here because destroying the unique_ptr needs Index to be a complete type, and the header
// only declares it.
IndexedCollation::~IndexedCollation() = default;

IndexedCollation* IndexedCollation::currentCollation() { return collationForLanguage(firstLanguage()); }

IndexedCollation* IndexedCollation::collationForLanguage(const std::string& language) {
    return makeAutoreleased<IndexedCollation>([&](IndexedCollation& c) { return c.initWithLanguage(language); });
}

bool IndexedCollation::initWithLanguage(const std::string& language) {
    _language = language;
    UErrorCode status = U_ZERO_ERROR;
    icu::AlphabeticIndex builder(icuLocale(language), status);
    if (U_FAILURE(status)) return false;
    _index = std::make_unique<Index>();
    _index->immutable.reset(builder.buildImmutableIndex(status));
    if (U_FAILURE(status) || !_index->immutable) return false;
    // The normal buckets become sections in their order; the underflow,
    // inflow and overflow buckets (no letter of this alphabet) share "#".
    const int buckets = _index->immutable->getBucketCount();
    // -1 marks a bucket without a section until the index of "#" is known. With an underflow
    // bucket, A to Z and an overflow bucket, buckets 1 to 26 map to sections 0 to 25, and buckets
    // 0 and 27 to 26.
    _sectionOfBucket.assign(static_cast<std::size_t>(buckets), -1);
    for (int b = 0; b < buckets; ++b) {
        const icu::AlphabeticIndex::Bucket* bucket = _index->immutable->getBucket(b);
        if (bucket && bucket->getLabelType() == U_ALPHAINDEX_NORMAL) {
            std::string label;
            bucket->getLabel().toUTF8String(label);
            _sectionOfBucket[static_cast<std::size_t>(b)] = static_cast<int>(_titles.size());
            _titles.push_back(label);
        }
    }
    const int other = static_cast<int>(_titles.size());
    // Added whatever buckets there are, so after a successful init the titles are never empty and
    // the last one can serve as the fallback in sectionForString.
    _titles.push_back(kOtherTitle);
    for (int& s : _sectionOfBucket)
        if (s < 0) s = other;
    return true;
}

int IndexedCollation::sectionForString(const std::string& utf8) const {
    const int other = static_cast<int>(_titles.size()) - 1;
    if (utf8.empty()) return other;
    UErrorCode status = U_ZERO_ERROR;
    const int bucket = _index->immutable->getBucketIndex(icu::UnicodeString::fromUTF8(utf8), status);
    // An ICU error or a bucket outside the table lands in "#", so the result is always a valid
    // index into the titles.
    if (U_FAILURE(status) || bucket < 0 || bucket >= static_cast<int>(_sectionOfBucket.size())) return other;
    return _sectionOfBucket[static_cast<std::size_t>(bucket)];
}

int IndexedCollation::compareIgnoringCase(const std::string& a, const std::string& b) {
    const icu::Collator* collator = caseInsensitiveCollator(firstLanguage());
    // Without a collator the order falls back to plain bytes, where case does count: "Z" then
    // sorts before "a".
    if (!collator) return a.compare(b);
    UErrorCode status = U_ZERO_ERROR;
    const UCollationResult r = collator->compareUTF8(a, b, status);
    if (U_FAILURE(status)) return a.compare(b);
    return r == UCOL_LESS ? -1 : (r == UCOL_GREATER ? 1 : 0);
}

}  // namespace platform
