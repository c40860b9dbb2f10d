/*
 * Evaluates the comparisons that rule conditions call, in three stages. First evaluate turns away
 * missing or default parameters, then the string or number layer converts both arguments and turns
 * away what does not convert, and last the concrete class compares them in evaluateWithArg0. Being
 * turned away at either of the first two stages gives false, which evaluate wraps as a boolean
 * value like any other answer. A table at the end pairs ids with factories and serves both the
 * lookup of one id and the creation of the whole set.
 */
#include "tagmanager/TAGPredicate.h"

#include <cstdint>
#include <vector>

#include "tagmanager/TAGRegularExpression.h"

namespace {

// Whether `needle` occurs in `text`, in time linear in both. A plain search
// compares the needle again from each position of the text, which a long
// needle that almost occurs everywhere ("aaa...ab" in "aaa...a") makes
// quadratic; past a short needle, the search of Knuth, Morris and Pratt
// never reads a character of the text twice.
bool contains(const std::string& text, const std::string& needle) {
    constexpr std::size_t kShortNeedle = 64;
    // An empty needle is found here, at position 0, so the code below can rely on needle[0] being
    // there.
    if (needle.size() <= kShortNeedle) return text.find(needle) != std::string::npos;
    if (needle.size() > text.size()) return false;
    // fallback[i]: the length of the longest proper prefix of the needle's
    // first i + 1 characters that also ends them.
    std::vector<std::uint32_t> fallback(needle.size(), 0);
    // k is the length of the prefix matched so far. To show it on a short needle, "aabaaa" gives
    // 0, 1, 0, 1, 2, 2: at the last character k drops from 2 to fallback[1] = 1, matches there and
    // becomes 2 again.
    for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
        while (k > 0 && needle[i] != needle[k]) k = fallback[k - 1];
        if (needle[i] == needle[k]) ++k;
        fallback[i] = static_cast<std::uint32_t>(k);
    }
    // On a mismatch only k falls back while i stays. As k grows by at most one for each character,
    // the fallbacks cannot outnumber the characters read.
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != needle[k]) k = fallback[k - 1];
        if (text[i] == needle[k]) ++k;
        // Returning as soon as k reaches the needle's size also keeps needle[k] in range on the
        // next round.
        if (k == needle.size()) return true;
    }
    return false;
}

}  // namespace

// ---- the common steps

TAGPValuePtr TAGPredicate::evaluate(const TAGFunctionParameters& parameters) {
    bool answer = false;
    bool anyDefault = false;
    // Looks at every parameter, not just the two arguments: a regex whose ignore_case is the
    // default value answers false too.
    for (const auto& [key, value] : parameters) anyDefault |= value == TAGTypes::defaultValue();
    auto arg0 = parameters.find(arg0Key());
    auto arg1 = parameters.find(arg1Key());
    // An argument that is present but holds a null pointer counts as missing, so the converters
    // get two real values.
    if (!anyDefault && arg0 != parameters.end() && arg1 != parameters.end() && arg0->second && arg1->second)
        answer = evaluateNoDefaultValues(arg0->second, arg1->second, parameters);
    return TAGTypes::objectToValue(TAGBoolean::booleanWithBool(answer));
}

bool TAGStringPredicate::evaluateNoDefaultValues(const TAGPValuePtr& arg0, const TAGPValuePtr& arg1,
                                                 const TAGFunctionParameters& parameters) {
    TAGString* a = TAGTypes::valueToString(arg0);
    TAGString* b = TAGTypes::valueToString(arg1);
    // Compares pointers, not text: the shared default string marks a failed conversion, and equal
    // text held in another object passes.
    if (a == TAGTypes::defaultString() || b == TAGTypes::defaultString()) return false;
    return evaluateWithArg0(a->string(), b->string(), parameters);
}

bool TAGNumberPredicate::evaluateNoDefaultValues(const TAGPValuePtr& arg0, const TAGPValuePtr& arg1,
                                                 const TAGFunctionParameters& parameters) {
    TAGNumber* a = TAGTypes::valueToNumber(arg0);
    TAGNumber* b = TAGTypes::valueToNumber(arg1);
    // By identity again, so the numeric value of the default plays no part.
    if (a == TAGTypes::defaultNumber() || b == TAGTypes::defaultNumber()) return false;
    return evaluateWithArg0(a, b, parameters);
}

