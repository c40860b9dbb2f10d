/*
 * Collects the parameters of one hit in a dictionary of strings and nulls. Each create method
 * first reports its use to PAIUsageTracker, then takes a new builder from withType, which has
 * already entered the hit type, and writes its arguments through store and storeNumber. The
 * setters work on the same dictionary afterwards and return the builder, so calls can be chained.
 * A later write to a key replaces the earlier one, and the hit type has no special protection from
 * that.
 */
#include "analytics/PAIDictionaryBuilder.h"

#include <cmath>

#include "analytics/PAIFields.h"
#include "analytics/PAILogger.h"
#include "analytics/PAIStringUtil.h"
#include "analytics/PAIUsageTracker.h"
#include "platform/foundation/Log.h"

namespace {

// The builders' warnings go to the logger without the client's line prefix.
void builderWarning(const std::string& message) {
    // The logger is looked up anew for each warning and held by the Ref during the call. With no
    // current logger the message is dropped.
    if (platform::Ref<PAILogger> logger = PAICurrentLogger()) logger->warning(message);
}

// Gives the text for the warnings of setAll and get. The switch has no default label, so a
// compiler that checks enum switches can point out a type that is added later.
const char* typeName(platform::Value::Type type) {
    switch (type) {
        case platform::Value::Type::Null: return "null";
        case platform::Value::Type::Boolean: return "boolean";
        case platform::Value::Type::Integer: return "integer";
        case platform::Value::Type::Real: return "real";
        case platform::Value::Type::String: return "string";
        case platform::Value::Type::Data: return "data";
        case platform::Value::Type::Date: return "date";
        case platform::Value::Type::Array: return "array";
        case platform::Value::Type::Dictionary: return "dictionary";
    }
    // Reached only when the type is none of those listed.
    return "unknown";
}

}  // namespace

// Booleans are tested first and become "1" or "0", not words. Text is not parsed: a string value
// "3" gives nothing, while the integer 3 and the real 3.0 both give "3".
std::optional<std::string> PAIDictionaryBuilder::numberString(const platform::Value& value) {
    if (value.isBoolean()) return value.boolValue() ? "1" : "0";
    if (value.isInteger()) return PAIStringUtil::intString(value.integerValue());
    if (value.isReal()) {
        double d = value.realValue();
        // Whole reals are written as integers, so 2.0 gives "2" and -0.0 gives "0". The bound
        // keeps the cast well inside the range of int64, outside which the conversion is
        // undefined, and below 2^53, up to which doubles hold whole numbers exactly.
        if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
            return PAIStringUtil::intString(static_cast<std::int64_t>(d));
        // Fifteen significant digits hide binary rounding: 0.1 + 0.2 comes out as "0.3". A whole
        // number from 1e15 up lands here too, and 1e15 itself becomes "1e+15".
        return platform::format("%.15g", d);
    }
    return std::nullopt;
}

// Common start of the create methods. The builder is autoreleased, so a caller that wants to keep
// it beyond the current pool has to hold its own reference.
PAIDictionaryBuilder* PAIDictionaryBuilder::withType(const char* hitType) {
    PAIDictionaryBuilder* builder = platform::makeAutoreleased<PAIDictionaryBuilder>();
    builder->_parameters[kPAIHitType] = hitType;
    return builder;
}

// A missing value overwrites with null and does not leave the entry alone, so whatever the key
// held before is gone.
void PAIDictionaryBuilder::store(const char* key, const OptionalString& value) {
    _parameters[key] = value ? platform::Value(*value) : platform::Value();
}

// A value that numberString turns down takes the same path as a missing string and ends as null,
// without a warning.
void PAIDictionaryBuilder::storeNumber(const char* key, const platform::Value& value) {
    store(key, numberString(value));
}

// Only the hit type is entered here; the screen name is no argument and has to be added
// separately, for instance with set.
PAIDictionaryBuilder* PAIDictionaryBuilder::createAppView() {
    PAIUsageTracker::trackAction("createAppView");
    return withType(kPAIAppView);
}

