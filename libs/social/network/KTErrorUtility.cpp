/*
 * Sorts an error into a category, an optional user message and a notify flag. The three public
 * queries read the server's code and subcode from the first parsed reply and hand them to
 * kterrorCategoryFromError, which picks a classifier by the error's domain and client code. The
 * classifiers return a Verdict, and the message is looked up only once that is settled. Marker
 * errors carry a made-up server reply, so they take the same path as real ones. No state is kept
 * between calls.
 */
#include "social/network/KTErrorUtility.h"

#include "social/core/KTUtility.h"

namespace {

// Classification results: the category, and the message key with its
// default text when the user is to read something.
struct Verdict {
    // Not explicit, so that a classifier can return a bare braced category; the defaults then make
    // it a silent verdict with no message.
    Verdict(KTErrorCategory category, bool notify = false, const char* key = nullptr, std::string defaultText = {})
        : category(category), notify(notify), key(key), defaultText(std::move(defaultText)) {}
    KTErrorCategory category;
    // Independent of the key: an app-side password change has a message to offer but leaves this
    // false.
    bool notify;
    const char* key;  // null: no message
    std::string defaultText;
};

const char* const kOAuthDeviceText =
    "To use your Kith account with this app, open Settings > Kith and make sure this app is turned on.";
const char* const kReconnectText = "Please log into this app again to reconnect your Kith account.";

// A function rather than a constant like the texts above, because the host is asked of the
// settings at each call.
std::string lockedAccountText() {
    return "Your Kith account is locked. Please log into " + KTSettings::networkHost() + " to continue.";
}

// Guards the numeric reads below, so that a code sent as a string counts as no code at all.
bool isNumber(const platform::Value& value) {
    return value.type() == platform::Value::Type::Integer || value.type() == platform::Value::Type::Real;
}

// The stated reason decides first; the original error code counts only when the reason is no
// string or is none of those known here.
Verdict classifyLoginFailure(const platform::Error& error) {
    const platform::Value& reason = error.detail(KTErrorLoginFailedReason);
    const std::string text = reason.isString() ? reason.stringValue() : "";
    if (reason.isString()) {
        for (const std::string* cancelled :
             {&KTErrorLoginFailedReasonInlineCancelledValue, &KTErrorLoginFailedReasonSystemCancelledValue,
              &KTErrorLoginFailedReasonUserCancelledValue, &KTErrorReauthorizeFailedReasonUserCancelled,
              &KTErrorReauthorizeFailedReasonUserCancelledSystem})
            if (text == *cancelled) return {KTErrorCategoryUserCancelled};
        if (text == KTErrorLoginFailedReasonSystemDisallowedWithoutErrorValue)
            return {KTErrorCategoryServer, true, "KTE:OAuthDevice", kOAuthDeviceText};
        if (text == KTErrorLoginFailedReasonSystemError) {
            // The underlying error's own description becomes the default text; the general
            // sentence stands in when no error can be decoded from the details.
            auto inner = KTErrorUtility::decodeError(error.detail(KTErrorInnerErrorKey));
            return {KTErrorCategoryServer, true, "KTE:DeviceError",
                    inner ? inner->localizedDescription()
                          : "Something went wrong. Please make sure you're connected to the internet and try again."};
        }
    }
    const platform::Value& original = error.detail(KTErrorLoginFailedOriginalErrorCode);
    // The type is tested before the value is read, so anything but a numeric 15 ends as a retry.
    return {isNumber(original) && original.integerValue() == 15 ? KTErrorCategoryUserCancelled : KTErrorCategoryRetry};
}

// The subcode matters only under codes 102 and 190; every other code is judged alone. Code 190
// with subcode 460 asks to reopen the session either way, but notifies the user only when the
// error came from a system session.
Verdict classifyServerError(const platform::Error& error, int code, int subcode) {
    if (code == 102 || code == 190) {
        const bool systemSession = KTErrorUtility::kterrorIsErrorFromSystemSession(error);
        const Verdict devicePasswordChanged{
            KTErrorCategoryAuthenticationReopenSession, true, "KTE:PasswordChangedDevice",
            "Your Kith password has changed. To confirm your password, open Settings > Kith and tap your name."};
        switch (subcode) {
            // 65000 and 65001 are the subcodes markerError is given by kterrorForRetry and
            // kterrorForSystemPasswordChange; changing one side alone breaks the pair.
            case 65000: return {KTErrorCategoryRetry};
            case 65001: return devicePasswordChanged;
            case 458: return {KTErrorCategoryAuthenticationReopenSession, false, "KTE:AppNotInstalled", kReconnectText};
            case 459: return {KTErrorCategoryRetry, true, "KTE:WebLogIn", lockedAccountText()};
            case 460:
                if (systemSession) return devicePasswordChanged;
                return {KTErrorCategoryAuthenticationReopenSession, false, "KTE:PasswordChanged",
                        "Your Kith password has changed. Please log into this app again to reconnect your Kith "
                        "account."};
            case 463:
                if (systemSession) return {KTErrorCategoryAuthenticationReopenSession};
                return {KTErrorCategoryAuthenticationReopenSession, false, "KTE:ReconnectApplication", kReconnectText};
            case 464: return {KTErrorCategoryAuthenticationReopenSession, true, "KTE:Unconfirmed", lockedAccountText()};
            default:
                // An unlisted subcode, 0 included, still reopens the session. Only code 190 from a
                // system session adds the device text; 102 stays silent.
                if (systemSession && code == 190)
                    return {KTErrorCategoryAuthenticationReopenSession, true, "KTE:OAuthDevice", kOAuthDeviceText};
                return {KTErrorCategoryAuthenticationReopenSession};
        }
    }
    if (code == 1 || code == 2) return {KTErrorCategoryServer};
    if (code == 4 || code == 17) return {KTErrorCategoryThrottling};
    // Both ends belong to the range: 200 and 299 are permission errors, 300 falls through to the
    // last line.
    if (code == 10 || (code >= 200 && code <= 299))
        return {KTErrorCategoryPermissions, false, "KTE:GrantPermission",
                "This app doesn't have permission to do this. To change permissions, try logging into the app again."};
    // Also the result for an HTTP error whose reply held no code, since the callers then pass 0.
    return {KTErrorCategoryKithOther};
}

// Builds the nesting that kterrorGetCodeValueForError walks: body, error, then code and
// error_subcode. The client domain with KTErrorHTTPError leads to classifyServerError, where 190
// opens the subcode switch, so 65000 comes out as KTErrorCategoryRetry.
platform::Error markerError(const std::optional<platform::Error>& innerError, int subcode) {
    platform::Value::Dictionary details{
        {KTErrorParsedJSONResponseKey,
         platform::Value::Dictionary{
             {"body", platform::Value::Dictionary{
                          {"error", platform::Value::Dictionary{{"code", 190}, {"error_subcode", subcode}}}}}}}};
    if (innerError) details[KTErrorInnerErrorKey] = KTErrorUtility::encodeError(*innerError);
    return platform::Error(kKTSDKPrefix, KTErrorHTTPError, std::move(details));
}

}  // namespace

