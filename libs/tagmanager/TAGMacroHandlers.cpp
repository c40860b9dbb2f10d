/*
 * Computes the values of the built-in macros: facts of the application and device, values of the
 * container and data layer, encodings, digests, joins, regular-expression groups and random
 * numbers. Parameters arrive as a map of values, are converted through TAGTypes, and the result
 * goes back as a value; missing or unusable input generally ends in the shared default value, with
 * a log line where the cause is worth telling. The makers at the end create the macros without
 * state from a table, while the container version, data layer and event macros must first be given
 * their source.
 */
#include "tagmanager/TAGMacroHandlers.h"

#include <chrono>
#include <cmath>
#include <exception>
#include <functional>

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
#include "tagmanager/TAGRuntime.h"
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

// The result that stands for "no value". It is one shared object, so absentOrDefault can recognise
// it by its pointer when it comes in as a parameter.
const TAGPValuePtr& fail() { return TAGTypes::defaultValue(); }

// The parameter, or null when absent.
TAGPValuePtr get(const TAGFunctionParameters& p, const char* key) {
    auto found = p.find(key);
    return found == p.end() ? nullptr : found->second;
}
// Compares pointers, not contents: a separate value with the same text as the default still counts
// as given.
bool absentOrDefault(const TAGPValuePtr& v) { return !v || v == TAGTypes::defaultValue(); }
std::string stringOf(const TAGPValuePtr& v) { return TAGTypes::valueToString(v)->string(); }
// The fallback covers an absent key only. A key that is present is used even if its text is empty,
// so an empty format name is an unknown format and not the default one.
std::string stringOr(const TAGFunctionParameters& p, const char* key, const std::string& fallback) {
    auto v = get(p, key);
    return v ? stringOf(v) : fallback;
}
TAGPValuePtr stringValue(const std::string& s) { return TAGTypes::objectToValue(TAGString::stringWithString(s)); }
TAGPValuePtr integerValue(std::int64_t n) { return TAGTypes::objectToValue(TAGNumber::numberWithLongLong(n)); }

// Takes the bytes of the string as they are, zero bytes included, without checking that they form
// valid UTF-8.
platform::Data utf8(const std::string& s) { return platform::Data(s.begin(), s.end()); }

// The application's provider's advertising identifier, when it has one.
TAGPValuePtr advertiserId() {
    const std::string id = TAGAdIdAccess::currentId();
    return id.empty() ? fail() : stringValue(id);
}

// Read at evaluation from the active device.
TAGPValuePtr systemVersion() { return stringValue(platform::Device::current()->systemVersion()); }

}  // namespace

// ---- the application's and the device's facts

TAGPValuePtr TAGAdvertiserId::evaluate(const TAGFunctionParameters&) { return advertiserId(); }

// Gives the same identifier as TAGAdvertiserId; the two macros differ in their function ids, not
// in their source.
TAGPValuePtr TAGMobileAdUniqueIdMacro::evaluate(const TAGFunctionParameters&) { return advertiserId(); }

TAGPValuePtr TAGAdvertisingTrackingEnabledMacro::evaluate(const TAGFunctionParameters&) {
    return TAGTypes::objectToValue(TAGBoolean::booleanWithBool(TAGAdIdAccess::currentTrackingFlag()));
}

TAGPValuePtr TAGAdClickReferrer::evaluate(const TAGFunctionParameters& p) {
    auto component = get(p, componentKey());
    // The component is passed as an optional, so that a call without one stays distinct from a
    // call whose component is empty text.
    auto referrer = TAGClickReferrerUtil::clickReferrerForConversionId(
        stringOf(get(p, conversionIdKey())),
        component ? std::optional<std::string>(stringOf(component)) : std::nullopt);
    return referrer ? stringValue(*referrer) : fail();
}

TAGPValuePtr TAGAppId::evaluate(const TAGFunctionParameters&) {
    auto id = platform::Bundle::mainBundle()->bundleIdentifier();
    return id ? stringValue(*id) : fail();
}

