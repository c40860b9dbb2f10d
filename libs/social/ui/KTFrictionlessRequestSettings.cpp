/*
 * Keeps the list of recipients whose requests may skip the dialog and answers questions about it.
 * The list is replaced whole, by the answer to a graph request or by a finished dialog's
 * recipients. Either way the request in flight is dropped first, so a late answer cannot overwrite
 * a newer list.
 */
#include "social/ui/KTFrictionlessRequestSettings.h"

#include "platform/foundation/Exception.h"

namespace {

// Text of blanks alone gives an empty string. For two spaces, "12" and a newline, the first kept
// index is 2 and the last 3, so 3 - 2 + 1 = 2 characters remain.
std::string trimmed(const std::string& text) {
    const char* blanks = " \t\n\r\v\f";
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The class a value of this type would be where the exception's details
// name it.
std::string valueClassName(const platform::Value& value) {
    switch (value.type()) {
        case platform::Value::Type::Array: return "NSArray";
        case platform::Value::Type::Dictionary: return "NSDictionary";
        case platform::Value::Type::Data: return "NSData";
        case platform::Value::Type::Date: return "NSDate";
        default: return "NSNull";
    }
}

}  // namespace

KTFrictionlessRequestSettings::~KTFrictionlessRequestSettings() { setActiveRequest(nullptr); }

void KTFrictionlessRequestSettings::setActiveRequest(platform::Ref<KTRequest> request) {
    // Without this return, setting the same request again would clear its delegate and lose its
    // answer.
    if (_activeRequest == request) return;
    // Others may still hold the old request, so it must stop pointing here; a delegate set to
    // another object is left alone.
    if (_activeRequest && _activeRequest->delegate() == this) _activeRequest->setDelegate(nullptr);
    _activeRequest = std::move(request);
}

void KTFrictionlessRequestSettings::enableWithKith(KTLegacyGraphRequesting* kith) {
    if (_enabled) return;
    // Enabling without a session uses up the one chance: a later call with a session returns
    // early, and reloadRecipientCacheWithKith must fetch the list.
    _enabled = true;
    if (kith) reloadRecipientCacheWithKith(kith);
}

void KTFrictionlessRequestSettings::reloadRecipientCacheWithKith(KTLegacyGraphRequesting* kith) {
    if (!kith) return;
    setActiveRequest(kith->requestWithGraphPath("me/apprequestformerrecipients", this));
}

void KTFrictionlessRequestSettings::updateRecipientCacheWithRecipients(
    const std::optional<std::vector<std::string>>& recipients) {
    setActiveRequest(nullptr);
    _allowedRecipients = recipients.value_or(std::vector<std::string>{});
}

void KTFrictionlessRequestSettings::updateRecipientCacheWithRequestResult(const platform::Value& result) {
    setActiveRequest(nullptr);
    std::vector<std::string> recipients;
    for (const auto& element : result["data"].arrayValue()) recipients.push_back(element["recipient_id"].stringValue());
    _allowedRecipients = std::move(recipients);
}

bool KTFrictionlessRequestSettings::isFrictionlessEnabledForRecipient(const std::string& recipient) const {
    const std::string id = trimmed(recipient);
    for (const auto& allowed : _allowedRecipients)
        if (allowed == id) return true;
    return false;
}

bool KTFrictionlessRequestSettings::isFrictionlessEnabledForRecipients(const platform::Value::Array& recipients) const {
    for (const auto& element : recipients) {
        std::string id;
        if (element.isString())
            id = element.stringValue();
        else if (element.isNumber())
            id = element.stringValue();
        else
            throw platform::Exception("NSInvalidArgumentException", "items in ktids must be NSString or NSNumber",
                                      {{valueClassName(element), "invalid class"}});
        // Stops at the first recipient not allowed, so an element of a wrong type after it raises
        // nothing.
        if (!isFrictionlessEnabledForRecipient(id)) return false;
    }
    return true;
}

void KTFrictionlessRequestSettings::requestDidLoad(KTRequest*, const KTGraphValue& result) {
    // Updating the list releases the request, so this reference keeps the object alive until the
    // method ends.
    platform::Ref<KTFrictionlessRequestSettings> keep(this);
    updateRecipientCacheWithRequestResult(result.jsonValue());
}

void KTFrictionlessRequestSettings::requestDidFailWithError(KTRequest*, const platform::Error&) {
    // The previous list stays in force after a failure.
    setActiveRequest(nullptr);
}