std::optional<int> TAGNumberPredicate::compare(TAGNumber* a, TAGNumber* b) {
    // Integers past 2^53 differ where their doubles do not.
    if (!a->isFloatingType() && !b->isFloatingType())
        return a->int64Value() < b->int64Value() ? -1 : a->int64Value() > b->int64Value() ? 1 : 0;
    // One floating operand is enough to get here. The integer 9007199254740993 against the
    // floating 9007199254740992 gives 0, as the integer rounds to the same double.
    const double x = a->doubleValue(), y = b->doubleValue();
    if (x != x || y != y) return std::nullopt;  // NaN has no order
    return x < y ? -1 : x > y ? 1 : 0;
}

// ---- strings

bool TAGContains::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGFunctionParameters&) {
    return contains(arg0, arg1);
}

bool TAGEndsWith::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGFunctionParameters&) {
    // The size test must come first, since the unsigned offset would wrap for a longer suffix. For
    // "main.js" and ".js" it compares 3 characters from offset 4.
    return arg0.size() >= arg1.size() && arg0.compare(arg0.size() - arg1.size(), arg1.size(), arg1) == 0;
}

bool TAGEquals::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGFunctionParameters&) {
    return arg0 == arg1;
}

bool TAGRegex::evaluateWithArg0(const std::string& arg0, const std::string& arg1,
                                const TAGFunctionParameters& parameters) {
    if (arg1.empty()) return true;
    auto ignore = parameters.find(ignoreCaseKey());
    const bool ignoreCase = ignore != parameters.end() && TAGTypes::valueToBoolean(ignore->second)->boolValue();
    // Only the presence of a match counts, not its groups. A pattern that is refused, does not
    // compile or hits a matching limit gives no value and so answers false.
    return TAGRegularExpression::firstMatch(arg0, arg1, ignoreCase).has_value();
}

bool TAGStartsWith::evaluateWithArg0(const std::string& arg0, const std::string& arg1, const TAGFunctionParameters&) {
    // Searching backwards from position 0 can match only at the start, so a long text is not
    // scanned to its end.
    return arg0.rfind(arg1, 0) == 0;
}

// ---- numbers

bool TAGGreaterEquals::evaluateWithArg0(TAGNumber* arg0, TAGNumber* arg1, const TAGFunctionParameters&) {
    auto ordering = compare(arg0, arg1);
    // The ordering is empty for NaN and must be tested before it is read; with NaN on either side,
    // both >= and <= are therefore false.
    return ordering && *ordering >= 0;
}

bool TAGGreaterThan::evaluateWithArg0(TAGNumber* arg0, TAGNumber* arg1, const TAGFunctionParameters&) {
    auto ordering = compare(arg0, arg1);
    return ordering && *ordering > 0;
}

bool TAGLessEquals::evaluateWithArg0(TAGNumber* arg0, TAGNumber* arg1, const TAGFunctionParameters&) {
    auto ordering = compare(arg0, arg1);
    return ordering && *ordering <= 0;
}

bool TAGLessThan::evaluateWithArg0(TAGNumber* arg0, TAGNumber* arg1, const TAGFunctionParameters&) {
    auto ordering = compare(arg0, arg1);
    return ordering && *ordering < 0;
}

// ---- the set a runtime registers

namespace {

// Returns the base pointer whatever T is, so that every instantiation has the one function type
// the table stores.
template <class T>
TAGPredicate* makePredicate() {
    return platform::makeAutoreleased<T>();
}

// By id, in the order of registration.
constexpr struct {
    // Has to equal the functionId of the class that make builds, because lookup goes by this
    // string while the object carries its own.
    const char* id;
    TAGPredicate* (*make)();
} kPredicates[] = {
    {"_cn", makePredicate<TAGContains>},    {"_ew", makePredicate<TAGEndsWith>},
    {"_eq", makePredicate<TAGEquals>},      {"_ge", makePredicate<TAGGreaterEquals>},
    {"_gt", makePredicate<TAGGreaterThan>}, {"_le", makePredicate<TAGLessEquals>},
    {"_lt", makePredicate<TAGLessThan>},    {"_re", makePredicate<TAGRegex>},
    {"_sw", makePredicate<TAGStartsWith>},
};

}  // namespace

TAGPredicate* TAGPredicate::predicateWithFunctionId(const std::string& id) {
    for (const auto& predicate : kPredicates)
        if (id == predicate.id) return predicate.make();
    return nullptr;
}

std::vector<platform::Ref<TAGPredicate>> TAGPredicate::allPredicates() {
    std::vector<platform::Ref<TAGPredicate>> all;
    // Each predicate goes straight into a Ref, which keeps it alive after its autorelease ends.
    for (const auto& predicate : kPredicates) all.push_back(predicate.make());
    return all;
}