// With "Balloon", no action, "sheep" and 3 the dictionary holds "&t" = "event", "&ec" = "Balloon",
// "&ea" = null, "&el" = "sheep" and "&ev" = "3".
PAIDictionaryBuilder* PAIDictionaryBuilder::createEventWithCategory(const OptionalString& category,
                                                                    const OptionalString& action,
                                                                    const OptionalString& label,
                                                                    const platform::Value& value) {
    PAIUsageTracker::trackAction("createEventWithCategory:action:label:value:");
    auto b = withType(kPAIEvent);
    b->store(kPAIEventCategory, category);
    b->store(kPAIEventAction, action);
    b->store(kPAIEventLabel, label);
    b->storeNumber(kPAIEventValue, value);
    return b;
}

// The fatal flag goes through numberString, so true and the integer 1 both store "1", and false
// stores "0". Other numbers are not reduced to a flag: 5 stays "5".
PAIDictionaryBuilder* PAIDictionaryBuilder::createExceptionWithDescription(const OptionalString& description,
                                                                           const platform::Value& fatal) {
    PAIUsageTracker::trackAction("createExceptionWithDescription:withFatal:");
    auto b = withType(kPAIException);
    b->storeNumber(kPAIExFatal, fatal);
    b->store(kPAIExDescription, description);
    return b;
}

// The transaction id goes under the same key that createTransactionWithId uses, which gives an
// item and its transaction a common value. Price and quantity are stored independently, with no
// total worked out: 2.50 and 2 become "2.5" and "2".
PAIDictionaryBuilder* PAIDictionaryBuilder::createItemWithTransactionId(
    const OptionalString& transactionId, const OptionalString& name, const OptionalString& sku,
    const OptionalString& category, const platform::Value& price, const platform::Value& quantity,
    const OptionalString& currencyCode) {
    PAIUsageTracker::trackAction("createItemWithTransactionId:name:sku:category:price:quantity:currencyCode:");
    auto b = withType(kPAIItem);
    b->store(kPAITransactionId, transactionId);
    b->store(kPAIItemName, name);
    b->store(kPAIItemSku, sku);
    b->store(kPAIItemCategory, category);
    b->storeNumber(kPAIItemPrice, price);
    b->storeNumber(kPAIItemQuantity, quantity);
    b->store(kPAICurrencyCode, currencyCode);
    return b;
}

PAIDictionaryBuilder* PAIDictionaryBuilder::createSocialWithNetwork(const OptionalString& network,
                                                                    const OptionalString& action,
                                                                    const OptionalString& target) {
    PAIUsageTracker::trackAction("createSocialWithNetwork:action:target:");
    auto b = withType(kPAISocial);
    b->store(kPAISocialNetwork, network);
    b->store(kPAISocialAction, action);
    b->store(kPAISocialTarget, target);
    return b;
}

// The interval is stored as given, without a change of unit, so the caller must already pass it in
// the unit the receiver expects.
PAIDictionaryBuilder* PAIDictionaryBuilder::createTimingWithCategory(const OptionalString& category,
                                                                     const platform::Value& interval,
                                                                     const OptionalString& name,
                                                                     const OptionalString& label) {
    PAIUsageTracker::trackAction("createTimingWithCategory:interval:name:label:");
    auto b = withType(kPAITiming);
    b->store(kPAITimingCategory, category);
    b->storeNumber(kPAITimingValue, interval);
    b->store(kPAITimingName, name);
    b->store(kPAITimingLabel, label);
    return b;
}