KTErrorCategory KTErrorUtility::kterrorCategoryFromError(const platform::Error& error, int code, int subcode,
                                                         std::optional<std::string>* userMessage,
                                                         bool* shouldNotifyUser) {
    // An error of a foreign domain keeps this verdict: invalid, no message, no notification.
    Verdict verdict{KTErrorCategoryInvalid};
    if (error.domain() == kKTSDKPrefix) {
        if (error.code() == KTErrorLoginFailedOrCancelled)
            verdict = classifyLoginFailure(error);
        else if (error.code() == KTErrorHTTPError)
            verdict = classifyServerError(error, code, subcode);
        else
            verdict = {KTErrorCategoryKithOther};
    }
    if (shouldNotifyUser) *shouldNotifyUser = verdict.notify;
    if (userMessage) {
        *userMessage = std::nullopt;
        // A verdict without a key leaves the message as nothing, even if the caller's variable
        // held one before.
        if (verdict.key) *userMessage = KTUtility::localizedStringForKey(verdict.key, verdict.defaultText);
    }
    return verdict.category;
}

void KTErrorUtility::kterrorGetCodeValueForError(const platform::Error& error, std::size_t index, int* code,
                                                 int* subcode) {
    const platform::Value* response = &error.detail(KTErrorParsedJSONResponseKey);
    if (response->isArray()) {
        // A batch shorter than the index leaves both outputs untouched. A reply that is a single
        // dictionary ignores the index.
        if (index >= response->arrayValue().size()) return;
        response = &(*response)[index];
    }
    const platform::Value& body = (*response)["body"];
    if (!body.isDictionary()) return;
    const platform::Value& serverError = body["error"];
    if (!serverError.isDictionary()) return;
    // The two outputs are filled separately: a reply with code 190 and no subcode sets the first
    // and leaves the second as the caller had it.
    if (code && isNumber(serverError["code"])) *code = serverError["code"].intValue();
    if (subcode && isNumber(serverError["error_subcode"])) *subcode = serverError["error_subcode"].intValue();
}

