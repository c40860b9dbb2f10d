#include "tagmanager/TAGPredicate.h"

#include <cstdint>
#include <functional>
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
    if (needle.size() <= kShortNeedle) return text.find(needle) != std::string::npos;
    if (needle.size() > text.size()) return false;
    // fallback[i]: the length of the longest proper prefix of the needle's
    // first i + 1 characters that also ends them.
    std::vector<std::uint32_t> fallback(needle.size(), 0);
    for (std::size_t i = 1, k = 0; i < needle.size(); ++i) {
        while (k > 0 && needle[i] != needle[k]) k = fallback[k - 1];
        if (needle[i] == needle[k]) ++k;
        fallback[i] = static_cast<std::uint32_t>(k);
    }
    for (std::size_t i = 0, k = 0; i < text.size(); ++i) {
        while (k > 0 && text[i] != needle[k]) k = fallback[k - 1];
        if (text[i] == needle[k]) ++k;
        if (k == needle.size()) return true;
    }
    return false;
}

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

// Both arguments as strings; false when either conversion failed.
class StringPredicate : public TAGPredicate {
public:
    using Compare = std::function<bool(const std::string&, const std::string&, const TAGFunctionParameters&)>;
    StringPredicate(const std::string& id, Compare compare) : TAGPredicate(id), _compare(std::move(compare)) {}

protected:
    bool evaluateNoDefaultValues(const TAGPValuePtr& arg0, const TAGPValuePtr& arg1,
                                 const TAGFunctionParameters& parameters) override {
        TAGString* a = TAGTypes::valueToString(arg0);
        TAGString* b = TAGTypes::valueToString(arg1);
        if (a == TAGTypes::defaultString() || b == TAGTypes::defaultString()) return false;
        return _compare(a->string(), b->string(), parameters);
    }

private:
    Compare _compare;
};

// Both arguments as numbers, compared by value; false when either fails.
class NumberPredicate : public TAGPredicate {
public:
    using Compare = std::function<bool(int ordering)>;
    NumberPredicate(const std::string& id, Compare compare) : TAGPredicate(id), _compare(std::move(compare)) {}

protected:
    bool evaluateNoDefaultValues(const TAGPValuePtr& arg0, const TAGPValuePtr& arg1,
                                 const TAGFunctionParameters&) override {
        TAGNumber* a = TAGTypes::valueToNumber(arg0);
        TAGNumber* b = TAGTypes::valueToNumber(arg1);
        if (a == TAGTypes::defaultNumber() || b == TAGTypes::defaultNumber()) return false;
        // Two integers compare exactly; otherwise as doubles.
        if (!a->isFloatingType() && !b->isFloatingType())
            return _compare(a->int64Value() < b->int64Value() ? -1 : a->int64Value() > b->int64Value() ? 1 : 0);
        const double x = a->doubleValue(), y = b->doubleValue();
        if (x != x || y != y) return false;  // NaN has no order
        return _compare(x < y ? -1 : x > y ? 1 : 0);
    }

private:
    Compare _compare;
};

bool regexMatches(const std::string& text, const std::string& pattern, const TAGFunctionParameters& parameters) {
    if (pattern.empty()) return true;
    auto ignore = parameters.find(TAGPredicate::ignoreCaseKey());
    const bool ignoreCase = ignore != parameters.end() && TAGTypes::valueToBoolean(ignore->second)->boolValue();
    return TAGRegularExpression::firstMatch(text, pattern, ignoreCase).has_value();
}

}  // namespace

TAGPValuePtr TAGPredicate::evaluate(const TAGFunctionParameters& parameters) {
    bool answer = false;
    bool anyDefault = false;
    for (const auto& [key, value] : parameters) anyDefault |= value == TAGTypes::defaultValue();
    auto arg0 = parameters.find(arg0Key());
    auto arg1 = parameters.find(arg1Key());
    if (!anyDefault && arg0 != parameters.end() && arg1 != parameters.end() && arg0->second && arg1->second)
        answer = evaluateNoDefaultValues(arg0->second, arg1->second, parameters);
    return TAGTypes::objectToValue(TAGBoolean::booleanWithBool(answer));
}

TAGPredicate* TAGPredicate::predicateWithFunctionId(const std::string& id) {
    auto string = [&](StringPredicate::Compare compare) {
        return platform::makeAutoreleased<StringPredicate>(id, std::move(compare));
    };
    auto number = [&](NumberPredicate::Compare compare) {
        return platform::makeAutoreleased<NumberPredicate>(id, std::move(compare));
    };
    using P = const TAGFunctionParameters&;
    if (id == "_cn") return string([](const std::string& a, const std::string& b, P) { return contains(a, b); });
    if (id == "_ew") return string([](const std::string& a, const std::string& b, P) { return endsWith(a, b); });
    if (id == "_eq") return string([](const std::string& a, const std::string& b, P) { return a == b; });
    if (id == "_re") return string(regexMatches);
    if (id == "_sw") return string([](const std::string& a, const std::string& b, P) { return a.rfind(b, 0) == 0; });
    if (id == "_ge") return number([](int o) { return o >= 0; });
    if (id == "_gt") return number([](int o) { return o > 0; });
    if (id == "_le") return number([](int o) { return o <= 0; });
    if (id == "_lt") return number([](int o) { return o < 0; });
    return nullptr;
}

std::vector<platform::Ref<TAGPredicate>> TAGPredicate::allPredicates() {
    std::vector<platform::Ref<TAGPredicate>> all;
    for (const char* id : {"_cn", "_ew", "_eq", "_ge", "_gt", "_le", "_lt", "_re", "_sw"})
        all.push_back(predicateWithFunctionId(id));
    return all;
}
