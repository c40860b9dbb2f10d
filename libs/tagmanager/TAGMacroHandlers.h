// The built-in macros a container's values refer to, one class each:
// constants, the data-layer value and the event name, encodings, hashes,
// joins, regular-expression groups, random numbers, the time and the
// application's and device's facts. Each answers a value and never throws;
// a bad input is logged and answers TAGTypes::defaultValue(). Each class
// gives its function id and the keys of its parameters as static members.
//
//   auto hash = platform::make<TAGHashMacro>();
//   hash->evaluate({{TAGHashMacro::arg0Key(), value}});   // the MD5 digest, upper-case hex
//   for (auto& macro : TAGMacroHandlers::builtInMacros(version, dataLayer, runtime)) runtime->addMacro(macro);
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/TAGFunctionCallImplementation.h"

class TAGRuntime;

// "_adi": the advertising identifier of the application's provider
// (TAGAdIdAccess); the default value without one.
class TAGAdvertiserId : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_adi"; }
    TAGAdvertiserId() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_ate": whether the provider allows ad tracking; false without one.
class TAGAdvertisingTrackingEnabledMacro : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_ate"; }
    TAGAdvertisingTrackingEnabledMacro() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_awcr": the stored click referrer of a conversion id, whole or one
// component of it (TAGClickReferrerUtil).
class TAGAdClickReferrer : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_awcr"; }
    static const char* conversionIdKey() { return "conversion_id"; }
    static const char* componentKey() { return "component"; }
    TAGAdClickReferrer() : TAGFunctionCallImplementation(functionId(), {conversionIdKey()}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_ai": the main bundle's identifier.
class TAGAppId : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_ai"; }
    TAGAppId() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_an": the bundle's name, else its identifier.
class TAGAppName : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_an"; }
    TAGAppName() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_av": the bundle's "CFBundleShortVersionString".
class TAGAppVersion : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_av"; }
    TAGAppVersion() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_c": its "value" parameter, unchanged.
class TAGConstantMacro : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_c"; }
    static const char* valueKey() { return "value"; }
    TAGConstantMacro() : TAGFunctionCallImplementation(functionId(), {valueKey()}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_ctv": the version of the container it was made for.
class TAGContainerVersionMacro : public TAGFunctionCallImplementation {
    friend platform::Construction;

public:
    static const char* functionId() { return "_ctv"; }
    //   platform::make<TAGContainerVersionMacro>([&](auto& m) { return m.initWithVersion(v); });
    bool initWithVersion(std::string version);
    const std::string& version() const { return _version; }

    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;

private:
    TAGContainerVersionMacro() : TAGFunctionCallImplementation(functionId(), {}) {}

    std::string _version;  // set once, by the initialiser
};

// "_v": the data layer's value under "name" (a dotted path); when it has
// none, "default_value" or the default value; for a stored null, the
// default value.
class TAGDataLayerMacro : public TAGFunctionCallImplementation {
    friend platform::Construction;

public:
    static const char* functionId() { return "_v"; }
    static const char* nameKey() { return "name"; }
    static const char* defaultValueKey() { return "default_value"; }
    // A null data layer holds nothing.
    bool initWithDataLayer(platform::Ref<TAGDataLayer> dataLayer);
    const platform::Ref<TAGDataLayer>& dataLayer() const { return _dataLayer; }

    // The data layer changes between evaluations.
    bool isCacheable() const override { return false; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;

private:
    TAGDataLayerMacro() : TAGFunctionCallImplementation(functionId(), {nameKey()}) {}

    platform::Ref<TAGDataLayer> _dataLayer;
};

// "_dn": the current device's model ("iPhone").
class TAGDeviceName : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_dn"; }
    TAGDeviceName() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_enc": "arg0" re-encoded from "input_format" ("text", "base16",
// "base64", "base64url"; "text" by default) to "output_format" ("base16",
// "base64", "base64url"; "base16" by default), base 64 without padding when
// "no_padding" is true.
class TAGEncode : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_enc"; }
    static const char* arg0Key() { return "arg0"; }
    static const char* noPaddingKey() { return "no_padding"; }
    static const char* inputFormatKey() { return "input_format"; }
    static const char* outputFormatKey() { return "output_format"; }
    TAGEncode() : TAGFunctionCallImplementation(functionId(), {arg0Key()}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_e": the name of the event its runtime is evaluating; the default value
// outside an evaluation.
class TAGEventMacro : public TAGFunctionCallImplementation {
    friend platform::Construction;

public:
    static const char* functionId() { return "_e"; }
    // Weak: the runtime owns its handlers. A null runtime has no event.
    bool initWithRuntime(TAGRuntime* runtime);
    // Null once the runtime is gone.
    platform::Ref<TAGRuntime> runtime() const;

    bool isCacheable() const override { return false; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;

    ~TAGEventMacro() override;

private:
    TAGEventMacro();

    platform::WeakRef<TAGRuntime> _runtime;
};

// "_ptmv": the tag manager's own version, "3.06".
class TAGPtmVersionMacro : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_ptmv"; }
    static constexpr const char* kVersion = "3.06";
    TAGPtmVersionMacro() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// One digest for the hash macro.
class TAGHashAlgorithm : public platform::Object {
public:
    virtual platform::Data hashData(const platform::Data& data) const = 0;
};
class TAGMD5HashAlgorithm : public TAGHashAlgorithm {
public:
    platform::Data hashData(const platform::Data& data) const override;  // 16 bytes
};
class TAGSha1HashAlgorithm : public TAGHashAlgorithm {
public:
    platform::Data hashData(const platform::Data& data) const override;  // 20 bytes
};
class TAGSha256HashAlgorithm : public TAGHashAlgorithm {
public:
    platform::Data hashData(const platform::Data& data) const override;  // 32 bytes
};
class TAGSha384HashAlgorithm : public TAGHashAlgorithm {
public:
    platform::Data hashData(const platform::Data& data) const override;  // 48 bytes
};
class TAGSha512HashAlgorithm : public TAGHashAlgorithm {
public:
    platform::Data hashData(const platform::Data& data) const override;  // 64 bytes
};

// "_hsh": the digest of "arg0" in upper-case hex, by "algorithm" ("MD5",
// "SHA-1", "SHA-256", "SHA-384", "SHA-512", exactly; "MD5" by default), of
// the text's bytes or of the bytes of base-16 digits ("input_format"
// "text", the default, or "base16").
class TAGHashMacro : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_hsh"; }
    static const char* arg0Key() { return "arg0"; }
    static const char* algorithmKey() { return "algorithm"; }
    static const char* inputFormatKey() { return "input_format"; }
    TAGHashMacro();

    // Algorithm name -> algorithm, fixed at creation.
    const std::map<std::string, platform::Ref<TAGHashAlgorithm>>& hashAlgorithms() const { return _hashAlgorithms; }
    // The digest of `data` by the named algorithm (named for both its
    // parts, as hash() is every object's own); throws
    // "NoSuchAlgorithmException" for a name not in the table.
    platform::Data hashAlgorithm(const platform::Data& data, const std::string& algorithm) const;

    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;

private:
    std::map<std::string, platform::Ref<TAGHashAlgorithm>> _hashAlgorithms;
};

// "_jn": "arg0" as one string: a list's items, or a map's key-value pairs,
// joined with "item_separator" (empty by default), a pair's parts with
// "key_value_separator" ("=" by default), each part escaped as "escape"
// says ("url", "backslash", or none).
class TAGJoinerMacro : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_jn"; }
    static const char* arg0Key() { return "arg0"; }
    static const char* itemSeparatorKey() { return "item_separator"; }
    static const char* keyValueSeparatorKey() { return "key_value_separator"; }
    static const char* escapeKey() { return "escape"; }
    TAGJoinerMacro() : TAGFunctionCallImplementation(functionId(), {arg0Key()}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_l": the first preferred language, in lower case.
class TAGLanguage : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_l"; }
    TAGLanguage() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return false; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_awid": the same identifier as "_adi".
class TAGMobileAdUniqueIdMacro : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_awid"; }
    TAGMobileAdUniqueIdMacro() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_ov": the current device's system version.
class TAGOsVersion : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_ov"; }
    TAGOsVersion() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_p": "iOS".
class TAGPlatform : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_p"; }
    TAGPlatform() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_r": a new random integer at each evaluation, from "min" up to, not
// including, "max" (0 and 2^31 - 1 unless both are numbers in order).
class TAGRandom : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_r"; }
    static const char* minKey() { return "min"; }
    static const char* maxKey() { return "max"; }
    TAGRandom() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return false; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_reg": a capture group ("group", 1 by default, 0 the whole match) of the
// first match of the pattern "arg1" in the text "arg0", case-insensitive
// when "ignore_case" is true.
class TAGRegexGroup : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_reg"; }
    static const char* toMatchKey() { return "arg0"; }
    static const char* regexKey() { return "arg1"; }
    static const char* ignoreCaseKey() { return "ignore_case"; }
    static const char* groupKey() { return "group"; }
    TAGRegexGroup() : TAGFunctionCallImplementation(functionId(), {toMatchKey(), regexKey()}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_rs": the main screen in pixels, "<width>x<height>".
class TAGResolution : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_rs"; }
    TAGResolution() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_rv": the rule engine's version number, an integer.
class TAGRuntimeVersion : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_rv"; }
    static constexpr std::int64_t versionNumber() { return 62749027; }
    TAGRuntimeVersion() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_sv": the current device's system version, as "_ov".
class TAGSdkVersion : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_sv"; }
    TAGSdkVersion() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return true; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// "_t": the time in whole milliseconds since 1970, an integer.
class TAGTime : public TAGFunctionCallImplementation {
public:
    static const char* functionId() { return "_t"; }
    TAGTime() : TAGFunctionCallImplementation(functionId(), {}) {}
    bool isCacheable() const override { return false; }
    TAGPValuePtr evaluate(const TAGFunctionParameters& parameters) override;
};

// The set a runtime registers.
class TAGMacroHandlers {
public:
    // One of each class above, those with state made for this container's
    // version, data layer and runtime (the custom call "_func" is not
    // among them).
    static std::vector<platform::Ref<TAGFunctionCallImplementation>> builtInMacros(
        const std::string& containerVersion, platform::Ref<TAGDataLayer> dataLayer, TAGRuntime* runtime);
    // A new one by id; null for an id that is not built in or needs state
    // ("_ctv", "_v", "_e").
    static platform::Ref<TAGFunctionCallImplementation> macroWithFunctionId(const std::string& functionId);

    // What a resource request names as the client's version ("i" and this).
    static constexpr std::int64_t kRuntimeVersionNumber = TAGRuntimeVersion::versionNumber();

    TAGMacroHandlers() = delete;
};
