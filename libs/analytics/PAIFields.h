// The names of hit parameters and hit types. A name with a leading "&" is the
// measurement-protocol parameter of the same name without it; names without
// one ("useSecure", "paiVersion") stay inside the client.
#pragma once

#include <string>

// These strings are keys of one flat dictionary, so each must stay unique: two constants with the
// same text would overwrite each other's entry. The value under this key is one of the hit type
// names further down, entered by PAIDictionaryBuilder when it makes the builder.
inline constexpr const char* kPAIHitType = "&t";
inline constexpr const char* kPAIVersion = "&v";
inline constexpr const char* kPAITrackingId = "&tid";
inline constexpr const char* kPAIClientId = "&cid";
inline constexpr const char* kPAIClientVersion = "&_v";
inline constexpr const char* kPAIAnonymizeIp = "&aip";
inline constexpr const char* kPAISessionControl = "&sc";
inline constexpr const char* kPAIScreenResolution = "&sr";
inline constexpr const char* kPAILanguage = "&ul";
// Without a number this is the screen name; with one, as in "&cd3", it is a custom dimension.
inline constexpr const char* kPAIScreenName = "&cd";
inline constexpr const char* kPAIAppName = "&an";
inline constexpr const char* kPAIAppVersion = "&av";
inline constexpr const char* kPAIAppId = "&aid";
inline constexpr const char* kPAIEventCategory = "&ec";
inline constexpr const char* kPAIEventAction = "&ea";
inline constexpr const char* kPAIEventLabel = "&el";
// Stored as decimal text, like the other numeric parameters that PAIDictionaryBuilder writes.
inline constexpr const char* kPAIEventValue = "&ev";
inline constexpr const char* kPAISocialNetwork = "&sn";
inline constexpr const char* kPAISocialAction = "&sa";
inline constexpr const char* kPAISocialTarget = "&st";
// Shared by transaction and item hits, as is the currency code.
inline constexpr const char* kPAITransactionId = "&ti";
inline constexpr const char* kPAITransactionAffiliation = "&ta";
inline constexpr const char* kPAITransactionRevenue = "&tr";
inline constexpr const char* kPAITransactionShipping = "&ts";
inline constexpr const char* kPAITransactionTax = "&tt";
inline constexpr const char* kPAICurrencyCode = "&cu";
inline constexpr const char* kPAIItemPrice = "&ip";
inline constexpr const char* kPAIItemQuantity = "&iq";
// The letters do not follow the constants' names: "&ic" is the SKU and "&iv" the category, so the
// two are easily swapped.
inline constexpr const char* kPAIItemSku = "&ic";
inline constexpr const char* kPAIItemName = "&in";
inline constexpr const char* kPAIItemCategory = "&iv";
// From here to the mobile click type are the nine parameters that setCampaignParametersFromUrl
// fills together.
inline constexpr const char* kPAICampaignSource = "&cs";
inline constexpr const char* kPAICampaignMedium = "&cm";
inline constexpr const char* kPAICampaignName = "&cn";
inline constexpr const char* kPAICampaignKeyword = "&ck";
inline constexpr const char* kPAICampaignContent = "&cc";
inline constexpr const char* kPAICampaignId = "&ci";
inline constexpr const char* kPAIClickId = "&gclid";
inline constexpr const char* kPAIDisplayClickId = "&dclid";
inline constexpr const char* kPAIMobileClickType = "&gmob_t";
inline constexpr const char* kPAITimingCategory = "&utc";
// The "v" here belongs to the name; the measured time goes under "&utt".
inline constexpr const char* kPAITimingName = "&utv";
inline constexpr const char* kPAITimingValue = "&utt";
inline constexpr const char* kPAITimingLabel = "&utl";
inline constexpr const char* kPAIExDescription = "&exd";
// Holds "1" or "0" when the builder is given a boolean.
inline constexpr const char* kPAIExFatal = "&exf";
inline constexpr const char* kPAISampleRate = "&sf";
inline constexpr const char* kPAIQueueTime = "&qt";
inline constexpr const char* kPAICacheBuster = "&z";
inline constexpr const char* kPAIUsage = "&_u";
inline constexpr const char* kPAIHitTime = "&ht";
// Never sent: "0" selects the plain HTTP endpoint.
inline constexpr const char* kPAIUseSecure = "useSecure";

// The hit types are values and not keys, so they have no leading "&".
inline constexpr const char* kPAIAppView = "appview";
inline constexpr const char* kPAIEvent = "event";
inline constexpr const char* kPAISocial = "social";
inline constexpr const char* kPAITransaction = "transaction";
inline constexpr const char* kPAIItem = "item";
inline constexpr const char* kPAIException = "exception";
inline constexpr const char* kPAITiming = "timing";

// Indexed parameter names: "&cg3", "&cd3", "&cm3".
class PAIFields {
public:
    // Only static functions, so no object can be made.
    PAIFields() = delete;
    // The index is appended unchecked, in decimal: 0 gives "&cg0", and keeping to a valid range is
    // up to the caller.
    static std::string contentGroupForIndex(unsigned long index) { return "&cg" + std::to_string(index); }
    // A number always follows, so the result cannot collide with the bare "&cd" of the screen
    // name.
    static std::string customDimensionForIndex(unsigned long index) { return "&cd" + std::to_string(index); }
    // In the same way "&cm3" stays apart from "&cm", the campaign medium.
    static std::string customMetricForIndex(unsigned long index) { return "&cm" + std::to_string(index); }
};
