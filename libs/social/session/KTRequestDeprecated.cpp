// The legacy part of KTRequest: the URL query serialiser that every single
// request's URL goes through, and the description.
#include <cstdio>
#include <string>

#include "platform/foundation/URL.h"
#include "social/core/KTLogger.h"
#include "social/core/KTUtility.h"
#include "social/session/KTRequest.h"
#include "social/session/KTSession.h"

std::string KTRequest::serializeURL(const std::string& baseUrl, const std::optional<KTRequestParameters>& params,
                                    const std::string& httpMethod) {
    // The separator is decided on the escaped form of the base; the base
    // itself is returned as it was given.
    std::string escaped(platform::kURLReservedCharacters);  // appended in place: GCC 12 warns falsely on `string + ...`
    escaped += '%';
    const auto parsed = platform::URL::parse(platform::percentEscape(baseUrl, escaped));
    const char* separator = parsed && parsed->hasQuery() ? "&" : "?";

    std::string pairs;
    if (params) {
        for (const auto& [key, value] : *params) {
            if (value.isImage() || value.isData()) {
                if (httpMethod == "GET")
                    KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors, "can not use GET to upload a file");
                continue;
            }
            if (!pairs.empty()) pairs += "&";
            // Keys are escaped too: a key holding "&" or "=" would otherwise
            // change which parameters the server reads.
            pairs +=
                KTUtility::stringByURLEncodingString(key) + "=" + KTUtility::stringByURLEncodingString(value.text());
        }
    }
    return baseUrl + separator + pairs;
}

std::string KTRequest::description() const {
    char head[128];
    std::snprintf(head, sizeof head, "<KTRequest: %p, session: %p", static_cast<const void*>(this),
                  static_cast<const void*>(_session.get()));
    std::string out = head;
    if (_graphPath) out += ", graphPath: " + *_graphPath;
    if (_graphObject) {
        out += ", graphObject: " + _graphObject->description();
        KTGraphValue id = _graphObject->objectForKey("id");
        if (!id.isNull()) out += " (id=" + id.value().stringValue(id.value().description()) + ")";
    }
    if (_restMethod) out += ", restMethod: " + *_restMethod;
    if (_HTTPMethod) out += ", HTTPMethod: " + *_HTTPMethod;
    out += ", parameters: {";
    bool first = true;
    for (const auto& [key, value] : _parameters) {
        out += first ? "\n    " : ";\n    ";
        first = false;
        out += key + " = ";
        // Sending puts the token among the parameters; descriptions end up in
        // logs and reports, which must not show it.
        if (key == "access_token")
            out += "ACCESS_TOKEN_REMOVED";
        else if (value.isImage())
            out += value.image()->description();
        else if (value.isData())
            out.append("<").append(std::to_string(value.value().data().size())).append(" bytes>");
        else
            out += value.text();
    }
    out += first ? "}>" : ";\n}>";
    return out;
}
