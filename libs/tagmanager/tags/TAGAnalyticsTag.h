// The analytics tag ("_ua"): turns a container's rules into analytics hits
// through the analytics client, either a ready set of measurement-protocol
// fields (pass-through) or an e-commerce transaction with its items read from
// the data layer. Each firing works on a tracker of its own that is removed
// again at the end, so nothing is kept from one firing to the next. On its
// first firing it makes the client log through the tag manager's log.
//
// Parameters (all optional): "analytics_pass_through" and "track_transaction"
// (Boolean values; only a true Boolean counts), "analytics_fields" (a map of
// fields copied into every hit), "account" (the tracking id of the
// transaction and its items), "transaction_datalayer_map" and
// "transaction_item_datalayer_map" (data-layer key to parameter, replacing
// the defaults).
//
// A transaction and its items go to one tracking id: the item hits carry the
// transaction hit's "&tid", not the tag's internal tracker name.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "analytics/PAITracker.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/tags/PAILoggerImpl.h"
#include "tagmanager/tags/TAGTrackingTag.h"

class TAGAnalyticsTag : public TAGTrackingTag {
    friend platform::Construction;

public:
    static constexpr const char* kFunctionId = "_ua";
    // The name and preset tracking id of the tracker of one firing.
    static constexpr const char* kDefaultTrackerId = "__PTM_DEFAULT_TRACKER__";

    static TAGAnalyticsTag* analyticsTagWithDataLayer(platform::Ref<TAGDataLayer> dataLayer);

    void evaluateTrackingTag(const TAGFunctionParameters& parameters) override;

    PAILoggerImpl* logger() const { return _logger.get(); }
    TAGDataLayer* dataLayer() const { return _dataLayer.get(); }

    // The default maps: data-layer (or product) key to parameter.
    static const std::map<std::string, std::string>& defaultTransactionMap();
    static const std::map<std::string, std::string>& defaultItemMap();
    // The string map of a Map value: each key's and value's string form, a
    // later equal key replacing an earlier one; empty for anything else.
    static std::map<std::string, std::string> valueToStringMap(const TAGPValuePtr& value);

private:
    TAGAnalyticsTag() : TAGTrackingTag(kFunctionId, {}) {}

    void setLoggerIfNecessary();
    platform::Ref<PAITracker> openTracker();
    void closeTracker(PAITracker* tracker);
    PAIParameters paFieldsWithAnalyticsFields(const TAGPValuePtr& fields) const;
    void sendTransaction(const TAGFunctionParameters& parameters, PAITracker* tracker);
    std::optional<std::string> dataLayerString(const std::string& key) const;
    // The data layer's products; none when absent; throws
    // "IllegalArgumentException" for one that is not a list of maps.
    std::vector<platform::Ref<TAGDictionary>> transactionsItems() const;

    platform::Ref<PAILoggerImpl> _logger;
    platform::Ref<TAGDataLayer> _dataLayer;
    const std::set<std::string> _turnOffAnonymizeIpValues = {"", "0", "false"};
};
