/*
 * Splits a URL into query parameters and reads the app link data that one of them may carry as
 * JSON. The constructor first makes the target the same as the input, then readAppLinkData
 * replaces it if the data names a usable target. Parsing goes from the outside in and stops at the
 * first part that does not fit, so whatever was stored before that point stays and the rest keeps
 * its initial value.
 */
#include "taskkit/TKURL.h"

#include "platform/foundation/JSON.h"

namespace {

// The string under `key`, when there is one and it is a string.
const std::string* stringAt(const platform::Value::Dictionary& dictionary, const char* key) {
    auto found = dictionary.find(key);
    return found != dictionary.end() && found->second.isString() ? &found->second.string() : nullptr;
}

}  // namespace

TKURL::TKURL(const platform::URL& url)
    : _inputURL(url),
      _inputQueryParameters(queryParametersForURL(url)),
      _targetURL(url),
      _targetQueryParameters(_inputQueryParameters) {
    readAppLinkData();
}

TKURL* TKURL::URLWithURL(const platform::URL& url) { return platform::makeAutoreleased<TKURL>(url); }

std::string TKURL::decodeURLString(std::string_view text) {
    // A plus sign stays a plus sign rather than becoming a space. Text that cannot be unescaped is
    // returned unchanged, so a malformed parameter is kept in its raw form.
    auto decoded = platform::percentUnescape(text, platform::PlusSign::Keep);
    return decoded ? *decoded : std::string(text);
}

platform::Value::Dictionary TKURL::queryParametersForURL(const platform::URL& url) {
    platform::Value::Dictionary parameters;
    const std::string& query = url.query();
    if (query.empty()) return parameters;
    std::string_view rest = query;
    while (true) {
        const auto end = rest.find('&');
        const std::string_view piece = rest.substr(0, end);
        const auto equals = piece.find('=');
        // The split is at the first equals sign and before decoding, so an escaped separator stays
        // part of its text. For "a=1&b&c=x=y" this gives a the string "1", b a default Value and c
        // the string "x=y". A repeated key keeps its last value.
        if (equals == std::string_view::npos)
            parameters[decodeURLString(piece)] = platform::Value();
        else
            parameters[decodeURLString(piece.substr(0, equals))] = decodeURLString(piece.substr(equals + 1));
        // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing
        // and read the last piece forever.
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    return parameters;
}

void TKURL::readAppLinkData() {
    // The parameter was already unescaped when the query was split, so it goes to the JSON parser
    // as it is.
    const std::string* encoded = stringAt(_inputQueryParameters, kAppLinkDataParameter);
    if (!encoded) return;
    auto json = platform::jsonParse(*encoded);
    if (!json || !json->isDictionary()) return;
    const platform::Value::Dictionary& data = json->dictionaryValue();

    // An absent version counts as "1.0"; any other, or one that is no string,
    // is a format this application does not know.
    auto version = data.find("version");
    if (version != data.end() && !(version->second.isString() && version->second.string() == "1.0")) return;

    _appLinkData = data;
    auto extras = data.find("extras");
    if (extras != data.end() && extras->second.isDictionary()) _appLinkExtras = extras->second.dictionaryValue();

    // A target that is no string, or no URL, counts as absent.
    if (const std::string* target = stringAt(data, "target_url")) {
        if (auto url = platform::URL::parse(*target)) {
            _targetURL = *url;
            _targetQueryParameters = queryParametersForURL(_targetURL);
        }
    }

    auto referer = data.find("referer_app_link");
    // From here on a missing or malformed part only leaves the referer unset; the data, extras and
    // target stored above remain.
    if (referer == data.end() || !referer->second.isDictionary()) return;
    const std::string* refererURL = stringAt(referer->second.dictionaryValue(), "url");
    const std::string* refererName = stringAt(referer->second.dictionaryValue(), "app_name");
    if (!refererURL || !refererName) return;
    auto url = platform::URL::parse(*refererURL);
    if (!url) return;
    platform::Ref<TKAppLinkTarget> target(TKAppLinkTarget::appLinkTargetWithURL(*url, std::nullopt, *refererName));
    _appLinkReferer = TKAppLink::appLinkWithSourceURL(*url, {target}, std::nullopt);
}
