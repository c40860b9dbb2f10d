// The older front of the app events: each operation forwards to KTAppEvents
// or KTSettings, for applications written against it.
//
//   KTInsights::logPurchase(0.99, "EUR");
//   KTInsights::flush();
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/foundation/Value.h"

class KTSession;

class KTInsights {
public:
    KTInsights() = delete;

    static std::optional<std::string> appVersion();
    static void setAppVersion(const std::optional<std::string>& appVersion);

    static void logPurchase(double purchaseAmount, const std::string& currency);
    static void logPurchase(double purchaseAmount, const std::string& currency,
                            const std::optional<platform::Value::Dictionary>& parameters);
    static void logPurchase(double purchaseAmount, const std::string& currency,
                            const std::optional<platform::Value::Dictionary>& parameters, KTSession* session);
    static void logConversionPixel(const std::optional<std::string>& pixelID, double pixelValue);
    static void logConversionPixel(const std::optional<std::string>& pixelID, double pixelValue, KTSession* session);

    // The app events' flush behaviour, passed as a 32-bit value.
    static std::int32_t flushBehavior();
    static void setFlushBehavior(std::int32_t behavior);
    static void flush();
};