TAGPValuePtr TAGAppName::evaluate(const TAGFunctionParameters&) {
    const platform::Value name = platform::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleName");
    // A name that is missing, not a string or empty falls through to the bundle identifier; the
    // error is logged only when that is unusable too.
    if (name.isString() && !name.stringValue().empty()) return stringValue(name.stringValue());
    auto identifier = platform::Bundle::mainBundle()->bundleIdentifier();
    if (identifier && !identifier->empty()) return stringValue(*identifier);
    TAGLog::error("Application name cannot be retrieved.");
    return fail();
}

TAGPValuePtr TAGAppVersion::evaluate(const TAGFunctionParameters&) {
    const auto& v = platform::Bundle::mainBundle()->objectForInfoDictionaryKey("CFBundleShortVersionString");
    // An empty version string is returned as it stands, unlike an empty application name, and a
    // missing one fails without a log line.
    return v.isString() ? stringValue(v.stringValue()) : fail();
}

TAGPValuePtr TAGDeviceName::evaluate(const TAGFunctionParameters&) {
    return stringValue(platform::Device::current()->model());
}

TAGPValuePtr TAGOsVersion::evaluate(const TAGFunctionParameters&) { return systemVersion(); }

// The same reading as TAGOsVersion: the system's version, not that of this library, which
// TAGPtmVersionMacro and TAGRuntimeVersion give.
TAGPValuePtr TAGSdkVersion::evaluate(const TAGFunctionParameters&) { return systemVersion(); }

TAGPValuePtr TAGLanguage::evaluate(const TAGFunctionParameters&) {
    auto languages = platform::Locale::preferredLanguages();
    if (languages.empty()) return fail();
    std::string first = languages.front();
    // "en-US" becomes "en-us". The cast to unsigned char is needed because tolower is undefined
    // for negative values, which bytes above 127 would be where char is signed.
    for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return stringValue(first);
}

TAGPValuePtr TAGPlatform::evaluate(const TAGFunctionParameters&) { return stringValue("iOS"); }

TAGPValuePtr TAGPtmVersionMacro::evaluate(const TAGFunctionParameters&) { return stringValue(kVersion); }

TAGPValuePtr TAGRuntimeVersion::evaluate(const TAGFunctionParameters&) { return integerValue(versionNumber()); }

// Each side in points times the scale, as a 32-bit float rounded up.
TAGPValuePtr TAGResolution::evaluate(const TAGFunctionParameters&) {
    platform::Screen* screen = platform::Screen::mainScreen();
    const platform::Rect bounds = screen->bounds();
    const double scale = screen->scale();
    // At scale 2, 375 by 667 points give "750x1334". Narrowing to float before rounding up drops
    // tiny excesses of the double product: 1080.0000001 becomes 1080 and not 1081.
    const int width = static_cast<int>(std::ceil(static_cast<float>(bounds.width() * scale)));
    const int height = static_cast<int>(std::ceil(static_cast<float>(bounds.height() * scale)));
    return stringValue(platform::format("%dx%d", width, height));
}

