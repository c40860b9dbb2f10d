#include "tagmanager/TAGMacroHandlers.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <random>

#include "platform/crypto/Digest.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/Locale.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"
#include "tagmanager/TAGAdIdAccess.h"
#include "tagmanager/TAGExperimentMacroHelper.h"
#include "tagmanager/TAGRegularExpression.h"
#include "tagmanager/TAGValueEscapeUtil.h"
#include "tagmanager/container/TAGClickReferrer.h"
#include "tagmanager/util/TAGBase16.h"
#include "tagmanager/util/TAGBase64Encoder.h"
#include "tagmanager/util/TAGEvaluationBudget.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

using platform::Ref;
using tagmanager::TAGPValue;

namespace {

const TAGPValuePtr& fail() { return TAGTypes::defaultValue(); }

// The parameter, or null when absent.
TAGPValuePtr get(const TAGFunctionParameters& p, const char* key) {
    auto found = p.find(key);
    return found == p.end() ? nullptr : found->second;
}
bool absentOrDefault(const TAGPValuePtr& v) { return !v || v == TAGTypes::defaultValue(); }
std::string stringOf(const TAGPValuePtr& v) { return TAGTypes::valueToString(v)->string(); }
std::string stringOr(const TAGFunctionParameters& p, const char* key, const std::string& fallback) {
    auto v = get(p, key);
    return v ? stringOf(v) : fallback;
}
TAGPValuePtr stringValue(const std::string& s) { return TAGTypes::objectToValue(TAGString::stringWithString(s)); }
TAGPValuePtr integerValue(std::int64_t n) { return TAGTypes::objectToValue(TAGNumber::numberWithLongLong(n)); }

platform::Data utf8(const std::string& s) { return platform::Data(s.begin(), s.end()); }

TAGPValuePtr encode(const TAGFunctionParameters& p) {
    const std::string input = stringOf(get(p, "arg0"));
    if (input.empty()) return fail();
    const std::string inputFormat = stringOr(p, "input_format", "text");
    const std::string outputFormat = stringOr(p, "output_format", "base16");
    auto noPaddingValue = get(p, "no_padding");
    const bool noPadding = noPaddingValue && TAGTypes::valueToBoolean(noPaddingValue)->boolValue();

    platform::Data bytes;
    if (inputFormat == "text") {
        bytes = utf8(input);
    } else if (inputFormat == "base16") {
        try {
            bytes = TAGBase16::decode(input);
        } catch (const platform::Exception&) {
            TAGLog::error("Encode: invalid input: " + TAGLimits::excerpt(input));
            return fail();
        }
    } else if (inputFormat == "base64" || inputFormat == "base64url") {
        auto decoded = inputFormat == "base64" ? TAGBase64Encoder::decode(input, noPadding)
                                               : TAGBase64Encoder::decodeWebSafe(input, noPadding);
        if (decoded) bytes = std::move(*decoded);
    } else {
        TAGLog::error("Encode: unknown input format: " + TAGLimits::excerpt(inputFormat));
        return fail();
    }

    if (outputFormat == "base16") return stringValue(TAGBase16::encode(bytes));
    if (outputFormat == "base64") return stringValue(TAGBase64Encoder::encode(bytes, noPadding));
    if (outputFormat == "base64url") return stringValue(TAGBase64Encoder::encodeWebSafe(bytes, noPadding));
    TAGLog::error("Encode: unknown output format: " + TAGLimits::excerpt(outputFormat));
    return fail();
}

TAGPValuePtr hash(const TAGFunctionParameters& p) {
    auto arg0 = get(p, "arg0");
    if (absentOrDefault(arg0)) return fail();
    const std::string input = stringOf(arg0);
    const std::string algorithm = stringOr(p, "algorithm", "MD5");
    const std::string inputFormat = stringOr(p, "input_format", "text");

    platform::Data bytes;
    if (inputFormat == "text") {
        bytes = utf8(input);
    } else if (inputFormat == "base16") {
        // Malformed digits are bad input like any other, not an error to
        // hand to whoever pushed the event.
        try {
            bytes = TAGBase16::decode(input);
        } catch (const platform::Exception&) {
            TAGLog::error("Hash: invalid input: " + TAGLimits::excerpt(input));
            return fail();
        }
    } else {
        TAGLog::error("Hash: unknown input format: " + TAGLimits::excerpt(inputFormat));
        return fail();
    }

    // Never destroyed: macros are evaluated on any thread until the process ends.
    static const std::map<std::string, platform::DigestAlgorithm>& algorithms =
        *new std::map<std::string, platform::DigestAlgorithm>{{"MD5", platform::DigestAlgorithm::MD5},
                                                              {"SHA-1", platform::DigestAlgorithm::SHA1},
                                                              {"SHA-256", platform::DigestAlgorithm::SHA256},
                                                              {"SHA-384", platform::DigestAlgorithm::SHA384},
                                                              {"SHA-512", platform::DigestAlgorithm::SHA512}};
    auto found = algorithms.find(algorithm);
    if (found == algorithms.end()) {
        TAGLog::error("Hash error. Algorithm: " + TAGLimits::excerpt(algorithm));
        return fail();
    }
    return stringValue(TAGBase16::encode(platform::digest(found->second, bytes)));
}

TAGPValuePtr join(const TAGFunctionParameters& p) {
    const std::string itemSeparator = stringOr(p, "item_separator", "");
    const std::string keyValueSeparator = stringOr(p, "key_value_separator", "=");
    std::function<std::string(const std::string&)> escape = [](const std::string& s) { return s; };
    if (auto mode = get(p, "escape")) {
        const std::string word = stringOf(mode);
        if (word == "url") {
            escape = TAGValueEscapeUtil::urlEncode;
        } else if (word == "backslash") {
            std::string special;
            for (char c : itemSeparator + keyValueSeparator)
                if (c != '\\' && special.find(c) == std::string::npos) special += c;
            escape = [special](const std::string& s) {
                std::string out;
                for (char c : s) {
                    if (c == '\\')
                        out += '\\';
                    else if (special.find(c) != std::string::npos)
                        out += '\\';
                    out += c;
                }
                return out;
            };
        } else {
            TAGLog::error("Joiner: unsupported escape type");
            return fail();
        }
    }
    auto arg0 = get(p, "arg0");
    // The parts of an item are aliases into the value, not copies.
    auto one = [&](const TAGPValue& v) { return escape(stringOf(TAGPValuePtr(arg0, &v))); };
    // A long separator between many items makes a string far longer than
    // all of them: each item is charged to the evaluation, with its
    // separators, before it is added.
    std::vector<std::string> items;
    std::size_t length = 0;
    auto charge = [&](std::size_t itemLength) {
        const std::size_t more = itemLength + (items.empty() ? 0 : itemSeparator.size());
        length += more;
        return TAGEvaluationBudget::spend(more);
    };
    if (arg0->type() == TAGPValue::LIST) {
        for (const TAGPValue& item : arg0->list_item()) {
            std::string text = one(item);
            if (!charge(text.size())) return fail();
            items.push_back(std::move(text));
        }
    } else if (arg0->type() == TAGPValue::MAP) {
        // Keys without a value have nothing to join and are left out.
        const int count = std::min(arg0->map_key_size(), arg0->map_value_size());
        for (int i = 0; i < count; ++i) {
            const std::string key = one(arg0->map_key(i)), value = one(arg0->map_value(i));
            if (!charge(key.size() + keyValueSeparator.size() + value.size())) return fail();
            items.push_back(key + keyValueSeparator + value);
        }
    } else {
        std::string text = escape(stringOf(arg0));
        if (!charge(text.size())) return fail();
        items.push_back(std::move(text));
    }
    std::string out;
    out.reserve(length);
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += itemSeparator;
        out += items[i];
    }
    return stringValue(out);
}

