// Builds the parameter dictionary of one hit, to hand to a tracker's send().
//
//   tracker->send(PAIDictionaryBuilder::createEventWithCategory("Balloon", std::nullopt, "sheep", 3)->build());
//
// Every constructor stores all of its parameters: a missing string or a value
// that is not a number becomes null, which the tracker keeps in the hit and
// the request leaves out. Numbers are stored in their decimal text form.
#pragma once

#include <optional>
#include <string>

#include "analytics/PAIDataStore.h"
#include "platform/foundation/Object.h"

class PAIDictionaryBuilder : public platform::Object {
public:
    using OptionalString = std::optional<std::string>;

    static PAIDictionaryBuilder* createAppView();
    static PAIDictionaryBuilder* createEventWithCategory(const OptionalString& category, const OptionalString& action,
                                                         const OptionalString& label, const platform::Value& value);
    static PAIDictionaryBuilder* createExceptionWithDescription(const OptionalString& description,
                                                                const platform::Value& fatal);
    static PAIDictionaryBuilder* createItemWithTransactionId(const OptionalString& transactionId,
                                                             const OptionalString& name, const OptionalString& sku,
                                                             const OptionalString& category,
                                                             const platform::Value& price,
                                                             const platform::Value& quantity,
                                                             const OptionalString& currencyCode);
    static PAIDictionaryBuilder* createSocialWithNetwork(const OptionalString& network, const OptionalString& action,
                                                         const OptionalString& target);
    static PAIDictionaryBuilder* createTimingWithCategory(const OptionalString& category,
                                                          const platform::Value& interval, const OptionalString& name,
                                                          const OptionalString& label);
    static PAIDictionaryBuilder* createTransactionWithId(const OptionalString& transactionId,
                                                         const OptionalString& affiliation,
                                                         const platform::Value& revenue, const platform::Value& tax,
                                                         const platform::Value& shipping,
                                                         const OptionalString& currencyCode);

    // A missing key logs "nil key not allowed in setString" and changes nothing.
    PAIDictionaryBuilder* set(const OptionalString& value, const OptionalString& key);
    // Copies the entries whose values are strings or null; others are logged.
    PAIDictionaryBuilder* setAll(const PAIParameters& parameters);
    // The stored string; nothing for null or a missing key.
    OptionalString get(const std::string& key);
    // Sets the nine campaign parameters from the URL's query (null for those
    // it lacks).
    PAIDictionaryBuilder* setCampaignParametersFromUrl(const std::string& url);
    const PAIParameters& build() const { return _parameters; }

    // The decimal text of a number value, or nothing when it is no number.
    static OptionalString numberString(const platform::Value& value);

private:
    static PAIDictionaryBuilder* withType(const char* hitType);
    void store(const char* key, const OptionalString& value);
    void storeNumber(const char* key, const platform::Value& value);

    PAIParameters _parameters;
};
