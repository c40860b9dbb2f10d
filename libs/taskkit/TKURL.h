// A URL with which another application opened this one: its query parameters
// and, when the sender attached them in the "al_applink_data" parameter, the
// app-link data (version "1.0" only): the URL the sender meant, free extras
// for this application, and an app link back to the sender.
//
//   TKURL* url = TKURL::URLWithURL(*platform::URL::parse(opened));
//   if (url->appLinkReferer()) showBackBar(url->appLinkReferer());
//
// App-link data that is not a JSON object of a known version is ignored, and
// the URL then carries only its own parameters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Object.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"
#include "taskkit/TKAppLink.h"

class TKURL : public platform::Object {
public:
    // The query parameter that carries the app-link data.
    static constexpr const char* kAppLinkDataParameter = "al_applink_data";

    explicit TKURL(const platform::URL& url);
    static TKURL* URLWithURL(const platform::URL& url);  // autoreleased

    // Each "&"-separated piece of the query, split at its first "=" and
    // decoded; a piece without "=" has a null value, and a later key replaces
    // an earlier one. Empty without a query.
    static platform::Value::Dictionary queryParametersForURL(const platform::URL& url);
    // Every percent escape replaced by its byte, nothing else changed ("+"
    // stays "+"); text whose escapes are malformed comes back unchanged.
    static std::string decodeURLString(std::string_view text);

    const platform::URL& inputURL() const { return _inputURL; }
    const platform::Value::Dictionary& inputQueryParameters() const { return _inputQueryParameters; }
    const platform::URL& targetURL() const { return _targetURL; }
    const platform::Value::Dictionary& targetQueryParameters() const { return _targetQueryParameters; }
    const std::optional<platform::Value::Dictionary>& appLinkData() const { return _appLinkData; }
    const std::optional<platform::Value::Dictionary>& appLinkExtras() const { return _appLinkExtras; }
    TKAppLink* appLinkReferer() const { return _appLinkReferer.get(); }

private:
    void readAppLinkData();

    platform::URL _inputURL;
    platform::Value::Dictionary _inputQueryParameters;
    platform::URL _targetURL;
    platform::Value::Dictionary _targetQueryParameters;
    std::optional<platform::Value::Dictionary> _appLinkData;
    std::optional<platform::Value::Dictionary> _appLinkExtras;
    platform::Ref<TKAppLink> _appLinkReferer;
};
