// What an incoming app link that opened this application carried: where the
// content lives, the story action ids and types, the referring application's
// data, and the opening URL with its parameters.
//
//   if (auto* data = KTAppLinkData::createFromURL(openedURL)) show(data->targetURL());
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/Value.h"

class KTAppLinkData : public platform::Object {
public:
    // Autoreleased app-link data of the URL (initWithURL), or null when it is
    // not valid.
    static KTAppLinkData* createFromURL(const platform::URL& url);

    // Reads "target_url", "kt_action_ids" and "kt_action_types" from the
    // URL's query and fragment.
    bool initWithURL(const platform::URL& url);
    bool initWithURL(const platform::URL& url, const std::optional<platform::URL>& targetURL,
                     const platform::Value::Dictionary& originalParams, const platform::Value::Dictionary& arguments);
    bool initWithURL(const platform::URL& url, const std::optional<platform::URL>& targetURL,
                     const std::optional<std::string>& ref, const std::optional<std::string>& userAgent,
                     const std::optional<platform::Value::Dictionary>& refererData,
                     const platform::Value::Dictionary& originalParams);

    const std::optional<platform::URL>& targetURL() const { return _targetURL; }
    const std::optional<std::vector<std::string>>& actionTypes() const { return _actionTypes; }
    const std::optional<std::vector<std::string>>& actionIDs() const { return _actionIDs; }
    const std::optional<std::string>& ref() const { return _ref; }
    const std::optional<std::string>& userAgent() const { return _userAgent; }
    const std::optional<platform::Value::Dictionary>& refererData() const { return _refererData; }
    const platform::Value::Dictionary& originalQueryParameters() const { return _originalQueryParameters; }
    const std::optional<platform::URL>& originalURL() const { return _originalURL; }
    const std::optional<platform::Value::Dictionary>& arguments() const { return _arguments; }

    // A target URL, action types, action ids or a ref.
    bool isValid() const;
    std::string description() const override;

private:
    std::optional<platform::URL> _targetURL;
    std::optional<std::vector<std::string>> _actionTypes, _actionIDs;
    std::optional<std::string> _ref, _userAgent;
    std::optional<platform::Value::Dictionary> _refererData;
    platform::Value::Dictionary _originalQueryParameters;
    std::optional<platform::URL> _originalURL;
    std::optional<platform::Value::Dictionary> _arguments;
};
