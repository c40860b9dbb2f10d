/*
 * Hashes a value recursively: a scalar by its payload, a container by folding its children's
 * hashes in order, with the reference flag mixed in last. The type is not mixed in, so a string
 * and a macro reference of the same text collide, and equal hashes do not prove equal values.
 * String parts use std::hash, so a result holds only within one run.
 */
#include "tagmanager/tags/TAGPValueHash.h"

#include <functional>
#include <string>

namespace {

// Unsigned 64-bit arithmetic wraps around, as the hash wants.
std::uint64_t stringPart(const std::string& s) { return 31 + static_cast<std::uint64_t>(std::hash<std::string>()(s)); }

// Order counts: from 1, items hashing to a and b give (31 + a) * 31 + b.
template <class Items>
std::uint64_t fold(std::uint64_t h, const Items& items) {
    for (const auto& item : items) h = h * 31 + TAGPValueHash(item);
    return h;
}

}  // namespace

std::uint64_t TAGPValueHash(const tagmanager::TAGPValue& value) {
    using tagmanager::TAGPValue;
    std::uint64_t h = 1;
    switch (value.type()) {
        case TAGPValue::STRING: h = stringPart(value.string()); break;
        case TAGPValue::MACRO_REFERENCE: h = stringPart(value.macro_reference()); break;
        case TAGPValue::FUNCTION_ID: h = stringPart(value.function_id()); break;
        case TAGPValue::INTEGER: h = 31 + static_cast<std::uint64_t>(value.integer()); break;
        case TAGPValue::BOOLEAN: h = value.boolean() ? 32 : 31; break;
        case TAGPValue::LIST: h = fold(1, value.list_item()); break;
        case TAGPValue::TEMPLATE: h = fold(1, value.template_token()); break;
        // All keys are folded before the values, so the same pairs in another order hash
        // differently.
        case TAGPValue::MAP: h = fold(fold(1, value.map_key()), value.map_value()); break;
        default: h = 1; break;
    }
    // A plain true gives 32 * 31 = 992, and 993 with the flag set.
    return h * 31 + (value.contains_references() ? 1 : 0);
}
