/*
 * Passes purchases, conversion pixels and flush control on to KTAppEvents and the app version to
 * KTSettings, keeping no state of its own. The shorter logging overloads fill in the missing
 * arguments and end in the fullest one, which makes the KTAppEvents call.
 */
#include "social/session/KTInsights.h"

#include "social/core/KTSettings.h"
#include "social/session/KTAppEvents.h"

std::optional<std::string> KTInsights::appVersion() { return KTSettings::appVersion(); }
void KTInsights::setAppVersion(const std::optional<std::string>& appVersion) { KTSettings::setAppVersion(appVersion); }

void KTInsights::logPurchase(double purchaseAmount, const std::string& currency) {
    // std::nullopt marks the parameters as absent, which stays distinct from an empty dictionary.
    logPurchase(purchaseAmount, currency, std::nullopt);
}
void KTInsights::logPurchase(double purchaseAmount, const std::string& currency,
                             const std::optional<platform::Value::Dictionary>& parameters) {
    logPurchase(purchaseAmount, currency, parameters, nullptr);
}
void KTInsights::logPurchase(double purchaseAmount, const std::string& currency,
                             const std::optional<platform::Value::Dictionary>& parameters, KTSession* session) {
    KTAppEvents::logPurchase(purchaseAmount, currency, parameters, session);
}

void KTInsights::logConversionPixel(const std::optional<std::string>& pixelID, double pixelValue) {
    logConversionPixel(pixelID, pixelValue, nullptr);
}
void KTInsights::logConversionPixel(const std::optional<std::string>& pixelID, double pixelValue, KTSession* session) {
    KTAppEvents::logConversionPixel(pixelID, pixelValue, session);
}

// The enum is 64 bits wide underneath, but its named values, 0 and 1, fit the 32-bit result.
std::int32_t KTInsights::flushBehavior() { return static_cast<std::int32_t>(KTAppEvents::flushBehavior()); }
void KTInsights::setFlushBehavior(std::int32_t behavior) {
    // The cast keeps the number: 1 arrives as KTAppEventsFlushBehaviorExplicitOnly.
    KTAppEvents::setFlushBehavior(static_cast<KTAppEventsFlushBehavior>(behavior));
}
void KTInsights::flush() { KTAppEvents::flush(); }
