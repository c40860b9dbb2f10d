/*
 * Holds what an app link brought in, filled by one of three initialisers and then read through
 * const accessors. createFromURL takes the path that parses the URL's own parameters and hands the
 * object back if isValid accepts it; the two longer initialisers store values the caller has
 * already worked out. Fields an initialiser does not set keep their earlier state, so an object
 * should be initialised once.
 */
#include "social/deviceapi/KTAppLinkData.h"

#include <cstdio>

#include "platform/foundation/Log.h"
#include "social/core/KTUtility.h"

namespace {

// A string yields at least one part, and empty parts are kept: "12,,34" gives "12", "" and "34". A
// value that is not a string gives nothing, which isValid counts as absent.
std::optional<std::vector<std::string>> splitAtCommas(const platform::Value& value) {
    if (!value.isString()) return std::nullopt;
    std::vector<std::string> parts;
    std::size_t start = 0;
    const std::string& text = value.string();
    for (std::size_t comma; (comma = text.find(',', start)) != std::string::npos; start = comma + 1)
        parts.push_back(text.substr(start, comma - start));
    parts.push_back(text.substr(start));
    return parts;
}

}  // namespace

KTAppLinkData* KTAppLinkData::createFromURL(const platform::URL& url) {
    return platform::makeAutoreleased<KTAppLinkData>(
        [&](KTAppLinkData& data) { return data.initWithURL(url) && data.isValid(); });
}

bool KTAppLinkData::initWithURL(const platform::URL& url) {
    _originalURL = url;
    _originalQueryParameters = KTUtility::queryParamsDictionaryFromKTURL(url.string());
    const platform::Value params(_originalQueryParameters);
    // A target_url that does not parse leaves the target empty without failing the initialiser;
    // the link can still be valid through its action ids or types.
    if (params["target_url"].isString()) _targetURL = platform::URL::parse(params["target_url"].string());
    _actionIDs = splitAtCommas(params["kt_action_ids"]);
    _actionTypes = splitAtCommas(params["kt_action_types"]);
    return true;
}

// Does not look inside originalParams, so on a fresh object the action ids and types stay unset
// and validity rests on targetURL alone.
bool KTAppLinkData::initWithURL(const platform::URL& url, const std::optional<platform::URL>& targetURL,
                                const platform::Value::Dictionary& originalParams,
                                const platform::Value::Dictionary& arguments) {
    _originalURL = url;
    _targetURL = targetURL;
    _originalQueryParameters = originalParams;
    _arguments = arguments;
    return true;
}

bool KTAppLinkData::initWithURL(const platform::URL& url, const std::optional<platform::URL>& targetURL,
                                const std::optional<std::string>& ref, const std::optional<std::string>& userAgent,
                                const std::optional<platform::Value::Dictionary>& refererData,
                                const platform::Value::Dictionary& originalParams) {
    _originalURL = url;
    _targetURL = targetURL;
    _ref = ref;
    _userAgent = userAgent;
    _refererData = refererData;
    _originalQueryParameters = originalParams;
    return true;
}

bool KTAppLinkData::isValid() const { return _targetURL || _actionTypes || _actionIDs || _ref; }

std::string KTAppLinkData::description() const {
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string text = platform::format("<%s: %s", className().c_str(), address);
    auto list = [](const std::vector<std::string>& items) {
        platform::Value::Array array(items.begin(), items.end());
        return platform::Value(array).description();
    };
    if (_targetURL) text += ", targetURL: " + _targetURL->string();
    if (_ref) text += "\n ref: " + *_ref;
    if (_actionIDs) text += "\n actionIDs: " + list(*_actionIDs);
    if (_actionTypes) text += "\n actionTypes: " + list(*_actionTypes);
    return text + ">";
}