KTErrorCategory KTErrorUtility::errorCategoryForError(const platform::Error& error) {
    // The zeros are needed, because the reader writes nothing for values it does not find.
    int code = 0, subcode = 0;
    kterrorGetCodeValueForError(error, 0, &code, &subcode);
    return kterrorCategoryFromError(error, code, subcode, nullptr, nullptr);
}

std::optional<std::string> KTErrorUtility::userMessageForError(const platform::Error& error) {
    int code = 0, subcode = 0;
    kterrorGetCodeValueForError(error, 0, &code, &subcode);
    std::optional<std::string> message;
    kterrorCategoryFromError(error, code, subcode, &message, nullptr);
    return message;
}

bool KTErrorUtility::shouldNotifyUserForError(const platform::Error& error) {
    int code = 0, subcode = 0;
    kterrorGetCodeValueForError(error, 0, &code, &subcode);
    bool notify = false;
    kterrorCategoryFromError(error, code, subcode, nullptr, &notify);
    return notify;
}

bool KTErrorUtility::kterrorIsErrorFromSystemSession(const platform::Error& error) {
    // Yields null also for an object that does not implement KTErrorSession; the inner error is
    // then asked instead.
    const auto* session = dynamic_cast<const KTErrorSession*>(error.object(KTErrorSessionKey));
    if (session && session->loginType() == KTSystemAccountLoginType) return true;
    auto inner = decodeError(error.detail(KTErrorInnerErrorKey));
    // Without such a session, an underlying error from the account store's domain is proof enough.
    return inner && inner->domain() == KTSystemAccountStoreErrorDomain;
}

platform::Error KTErrorUtility::kterrorForRetry(const std::optional<platform::Error>& innerError) {
    return markerError(innerError, 65000);
}

platform::Error KTErrorUtility::kterrorForSystemPasswordChange(const std::optional<platform::Error>& innerError) {
    return markerError(innerError, 65001);
}

// The details go along whole, so an inner error already encoded in them stays nested and can be
// decoded in turn.
platform::Value KTErrorUtility::encodeError(const platform::Error& error) {
    return platform::Value::Dictionary{
        {"domain", error.domain()}, {"code", error.code()}, {"details", platform::Value(error.details())}};
}

std::optional<platform::Error> KTErrorUtility::decodeError(const platform::Value& value) {
    // A string domain and a numeric code are required; callers must expect nothing for any other
    // value.
    if (!value.isDictionary() || !value["domain"].isString() || !isNumber(value["code"])) return std::nullopt;
    return platform::Error(value["domain"].stringValue(), value["code"].integerValue(),
                           value["details"].dictionaryValue());
}