TAGPValuePtr randomNumber(const TAGFunctionParameters& p) {
    double minimum = 0, maximum = 2147483647;
    auto minValue = get(p, "min"), maxValue = get(p, "max");
    if (!absentOrDefault(minValue) && !absentOrDefault(maxValue)) {
        TAGNumber *lo = TAGTypes::valueToNumber(minValue), *hi = TAGTypes::valueToNumber(maxValue);
        if (lo != TAGTypes::defaultNumber() && hi != TAGTypes::defaultNumber() &&
            lo->doubleValue() <= hi->doubleValue()) {
            minimum = lo->doubleValue();
            maximum = hi->doubleValue();
        }
    }
    // From the minimum up to, not including, the maximum (equal bounds give
    // the minimum); ranges past 32 bits as a fraction of the whole width.
    const double range = std::round(maximum - minimum);
    double drawn;
    if (range <= 4294967295.0) {
        drawn = minimum + TAGExperimentMacroHelper::uniformBelow(static_cast<std::uint32_t>(range));
    } else {
        const std::uint64_t high = TAGExperimentMacroHelper::uniformBelow(4294967295u);
        const std::uint64_t low = TAGExperimentMacroHelper::uniformBelow(4294967295u);
        const double fraction = std::ldexp(static_cast<double>((high << 32) | low), -64);
        drawn = minimum + std::round((maximum - minimum) * fraction);
    }
    // Truncated toward zero; a double beyond 64 bits saturates.
    return integerValue(TAGNumber::numberWithDouble(drawn)->int64Value());
}