TAGPValuePtr TAGTime::evaluate(const TAGFunctionParameters&) {
    using namespace std::chrono;
    // Wall-clock milliseconds since 1970; the value can go backwards when the device's clock is
    // set.
    return integerValue(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

// ---- values of the container and its evaluation

TAGPValuePtr TAGConstantMacro::evaluate(const TAGFunctionParameters& p) { return get(p, valueKey()); }

// Run by the initialiser that builtInMacros passes to platform::make, whose bool result reports
// success; there is nothing here that can fail.
bool TAGContainerVersionMacro::initWithVersion(std::string version) {
    _version = std::move(version);
    return true;
}

TAGPValuePtr TAGContainerVersionMacro::evaluate(const TAGFunctionParameters&) { return stringValue(_version); }

bool TAGDataLayerMacro::initWithDataLayer(Ref<TAGDataLayer> dataLayer) {
    _dataLayer = std::move(dataLayer);
    return true;
}

TAGPValuePtr TAGDataLayerMacro::evaluate(const TAGFunctionParameters& p) {
    auto object = _dataLayer ? _dataLayer->get(stringOf(get(p, nameKey()))) : nullptr;
    // Only an absent name takes the call's own default value; without one the shared default is
    // the answer. A missing data layer counts as absent too.
    if (!object) {
        auto fallback = get(p, defaultValueKey());
        return fallback ? fallback : fail();
    }
    // A null stored in the data layer is a present value, so the call's default value is not used
    // for it.
    if (object.get() == TAGNull::null()) return fail();
    return TAGTypes::objectToValue(object);
}

TAGEventMacro::TAGEventMacro() : TAGFunctionCallImplementation(functionId(), {}) {}
TAGEventMacro::~TAGEventMacro() = default;

// The macro holds the runtime weakly and locks it for each use, so a runtime that owns its macros
// is not kept alive by them in turn.
bool TAGEventMacro::initWithRuntime(TAGRuntime* runtime) {
    _runtime = runtime;
    return true;
}

Ref<TAGRuntime> TAGEventMacro::runtime() const { return _runtime.lock(); }

TAGPValuePtr TAGEventMacro::evaluate(const TAGFunctionParameters&) {
    // The locked reference keeps the runtime alive for the rest of the call. A runtime that is
    // gone and a runtime with no current event end the same way, in the default value.
    auto runtime = _runtime.lock();
    auto event = runtime ? runtime->currentEventName() : std::nullopt;
    return event ? stringValue(*event) : fail();
}

// ---- encodings and digests

TAGPValuePtr TAGEncode::evaluate(const TAGFunctionParameters& p) {
    const std::string input = stringOf(get(p, arg0Key()));
    // Tested before the formats are read, so empty input fails without a log line even when a
    // format name is wrong as well.
    if (input.empty()) return fail();
    const std::string inputFormat = stringOr(p, inputFormatKey(), "text");
    const std::string outputFormat = stringOr(p, outputFormatKey(), "base16");
    auto noPaddingValue = get(p, noPaddingKey());
    // One flag serves both directions: it is handed to the base64 decoder and to the base64
    // encoder, and has no effect on text or base16.
    const bool noPadding = noPaddingValue && TAGTypes::valueToBoolean(noPaddingValue)->boolValue();

    platform::Data bytes;
    if (inputFormat == "text") {
        bytes = utf8(input);
    } else if (inputFormat == "base16") {
        // The decoder reports malformed digits by throwing; catching it here turns bad input into
        // one log line and the default value.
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

    // The text "Hi" is the bytes 48 and 69 in hexadecimal, so it gives "4869" as base16 and "SGk="
    // as padded base64. The web-safe form replaces "+" and "/" by "-" and "_".
    if (outputFormat == "base16") return stringValue(TAGBase16::encode(bytes));
    if (outputFormat == "base64") return stringValue(TAGBase64Encoder::encode(bytes, noPadding));
    if (outputFormat == "base64url") return stringValue(TAGBase64Encoder::encodeWebSafe(bytes, noPadding));
    TAGLog::error("Encode: unknown output format: " + TAGLimits::excerpt(outputFormat));
    return fail();
}

// The algorithm classes differ only in the digest they ask for. Each returns raw bytes; turning
// them into text is left to TAGHashMacro::evaluate.
platform::Data TAGMD5HashAlgorithm::hashData(const platform::Data& data) const {
    return platform::digest(platform::DigestAlgorithm::MD5, data);
}
platform::Data TAGSha1HashAlgorithm::hashData(const platform::Data& data) const {
    return platform::digest(platform::DigestAlgorithm::SHA1, data);
}
platform::Data TAGSha256HashAlgorithm::hashData(const platform::Data& data) const {
    return platform::digest(platform::DigestAlgorithm::SHA256, data);
}
platform::Data TAGSha384HashAlgorithm::hashData(const platform::Data& data) const {
    return platform::digest(platform::DigestAlgorithm::SHA384, data);
}
platform::Data TAGSha512HashAlgorithm::hashData(const platform::Data& data) const {
    return platform::digest(platform::DigestAlgorithm::SHA512, data);
}

// The keys are the names a container's call gives as its algorithm, hyphens included. Supporting
// another digest takes a class like those above and an entry here.
TAGHashMacro::TAGHashMacro()
    : TAGFunctionCallImplementation(functionId(), {arg0Key()}),
      _hashAlgorithms{{"MD5", platform::make<TAGMD5HashAlgorithm>()},
                      {"SHA-1", platform::make<TAGSha1HashAlgorithm>()},
                      {"SHA-256", platform::make<TAGSha256HashAlgorithm>()},
                      {"SHA-384", platform::make<TAGSha384HashAlgorithm>()},
                      {"SHA-512", platform::make<TAGSha512HashAlgorithm>()}} {}

platform::Data TAGHashMacro::hashAlgorithm(const platform::Data& data, const std::string& algorithm) const {
    auto found = _hashAlgorithms.find(algorithm);
    // An unknown name is reported by an exception, because an empty result would be encoded by the
    // caller as if it were a digest.
    if (found == _hashAlgorithms.end())
        throw platform::Exception("NoSuchAlgorithmException", "Unknown algorithm" + TAGLimits::excerpt(algorithm));
    return found->second->hashData(data);
}

TAGPValuePtr TAGHashMacro::evaluate(const TAGFunctionParameters& p) {
    auto arg0 = get(p, arg0Key());
    // A default value usually means that whatever should have supplied the input had nothing to
    // give; its digest would look like a real one, so none is made.
    if (absentOrDefault(arg0)) return fail();
    const std::string input = stringOf(arg0);
    const std::string algorithm = stringOr(p, algorithmKey(), "MD5");
    const std::string inputFormat = stringOr(p, inputFormatKey(), "text");

    platform::Data bytes;
    // Only "text" and "base16" are accepted here; the base64 names that TAGEncode knows end in the
    // unknown-format branch.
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

    try {
        // Base16 writes two characters per byte, so the 16 bytes of MD5 give 32 characters and the
        // 32 bytes of SHA-256 give 64.
        return stringValue(TAGBase16::encode(hashAlgorithm(bytes, algorithm)));
    } catch (const std::exception&) {
        TAGLog::error("Hash error. Algorithm: " + TAGLimits::excerpt(algorithm));
        return fail();
    }
}

// ---- joins, regular-expression groups, random numbers

TAGPValuePtr TAGJoinerMacro::evaluate(const TAGFunctionParameters& p) {
    // With "&" between items and the default "=" between key and value, a map of a to 1 and b to 2
    // gives "a=1&b=2". The separators themselves go in unescaped; only items, keys and values pass
    // through the escape function.
    const std::string itemSeparator = stringOr(p, itemSeparatorKey(), "");
    const std::string keyValueSeparator = stringOr(p, keyValueSeparatorKey(), "=");
    // Identity unless an escape mode is given; a mode other than "url" and "backslash" fails the
    // whole join instead of leaving the items unescaped.
    std::function<std::string(const std::string&)> escape = [](const std::string& s) { return s; };
    if (auto mode = get(p, escapeKey())) {
        const std::string word = stringOf(mode);
        if (word == "url") {
            escape = TAGValueEscapeUtil::urlEncode;
        } else if (word == "backslash") {
            // Gathers each separator character once. The backslash is left out because the
            // function below handles it by a test of its own, whether or not it is part of a
            // separator.
            std::string special;
            for (char c : itemSeparator + keyValueSeparator)
                if (c != '\\' && special.find(c) == std::string::npos) special += c;
            // The set is captured by value, since the local string is gone by the time the
            // function is called.
            escape = [special](const std::string& s) {
                std::string out;
                // With "," and "=" as separators, the text a,b\c becomes a\,b\\c. Doubling the
                // backslash keeps an original one distinct from one added here, so a reader can
                // undo the escaping.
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
    auto arg0 = get(p, arg0Key());
    // The parts of an item are aliases into the value, not copies.
    auto one = [&](const TAGPValue& v) { return escape(stringOf(TAGPValuePtr(arg0, &v))); };
    // A long separator between many items makes a string far longer than
    // all of them: each item is charged to the evaluation, with its
    // separators, before it is added.
    std::vector<std::string> items;
    // Sums the exact size of the result, separators between items included, so that the output can
    // be reserved once.
    std::size_t length = 0;
    auto charge = [&](std::size_t itemLength) {
        // The first item is recognised by the empty list, so charge must run before the item is
        // added. With a separator of 2 characters, items of 3 and 4 are charged 3 and then 6,
        // which makes the length 9.
        const std::size_t more = itemLength + (items.empty() ? 0 : itemSeparator.size());
        length += more;
        return TAGEvaluationBudget::spend(more);
    };
    if (arg0->type() == TAGPValue::LIST) {
        for (const TAGPValue& item : arg0->list_item()) {
            std::string text = one(item);
            // Once the budget is refused, everything gathered so far is dropped: the result is the
            // default value, never a join that stops halfway.
            if (!charge(text.size())) return fail();
            items.push_back(std::move(text));
        }
    } else if (arg0->type() == TAGPValue::MAP) {
        // Keys without a value have nothing to join and are left out.
        const int count = std::min(arg0->map_key_size(), arg0->map_value_size());
        for (int i = 0; i < count; ++i) {
            // Key and value are escaped separately, before the separator is put between them, so
            // the separator stays readable as one.
            const std::string key = one(arg0->map_key(i)), value = one(arg0->map_value(i));
            if (!charge(key.size() + keyValueSeparator.size() + value.size())) return fail();
            items.push_back(key + keyValueSeparator + value);
        }
    } else {
        // A value that is neither list nor map is joined as a single item: its escaped text, with
        // no separator.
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

TAGPValuePtr TAGRegexGroup::evaluate(const TAGFunctionParameters& p) {
    auto text = get(p, toMatchKey()), pattern = get(p, regexKey());
    if (absentOrDefault(text) || absentOrDefault(pattern)) return fail();
    // Without a group parameter the first capture group is returned: "id=([0-9]+)" on "id=42"
    // gives "42".
    std::int64_t group = 1;
    if (auto groupValue = get(p, groupKey())) {
        TAGNumber* number = TAGTypes::valueToNumber(groupValue);
        // Conversion answers with the shared default number when the value is not numeric.
        // Comparing the pointer tells that apart from a genuine 0, which is a valid group.
        if (number == TAGTypes::defaultNumber()) {
            TAGLog::error("Invalid group number: " + TAGLimits::excerpt(stringOf(groupValue)));
            return fail();
        }
        // Narrowed before the sign test, so that the test sees the number that will be used as the
        // index.
        group = static_cast<std::int32_t>(number->int64Value());
        if (group < 0) return fail();
    }
    auto ignore = get(p, ignoreCaseKey());
    bool compiled = false;
    auto match = TAGRegularExpression::firstMatch(stringOf(text), stringOf(pattern),
                                                  ignore && TAGTypes::valueToBoolean(ignore)->boolValue(), &compiled);
    // Tells apart the two ways of having no match: a pattern that does not compile is logged,
    // while a valid pattern that finds nothing fails silently below.
    if (!compiled) {
        TAGLog::error("Invalid regex pattern: " + TAGLimits::excerpt(stringOf(pattern)));
        return fail();
    }
    // The order of the tests matters, since each makes the next one valid: there is a match, the
    // group lies within it, and the group took part. In "(a)|(b)" on "b", group 1 exists but
    // matched nothing, so asking for it fails.
    if (!match || static_cast<std::size_t>(group) >= match->size() || !(*match)[group]) return fail();
    return stringValue(*(*match)[group]);
}

TAGPValuePtr TAGRandom::evaluate(const TAGFunctionParameters& p) {
    double minimum = 0, maximum = 2147483647;
    auto minValue = get(p, minKey()), maxValue = get(p, maxKey());
    // The bounds are taken as a pair. If either is missing or not a number, or the minimum exceeds
    // the maximum, both stay at 0 and 2147483647.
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
    // Ranges up to here fit the 32-bit bound of a single draw. Bounds of 1.5 and 4.2 give a range
    // of 3, so 1.5, 2.5 or 3.5 is drawn and 1, 2 or 3 returned.
    if (range <= 4294967295.0) {
        drawn = minimum + TAGExperimentMacroHelper::uniformBelow(static_cast<std::uint32_t>(range));
    } else {
        // Two draws make the upper and lower half of a 64-bit number, and scaling by 2 to the
        // power -64 brings it to at least 0 and below 1: an upper half of 2147483648 with a lower
        // half of 0 gives 0.5.
        const std::uint64_t high = TAGExperimentMacroHelper::uniformBelow(4294967295u);
        const std::uint64_t low = TAGExperimentMacroHelper::uniformBelow(4294967295u);
        const double fraction = std::ldexp(static_cast<double>((high << 32) | low), -64);
        // The offset is rounded before it is added, so the result lies a whole number of steps
        // above the minimum, as far as a double can show it.
        drawn = minimum + std::round((maximum - minimum) * fraction);
    }
    // Truncated toward zero; a double beyond 64 bits saturates.
    return integerValue(TAGNumber::numberWithDouble(drawn)->int64Value());
}

// ---- the set a runtime registers

namespace {

using MacroMaker = Ref<TAGFunctionCallImplementation> (*)();

// Gives every class a maker of the same plain function type, so the table can hold them side by
// side; a class listed there must be constructible without arguments.
template <class T>
Ref<TAGFunctionCallImplementation> makeMacro() {
    return platform::make<T>();
}

// Those without state, by id, in the order of registration.
const std::vector<std::pair<std::string, MacroMaker>>& statelessMacros() {
    // Never destroyed: macros are made on any thread until the process ends.
    static const std::vector<std::pair<std::string, MacroMaker>>& table =
        *new std::vector<std::pair<std::string, MacroMaker>>{
            {TAGAdvertiserId::functionId(), makeMacro<TAGAdvertiserId>},
            {TAGAdvertisingTrackingEnabledMacro::functionId(), makeMacro<TAGAdvertisingTrackingEnabledMacro>},
            {TAGAdClickReferrer::functionId(), makeMacro<TAGAdClickReferrer>},
            {TAGAppId::functionId(), makeMacro<TAGAppId>},
            {TAGAppName::functionId(), makeMacro<TAGAppName>},
            {TAGAppVersion::functionId(), makeMacro<TAGAppVersion>},
            {TAGConstantMacro::functionId(), makeMacro<TAGConstantMacro>},
            {TAGDeviceName::functionId(), makeMacro<TAGDeviceName>},
            {TAGEncode::functionId(), makeMacro<TAGEncode>},
            {TAGPtmVersionMacro::functionId(), makeMacro<TAGPtmVersionMacro>},
            {TAGHashMacro::functionId(), makeMacro<TAGHashMacro>},
            {TAGJoinerMacro::functionId(), makeMacro<TAGJoinerMacro>},
            {TAGLanguage::functionId(), makeMacro<TAGLanguage>},
            {TAGMobileAdUniqueIdMacro::functionId(), makeMacro<TAGMobileAdUniqueIdMacro>},
            {TAGOsVersion::functionId(), makeMacro<TAGOsVersion>},
            {TAGPlatform::functionId(), makeMacro<TAGPlatform>},
            {TAGRandom::functionId(), makeMacro<TAGRandom>},
            {TAGRegexGroup::functionId(), makeMacro<TAGRegexGroup>},
            {TAGResolution::functionId(), makeMacro<TAGResolution>},
            {TAGRuntimeVersion::functionId(), makeMacro<TAGRuntimeVersion>},
            {TAGSdkVersion::functionId(), makeMacro<TAGSdkVersion>},
            {TAGTime::functionId(), makeMacro<TAGTime>},
        };
    return table;
}

}  // namespace

// Makes new objects on each call, so the sets handed to two runtimes share no macro. Those without
// state come first, in table order, followed by the three that need a source.
std::vector<Ref<TAGFunctionCallImplementation>> TAGMacroHandlers::builtInMacros(const std::string& containerVersion,
                                                                                Ref<TAGDataLayer> dataLayer,
                                                                                TAGRuntime* runtime) {
    std::vector<Ref<TAGFunctionCallImplementation>> all;
    for (const auto& [id, make] : statelessMacros()) all.push_back(make());
    // The initialisers capture this method's parameters by reference, so they must run before it
    // returns and must not be stored.
    all.push_back(platform::make<TAGContainerVersionMacro>(
        [&](TAGContainerVersionMacro& m) { return m.initWithVersion(containerVersion); }));
    all.push_back(
        platform::make<TAGDataLayerMacro>([&](TAGDataLayerMacro& m) { return m.initWithDataLayer(dataLayer); }));
    // The runtime is passed as a plain pointer because the macro takes no ownership of it.
    all.push_back(platform::make<TAGEventMacro>([&](TAGEventMacro& m) { return m.initWithRuntime(runtime); }));
    return all;
}

// Searches the same table, so the container version, data layer and event macros give null here
// just as an unknown id does. Each hit is a fresh object, not one that a runtime already holds.
Ref<TAGFunctionCallImplementation> TAGMacroHandlers::macroWithFunctionId(const std::string& functionId) {
    for (const auto& [id, make] : statelessMacros())
        if (id == functionId) return make();
    return nullptr;
}
