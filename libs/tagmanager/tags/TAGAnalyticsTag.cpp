/*
 * Turns a fired tag into analytics hits: one hit made of the tag's own fields, or a transaction
 * hit followed by one hit for each product. evaluateTrackingTag opens a tracker, picks the path
 * from boolean parameters and removes the tracker once the sending has returned. For a
 * transaction, the tag's fields are the base of every hit, and key-to-field maps say which values
 * of the data layer or of a product are laid over them. The item hits are built before the first
 * send, so one bad product holds back the whole transaction.
 */
#include "tagmanager/tags/TAGAnalyticsTag.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "analytics/PAI.h"
#include "platform/foundation/Exception.h"
#include "tagmanager/util/TAGBase16.h"  // kTAGIllegalArgumentException
#include "tagmanager/util/TAGLog.h"

namespace {

// A missing key, a null value and a value of another type all read as false; the string "true"
// does not switch anything on.
bool checkBooleanProperty(const TAGFunctionParameters& parameters, const char* key) {
    auto it = parameters.find(key);
    return it != parameters.end() && it->second && it->second->type() == tagmanager::TAGPValue::BOOLEAN &&
           it->second->boolean();
}

// The lambda takes unsigned char because std::tolower is undefined for negative values, which a
// plain char can hold.
std::string lowered(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// The string form the client would send for a value of the data layer.
platform::Value sentForm(platform::Object* object) {
    return platform::Value(TAGTypes::objectToString(object)->string());
}

}  // namespace

TAGAnalyticsTag* TAGAnalyticsTag::analyticsTagWithDataLayer(platform::Ref<TAGDataLayer> dataLayer) {
    auto* tag = platform::makeAutoreleased<TAGAnalyticsTag>();
    tag->_dataLayer = std::move(dataLayer);
    return tag;
}

// The maps are never destroyed: tags fire on any thread until the process ends.
const std::map<std::string, std::string>& TAGAnalyticsTag::defaultTransactionMap() {
    static const std::map<std::string, std::string>& map = *new std::map<std::string, std::string>{
        {"transactionId", "&ti"},       {"transactionAffiliation", "&ta"}, {"transactionTax", "&tt"},
        {"transactionShipping", "&ts"}, {"transactionTotal", "&tr"},       {"transactionCurrency", "&cu"}};
    return map;
}

// These keys are looked up in each product's dictionary, those of the transaction map in the data
// layer itself.
const std::map<std::string, std::string>& TAGAnalyticsTag::defaultItemMap() {
    static const std::map<std::string, std::string>& map =
        *new std::map<std::string, std::string>{{"name", "&in"},  {"sku", "&ic"},      {"category", "&iv"},
                                                {"price", "&ip"}, {"quantity", "&iq"}, {"currency", "&cu"}};
    return map;
}

// Pairs the i-th key with the i-th value. Null or a value that is not a map gives an empty result,
// and of two keys with the same string form the later one wins.
std::map<std::string, std::string> TAGAnalyticsTag::valueToStringMap(const TAGPValuePtr& value) {
    std::map<std::string, std::string> out;
    if (!value || value->type() != tagmanager::TAGPValue::MAP) return out;
    // Keys and values are separate lists; with 3 keys and 2 values, only the first 2 pairs are
    // read.
    const int n = std::min(value->map_key_size(), value->map_value_size());
    for (int i = 0; i < n; ++i) {
        // valueToString is given a shared pointer, so each element is copied out of the message
        // that owns it.
        auto key = std::make_shared<const tagmanager::TAGPValue>(value->map_key(i));
        auto item = std::make_shared<const tagmanager::TAGPValue>(value->map_value(i));
        out[TAGTypes::valueToString(key)->string()] = TAGTypes::valueToString(item)->string();
    }
    return out;
}

void TAGAnalyticsTag::evaluateTrackingTag(const TAGFunctionParameters& parameters) {
    setLoggerIfNecessary();
    platform::Ref<PAITracker> tracker = openTracker();
    if (!tracker) return;
    // Tested first: a tag with both parameters true sends only the pass-through hit.
    if (checkBooleanProperty(parameters, "analytics_pass_through")) {
        tracker->send(paFieldsWithAnalyticsFields(parameter(parameters, "analytics_fields")));
    } else if (checkBooleanProperty(parameters, "track_transaction")) {
        sendTransaction(parameters, tracker.get());
    } else {
        TAGLog::warning("Ignoring unknown tag.");
    }
    closeTracker(tracker.get());
}

void TAGAnalyticsTag::setLoggerIfNecessary() {
    // The runtime's lock serialises firings of this handler.
    if (_logger) return;
    // The member holds its own reference to the logger and doubles as the mark that the work is
    // done.
    _logger = platform::make<PAILoggerImpl>();
    PAI::sharedInstance()->setLogger(_logger.get());
}

platform::Ref<PAITracker> TAGAnalyticsTag::openTracker() {
    return PAI::sharedInstance()->trackerWithTrackingId(kDefaultTrackerId);
}

void TAGAnalyticsTag::closeTracker(PAITracker* tracker) { PAI::sharedInstance()->removeTrackerByName(tracker->name()); }

PAIParameters TAGAnalyticsTag::paFieldsWithAnalyticsFields(const TAGPValuePtr& fields) const {
    PAIParameters out;
    for (auto& [key, value] : valueToStringMap(fields)) out[key] = platform::Value(value);
    auto aip = out.find("&aip");
    // The value is lowered before the lookup, so entries of the set match only if they are lower
    // case themselves. Any other value leaves "&aip" in the hit.
    if (aip != out.end() && _turnOffAnonymizeIpValues.count(lowered(aip->second.string()))) out.erase(aip);
    return out;
}

// No value means the key is absent; a present value with an empty string form comes back as an
// empty string, and the caller still uses it.
std::optional<std::string> TAGAnalyticsTag::dataLayerString(const std::string& key) const {
    if (!_dataLayer) return std::nullopt;
    platform::Ref<platform::Object> value = _dataLayer->get(key);
    if (!value) return std::nullopt;
    return TAGTypes::objectToString(value.get())->string();
}

// Without products the list is empty and the transaction hit goes out alone. A wrong type throws
// kTAGIllegalArgumentException, which sendTransaction catches and logs.
std::vector<platform::Ref<TAGDictionary>> TAGAnalyticsTag::transactionsItems() const {
    std::vector<platform::Ref<TAGDictionary>> out;
    platform::Ref<platform::Object> products = _dataLayer ? _dataLayer->get("transactionProducts") : nullptr;
    if (!products) return out;
    auto* list = dynamic_cast<TAGArray*>(products.get());
    if (!list) throw platform::Exception(kTAGIllegalArgumentException, "transactionProducts should be of type NSArray");
    for (std::size_t i = 0; i < list->count(); ++i) {
        // The cast of a null element is null too, so it throws like an element of the wrong type.
        auto* product = dynamic_cast<TAGDictionary*>(list->objectAtIndex(i));
        if (!product)
            throw platform::Exception(kTAGIllegalArgumentException,
                                      "Each element of transactionProducts should be of type NSDictionary");
        out.emplace_back(product);
    }
    return out;
}

void TAGAnalyticsTag::sendTransaction(const TAGFunctionParameters& parameters, PAITracker* tracker) {
    try {
        TAGPValuePtr accountValue = parameter(parameters, "account");
        // A missing account becomes the empty string, so the code below has one case to test for
        // both.
        const std::string account = accountValue ? TAGTypes::valueToString(accountValue)->string() : "";
        std::optional<std::string> transactionId = dataLayerString("transactionId");
        if (!transactionId) {
            TAGLog::error("Cannot find transactionId in data layer.");
            return;
        }
        const TAGPValuePtr fields = parameter(parameters, "analytics_fields");

        // The tracking ids: the transaction's is the account, the items'
        // are those the fields give; either takes the other where it has
        // none, so that no hit goes out with an empty id (without both, the
        // tracker's own).
        const PAIParameters fieldMap = paFieldsWithAnalyticsFields(fields);
        const auto fieldsId = fieldMap.find("&tid");
        const std::optional<platform::Value> accountId =
            account.empty() ? std::nullopt : std::optional<platform::Value>(platform::Value(account));
        // With account A and "&tid" B in the fields, the transaction goes to A and the items to B.
        // With A alone both use A; with B alone both use B, the transaction through its copy of
        // the fields.
        const std::optional<platform::Value> itemsId =
            fieldsId != fieldMap.end() ? std::optional<platform::Value>(fieldsId->second) : accountId;

        // Later writes win: the fields come first, then the id and type, then the data layer, so a
        // custom map that names "&t" replaces the type.
        PAIParameters transaction = fieldMap;
        if (accountId) transaction["&tid"] = *accountId;
        transaction["&t"] = platform::Value("transaction");
        TAGPValuePtr customTransactionMap = parameter(parameters, "transaction_datalayer_map");
        // A custom map replaces the default one whole, with no merging; one that is not a map
        // value reads as empty and adds nothing from the data layer.
        const auto transactionMap =
            customTransactionMap ? valueToStringMap(customTransactionMap) : defaultTransactionMap();
        for (const auto& [key, name] : transactionMap)
            if (auto value = dataLayerString(key)) transaction[name] = platform::Value(*value);

        TAGPValuePtr customItemMap = parameter(parameters, "transaction_item_datalayer_map");
        const auto itemMap = customItemMap ? valueToStringMap(customItemMap) : defaultItemMap();
        std::vector<PAIParameters> items;
        for (const auto& product : transactionsItems()) {
            // Checked under the literal key "name", even when a custom item map does not mention
            // it.
            if (!product->objectForKey("name")) {
                TAGLog::error("Unable to send transaction item hit due to missing 'name' field.");
                return;
            }
            PAIParameters item = fieldMap;
            item["&t"] = platform::Value("item");
            // Set by hand because the id belongs to the transaction and the default item map has
            // no entry for "&ti".
            item["&ti"] = platform::Value(*transactionId);
            if (itemsId) item["&tid"] = *itemsId;
            // A key the product lacks leaves the field as the tag's fields set it.
            for (const auto& [key, name] : itemMap)
                if (platform::Object* value = product->objectForKey(key)) item[name] = sentForm(value);
            items.push_back(std::move(item));
        }
        // The transaction goes first, then its items in the order of the product list.
        tracker->send(transaction);
        for (const auto& item : items) tracker->send(item);
    } catch (const platform::Exception& e) {
        // Only bad product data ends here as a log line; an exception of another name goes on to
        // the caller unchanged.
        if (e.name() != kTAGIllegalArgumentException) throw;
        TAGLog::error("Unable to send transaction: " + e.reason());
    }
}