TAGPValuePtr regexGroup(const TAGFunctionParameters& p) {
    auto text = get(p, "arg0"), pattern = get(p, "arg1");
    if (absentOrDefault(text) || absentOrDefault(pattern)) return fail();
    std::int64_t group = 1;
    if (auto groupValue = get(p, "group")) {
        TAGNumber* number = TAGTypes::valueToNumber(groupValue);
        if (number == TAGTypes::defaultNumber()) {
            TAGLog::error("Invalid group number: " + TAGLimits::excerpt(stringOf(groupValue)));
            return fail();
        }
        group = static_cast<std::int32_t>(number->int64Value());
        if (group < 0) return fail();
    }
    auto ignore = get(p, "ignore_case");
    bool compiled = false;
    auto match = TAGRegularExpression::firstMatch(stringOf(text), stringOf(pattern),
                                                  ignore && TAGTypes::valueToBoolean(ignore)->boolValue(), &compiled);
    if (!compiled) {
        TAGLog::error("Invalid regex pattern: " + TAGLimits::excerpt(stringOf(pattern)));
        return fail();
    }
    if (!match || static_cast<std::size_t>(group) >= match->size() || !(*match)[group]) return fail();
    return stringValue(*(*match)[group]);
}

TAGPValuePtr appName(const TAGFunctionParameters&) {
    const platform::Value name = platform::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleName");
    if (name.isString() && !name.stringValue().empty()) return stringValue(name.stringValue());
    auto identifier = platform::Bundle::mainBundle()->bundleIdentifier();
    if (identifier && !identifier->empty()) return stringValue(*identifier);
    TAGLog::error("Application name cannot be retrieved.");
    return fail();
}

TAGPValuePtr language(const TAGFunctionParameters&) {
    auto languages = platform::Locale::preferredLanguages();
    if (languages.empty()) return fail();
    std::string first = languages.front();
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return stringValue(first);
}

// The main screen in pixels, "<width>x<height>": each side in points times the
// scale, as a 32-bit float rounded up.
TAGPValuePtr resolution(const TAGFunctionParameters&) {
    platform::Screen* screen = platform::Screen::mainScreen();
    const platform::Rect bounds = screen->bounds();
    const double scale = screen->scale();
    const int width = static_cast<int>(std::ceil(static_cast<float>(bounds.width() * scale)));
    const int height = static_cast<int>(std::ceil(static_cast<float>(bounds.height() * scale)));
    return stringValue(platform::format("%dx%d", width, height));
}

// The application's provider's advertising identifier, when it has one.
TAGPValuePtr advertiserId(const TAGFunctionParameters&) {
    const std::string id = TAGAdIdAccess::currentId();
    return id.empty() ? fail() : stringValue(id);
}

