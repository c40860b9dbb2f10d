// Classifies an error of the client into a category that says what to do
// about it (send again, log in again, ask for a permission, give up quietly),
// picks the message to show the user and says whether to show it. Server
// errors are read from the parsed reply the error carries.
//
//   switch (kterrorCategory(error)) {
//       case KTErrorCategoryRetry: send(request); break;
//       case KTErrorCategoryAuthenticationReopenSession: reopen(); break;
//       ...
//   }
//   if (kterrorShouldNotifyUser(error)) alert(kterrorUserMessage(error).value_or(""));
//
// What the classifier reads from the details of an error of the client's
// domain (keys are the client prefix followed by the suffix shown):
//   ":ParsedJSONResponseKey"   the parsed reply: a dictionary, or an array of
//                              them for a batch ({"body": {"error": {"code",
//                              "error_subcode"}}})
//   ":ErrorInnerErrorKey"      the underlying error, as encodeError writes it
//   ":ErrorSessionKey"         the session the error happened in: an object
//                              of the error (platform::Error::object), which
//                              the classifier asks for its login type
//                              through KTErrorSession
//   ":ErrorLoginFailedReason", ":ErrorLoginFailedOriginalErrorCode"
//                              why a login failed, and the code underneath
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Value.h"
#include "social/core/KTAccessTokenData.h"
#include "social/core/KTSettings.h"

enum KTErrorCategory : int {
    KTErrorCategoryKithOther = -1,  // another server error
    KTErrorCategoryInvalid = 0,     // not an error of the client's domain
    KTErrorCategoryRetry = 1,
    KTErrorCategoryAuthenticationReopenSession = 2,
    KTErrorCategoryPermissions = 3,
    KTErrorCategoryServer = 4,
    KTErrorCategoryThrottling = 5,
    KTErrorCategoryUserCancelled = 6,
};

// Codes of the client's errors that the classifier tells apart.
inline constexpr std::int64_t KTErrorLoginFailedOrCancelled = 2;
inline constexpr std::int64_t KTErrorHTTPError = 5;

// Detail keys and login-failure reasons. Errors are made on any thread, also
// while a returning program's exit runs, so the keys are never destroyed.
inline const std::string& KTErrorParsedJSONResponseKey =
    *new std::string(std::string(kKTSDKPrefix) + ":ParsedJSONResponseKey");
inline const std::string& KTErrorInnerErrorKey = *new std::string(std::string(kKTSDKPrefix) + ":ErrorInnerErrorKey");
inline const std::string& KTErrorSessionKey = *new std::string(std::string(kKTSDKPrefix) + ":ErrorSessionKey");
inline const std::string& KTErrorLoginFailedReason =
    *new std::string(std::string(kKTSDKPrefix) + ":ErrorLoginFailedReason");
inline const std::string& KTErrorLoginFailedOriginalErrorCode =
    *new std::string(std::string(kKTSDKPrefix) + ":ErrorLoginFailedOriginalErrorCode");
inline const std::string& KTErrorLoginFailedReasonInlineCancelledValue =
    *new std::string(std::string(kKTSDKPrefix) + ":InlineLoginCancelled");
inline const std::string& KTErrorLoginFailedReasonSystemCancelledValue =
    *new std::string(std::string(kKTSDKPrefix) + ":SystemLoginCancelled");
inline const std::string& KTErrorLoginFailedReasonUserCancelledValue =
    *new std::string(std::string(kKTSDKPrefix) + ":UserLoginCancelled");
inline const std::string& KTErrorReauthorizeFailedReasonUserCancelled =
    *new std::string(std::string(kKTSDKPrefix) + ":ErrorReauthorizeFailedReasonUserCancelled");
inline const std::string& KTErrorReauthorizeFailedReasonUserCancelledSystem =
    *new std::string(std::string(kKTSDKPrefix) + ":ErrorReauthorizeFailedReasonUserCancelledSystem");
inline const std::string& KTErrorLoginFailedReasonSystemDisallowedWithoutErrorValue =
    *new std::string(std::string(kKTSDKPrefix) + ":SystemLoginDisallowedWithoutError");
inline const std::string& KTErrorLoginFailedReasonSystemError =
    *new std::string(std::string(kKTSDKPrefix) + ":SystemLoginError");

// The error domain of the system's account store.
inline constexpr const char* KTSystemAccountStoreErrorDomain = "KTSystemAccountStoreErrorDomain";
// The login type of a session opened through the system account.
inline constexpr int KTSystemAccountLoginType = 1;

// What the classifier asks of the session an error carries under
// KTErrorSessionKey. The session, a layer above, implements it.
class KTErrorSession {
public:
    virtual KTSessionLoginType loginType() const = 0;

protected:
    ~KTErrorSession() = default;
};

class KTErrorUtility {
public:
    KTErrorUtility() = delete;

    // Reads the server's code and subcode at index 0.
    static KTErrorCategory errorCategoryForError(const platform::Error& error);
    static std::optional<std::string> userMessageForError(const platform::Error& error);
    static bool shouldNotifyUserForError(const platform::Error& error);

    // The classification of `error` with the server's `code` and `subcode`.
    // The message and the flag are written whenever their pointers are given
    // (the message is nothing when the case has none).
    static KTErrorCategory kterrorCategoryFromError(const platform::Error& error, int code, int subcode,
                                                    std::optional<std::string>* userMessage, bool* shouldNotifyUser);
    // Reads "code" and "error_subcode" from the parsed reply (the element at
    // `index` of a batch); outputs not found are left as they were.
    static void kterrorGetCodeValueForError(const platform::Error& error, std::size_t index, int* code, int* subcode);
    static bool kterrorIsErrorFromSystemSession(const platform::Error& error);

    // Marker errors of the repair logic: a transient failure (category 1),
    // and the device's password changed (category 2, with its message).
    static platform::Error kterrorForRetry(const std::optional<platform::Error>& innerError);
    static platform::Error kterrorForSystemPasswordChange(const std::optional<platform::Error>& innerError);

    // An error as a value of another error's details, and back.
    static platform::Value encodeError(const platform::Error& error);
    static std::optional<platform::Error> decodeError(const platform::Value& value);
};

// The three answers for any error.
inline KTErrorCategory kterrorCategory(const platform::Error& error) {
    return KTErrorUtility::errorCategoryForError(error);
}
inline std::optional<std::string> kterrorUserMessage(const platform::Error& error) {
    return KTErrorUtility::userMessageForError(error);
}
inline bool kterrorShouldNotifyUser(const platform::Error& error) {
    return KTErrorUtility::shouldNotifyUserForError(error);
}