// Revenue, tax and shipping are three separate entries; none is added to or checked against
// another, and the currency code does not alter them.
PAIDictionaryBuilder* PAIDictionaryBuilder::createTransactionWithId(
    const OptionalString& transactionId, const OptionalString& affiliation, const platform::Value& revenue,
    const platform::Value& tax, const platform::Value& shipping, const OptionalString& currencyCode) {
    PAIUsageTracker::trackAction("createTransactionWithId:affiliation:revenue:tax:shipping:currencyCode:");
    auto b = withType(kPAITransaction);
    b->store(kPAITransactionId, transactionId);
    b->store(kPAITransactionAffiliation, affiliation);
    b->storeNumber(kPAITransactionRevenue, revenue);
    b->storeNumber(kPAITransactionTax, tax);
    b->storeNumber(kPAITransactionShipping, shipping);
    b->store(kPAICurrencyCode, currencyCode);
    return b;
}

// The use is reported before the key is checked, so a refused call is reported as well.
PAIDictionaryBuilder* PAIDictionaryBuilder::set(const OptionalString& value, const OptionalString& key) {
    PAIUsageTracker::trackAction("set:forKey:");
    if (!key) {
        builderWarning("nil key not allowed in setString");
        return this;
    }
    // A missing value keeps the key with null and does not erase it. The key is used exactly as
    // given, so "&t" would replace the hit type.
    _parameters[*key] = value ? platform::Value(*value) : platform::Value();
    return this;
}

// Merges into what is already there: keys that the argument lacks keep their values.
PAIDictionaryBuilder* PAIDictionaryBuilder::setAll(const PAIParameters& parameters) {
    PAIUsageTracker::trackAction("setAll:");
    for (const auto& [key, value] : parameters) {
        // Numbers are not converted here as storeNumber does. An integer 3 is skipped with a
        // warning, an older value under that key stays, and the loop goes on with the next entry.
        if (value.isString() || value.isNull()) {
            _parameters[key] = value;
        } else {
            builderWarning(platform::format("Unexpected value type: %s", typeName(value.type())));
        }
    }
    return this;
}

std::optional<std::string> PAIDictionaryBuilder::get(const std::string& key) {
    PAIUsageTracker::trackAction("dictionaryGet:");
    // Uses find because operator[] would add an empty entry for a key that is only being read.
    auto it = _parameters.find(key);
    if (it == _parameters.end() || it->second.isNull()) return std::nullopt;
    // The methods of this class enter only strings and nulls, so this branch guards against a
    // writer added later that stores something else.
    if (!it->second.isString()) {
        builderWarning(platform::format("Unexpected type in Builder: %s", typeName(it->second.type())));
        return std::nullopt;
    }
    return it->second.string();
}

PAIDictionaryBuilder* PAIDictionaryBuilder::setCampaignParametersFromUrl(const std::string& url) {
    PAIUsageTracker::trackAction("setCampaignParametersFromUrl:");
    std::string query = PAIStringUtil::urlParams(url);
    // When no query part is found, the whole argument is taken as the query, so a bare
    // "utm_source=news&utm_medium=mail" works as well as a full URL.
    if (query.empty()) query = url;
    std::map<std::string, std::string> found = PAIStringUtil::decodeParametersFromQuery(query);
    // Pairs each hit parameter with its name in the query. A new campaign parameter needs only a
    // row here; names in the query that have no row are ignored.
    static const std::pair<const char*, const char*> kCampaign[] = {
        {kPAIClickId, "gclid"},
        {kPAIDisplayClickId, "dclid"},
        {kPAIMobileClickType, "gmob_t"},
        {kPAICampaignSource, "utm_source"},
        {kPAICampaignMedium, "utm_medium"},
        {kPAICampaignName, "utm_campaign"},
        {kPAICampaignKeyword, "utm_term"},
        {kPAICampaignContent, "utm_content"},
        {kPAICampaignId, "utm_id"},
    };
    // Every row is written on every call, so values of an earlier URL do not linger. After
    // "utm_source=a&utm_medium=b" and then "utm_source=c", "&cs" is "c" and "&cm" is null.
    for (const auto& [parameter, name] : kCampaign) {
        auto it = found.find(name);
        store(parameter, it == found.end() ? OptionalString() : OptionalString(it->second));
    }
    return this;
}