std::vector<Ref<TAGBuiltInMacro>> statelessMacros() {
    using M = TAGBuiltInMacro;
    auto constant = [](TAGPValuePtr v) { return [v](const TAGFunctionParameters&) { return v; }; };
    return {
        M::macro("_adi", {}, true, advertiserId),
        M::macro("_ate", {}, true,
                 [](const TAGFunctionParameters&) {
                     return TAGTypes::objectToValue(TAGBoolean::booleanWithBool(TAGAdIdAccess::currentTrackingFlag()));
                 }),
        M::macro("_ai", {}, true,
                 [](const TAGFunctionParameters&) {
                     auto id = platform::Bundle::mainBundle()->bundleIdentifier();
                     return id ? stringValue(*id) : fail();
                 }),
        M::macro("_an", {}, true, appName),
        M::macro("_av", {}, true,
                 [](const TAGFunctionParameters&) {
                     const auto& v =
                         platform::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleShortVersionString");
                     return v.isString() ? stringValue(v.stringValue()) : fail();
                 }),
        M::macro("_c", {"value"}, true, [](const TAGFunctionParameters& p) { return get(p, "value"); }),
        M::macro("_enc", {"arg0"}, true, encode),
        M::macro("_ptmv", {}, true, constant(stringValue(TAGMacroHandlers::kPtmVersion))),
        M::macro("_hsh", {"arg0"}, true, hash),
        M::macro("_jn", {"arg0"}, true, join),
        M::macro("_l", {}, false, language),
        M::macro("_awid", {}, true, advertiserId),
        M::macro("_awcr", {"conversion_id"}, true,
                 [](const TAGFunctionParameters& p) {
                     auto component = get(p, "component");
                     auto referrer = TAGClickReferrerUtil::clickReferrerForConversionId(
                         stringOf(get(p, "conversion_id")),
                         component ? std::optional<std::string>(stringOf(component)) : std::nullopt);
                     return referrer ? stringValue(*referrer) : fail();
                 }),
        M::macro("_p", {}, true, constant(stringValue("iOS"))),
        M::macro("_r", {}, false, randomNumber),
        M::macro("_reg", {"arg0", "arg1"}, true, regexGroup),
        M::macro("_rv", {}, true, constant(integerValue(TAGMacroHandlers::kRuntimeVersionNumber))),
        M::macro("_t", {}, false,
                 [](const TAGFunctionParameters&) {
                     using namespace std::chrono;
                     return integerValue(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
                 }),
        // The device's facts, read at evaluation from the active device.
        M::macro("_dn", {}, true,
                 [](const TAGFunctionParameters&) { return stringValue(platform::Device::current()->model()); }),
        M::macro(
            "_ov", {}, true,
            [](const TAGFunctionParameters&) { return stringValue(platform::Device::current()->systemVersion()); }),
        M::macro(
            "_sv", {}, true,
            [](const TAGFunctionParameters&) { return stringValue(platform::Device::current()->systemVersion()); }),
        M::macro("_rs", {}, true, resolution),
    };
}

}  // namespace

TAGBuiltInMacro* TAGBuiltInMacro::macro(std::string functionId, std::set<std::string> requiredKeys, bool cacheable,
                                        Evaluate evaluate) {
    return platform::makeAutoreleased<TAGBuiltInMacro>(std::move(functionId), std::move(requiredKeys), cacheable,
                                                       std::move(evaluate));
}

std::vector<Ref<TAGBuiltInMacro>> TAGMacroHandlers::builtInMacros(const std::string& containerVersion,
                                                                  Ref<TAGDataLayer> dataLayer,
                                                                  CurrentEvent currentEvent) {
    auto all = statelessMacros();
    all.push_back(TAGBuiltInMacro::macro(
        "_ctv", {}, true, [v = stringValue(containerVersion)](const TAGFunctionParameters&) { return v; }));
    all.push_back(TAGBuiltInMacro::macro("_v", {"name"}, false, [dataLayer](const TAGFunctionParameters& p) {
        auto object = dataLayer ? dataLayer->get(stringOf(get(p, "name"))) : nullptr;
        if (!object) {
            auto fallback = get(p, "default_value");
            return fallback ? fallback : fail();
        }
        if (object.get() == TAGNull::null()) return fail();
        return TAGTypes::objectToValue(object);
    }));
    all.push_back(TAGBuiltInMacro::macro("_e", {}, false, [currentEvent](const TAGFunctionParameters&) {
        auto event = currentEvent ? currentEvent() : std::nullopt;
        return event ? stringValue(*event) : fail();
    }));
    return all;
}

Ref<TAGBuiltInMacro> TAGMacroHandlers::macroWithFunctionId(const std::string& functionId) {
    for (auto& macro : statelessMacros())
        if (macro->instanceFunctionId() == functionId) return macro;
    return nullptr;
}
