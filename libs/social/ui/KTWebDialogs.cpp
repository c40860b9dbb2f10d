/*
 * Shows the network's web dialogs and reports the outcome once to a delegate and once to a
 * handler. presentDialogModallyWithSession gathers the parameters, lets the delegate change them
 * and shows a KTDialog; the requests and feed methods only prepare its arguments. A
 * KTWebDialogInternalDelegate stands between the dialog and the caller and keeps itself alive
 * until the dialog reports its end. KTFrictionlessRecipientCache can be the delegate of a requests
 * dialog: it adds parameters and works out from its fetched recipients whether the view may stay
 * invisible.
 */
#include "social/ui/KTWebDialogs.h"

#include "platform/foundation/Exception.h"
#include "social/core/KTLogger.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSession.h"

namespace {

// Used both to open the requests dialog and by the recipient cache to recognise it, so the two
// agree.
constexpr const char* kRequestsDialog = "apprequests";

}  // namespace

// Accepts a list in three forms: an array value, text holding a JSON array, or text with commas
// between the IDs. A JSON text that is not an array, such as a single number, falls through to the
// comma split and gives one entry.
platform::Value::Array KTRecipientsFromToParameter(const platform::Value& to) {
    if (to.isArray()) return to.arrayValue();
    const std::string text = to.isString() ? to.string() : to.stringValue();
    if (std::optional<platform::Value> json = KTUtility::simpleJSONDecode(text); json && json->isArray())
        return json->arrayValue();
    platform::Value::Array ids;
    std::size_t start = 0;
    while (true) {
        const std::size_t comma = text.find(',', start);
        // For "12,34" the first comma is at 2, giving "12"; start becomes 3, no comma follows, and
        // the rest, "34", ends the loop. Spaces are kept, and an empty text or a trailing comma
        // gives an empty entry.
        ids.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return ids;
}

// Presenting.

void KTWebDialogs::presentDialogModallyWithSession(KTSession* session, const std::string& dialog,
                                                   const std::optional<platform::Value::Dictionary>& parameters,
                                                   KTWebDialogHandler handler, KTWebDialogsDelegate* delegate) {
    const std::string address = KTUtility::dialogBaseURL() + dialog;
    platform::Value::Dictionary params{{"display", "touch"},
                                       {"sdk", kSDKVersion},
                                       {"redirect_uri", "ktconnect://success"},
                                       {"app_id", KTSettings::defaultAppID().value_or("")}};
    // The caller's parameters replace the defaults above, but the session below has the last word
    // on access_token and app_id.
    if (parameters)
        for (const auto& [key, value] : *parameters) params[key] = value;
    // A session passed in is used whatever its state; only the fallback has to be open. The
    // reference keeps it alive through the delegate's call.
    platform::Ref<KTSession> dialogSession(session ? session : KTSession::activeSessionIfOpen());
    if (dialogSession) {
        params["access_token"] = dialogSession->accessToken().value_or("");
        params["app_id"] = dialogSession->appID();
    }
    // A missing app ID is only logged; the dialog is still shown.
    if (params["app_id"].stringValue().empty())
        KTLogger::singleShotLogEntry(KTLoggingBehaviorDeveloperErrors,
                                     "You must specify an app_id via an KTSession, the parameters, or the plist");

    bool invisible = false;
    KTFrictionlessRequestSettings* settings = nullptr;
    if (delegate) {
        // Comes before the dialog is built, because the delegate may edit params in place. It also
        // has to come before the invisible question below, whose answer the delegate may work out
        // during this call.
        delegate->webDialogsWillPresentDialog(dialog, params, dialogSession.get());
        if (auto* frictionless = dynamic_cast<KTFrictionlessDialogSupportDelegate*>(delegate)) {
            invisible = frictionless->frictionlessShouldMakeViewInvisible();
            settings = frictionless->frictionlessSettings();
        }
    }

    auto internal = platform::make<KTWebDialogInternalDelegate>([&](KTWebDialogInternalDelegate& d) {
        return d.initWithDialogMethod(dialog, params, dialogSession.get(), std::move(handler), delegate);
    });
    // The local reference ends with this method, so the object holds itself until
    // releaseSelfIfNeeded; otherwise nobody might be left to hear the dialog.
    internal->goRetainYourself();
    auto view = platform::make<KTDialog>(
        [&](KTDialog& d) { return d.initWithURL(address, params, invisible, settings, internal.get()); });
    internal->setDialog(view.get());
    view->show();
}

void KTWebDialogs::presentRequestsDialogModallyWithSession(KTSession* session,
                                                           const std::optional<std::string>& message,
                                                           const std::optional<std::string>& title,
                                                           const std::optional<platform::Value::Dictionary>& parameters,
                                                           KTWebDialogHandler handler,
                                                           KTFrictionlessRecipientCache* friendCache) {
    platform::Value::Dictionary params = parameters.value_or(platform::Value::Dictionary{});
    // A message or title given as an argument replaces one in parameters; one left out keeps what
    // parameters holds.
    if (message) params["message"] = *message;
    if (title) params["title"] = *title;
    // The cache goes in as the delegate, which is how it gets to add its parameters. Without one
    // the dialog has no delegate.
    presentDialogModallyWithSession(session, kRequestsDialog, params, std::move(handler), friendCache);
}

void KTWebDialogs::presentFeedDialogModallyWithSession(KTSession* session,
                                                       const std::optional<platform::Value::Dictionary>& parameters,
                                                       KTWebDialogHandler handler) {
    presentDialogModallyWithSession(session, "feed", parameters, std::move(handler));
}

// The internal delegate.

bool KTWebDialogInternalDelegate::initWithDialogMethod(const std::string& method,
                                                       const platform::Value::Dictionary& parameters,
                                                       KTSession* session, KTWebDialogHandler handler,
                                                       KTWebDialogsDelegate* delegate) {
    _dialogMethod = method;
    _parameters = parameters;
    _session = session;
    _handler = std::move(handler);
    _delegate = delegate;
    return true;
}

// The flag limits this to one retain, matched by the one autorelease in releaseSelfIfNeeded.
void KTWebDialogInternalDelegate::goRetainYourself() {
    if (_retainingSelf) return;
    _retainingSelf = true;
    retain();
}

// Cuts the ties in both directions, so the dialog can no longer call this object. The flag is
// lowered before the autorelease, so a second call does not give up a reference twice.
void KTWebDialogInternalDelegate::releaseSelfIfNeeded() {
    _handler = nullptr;
    _delegate = nullptr;
    if (_dialog) _dialog->setDelegate(nullptr);
    _dialog = nullptr;
    if (_retainingSelf) {
        _retainingSelf = false;
        autorelease();  // the dialog may still be in the middle of telling us
    }
}

// Tells the delegate first, then the handler. Each is cleared before it is called, so a second
// completion, or one set off from inside either call, finds nothing left to tell.
void KTWebDialogInternalDelegate::completeWithResult(KTWebDialogResult result, std::optional<std::string> url,
                                                     std::optional<platform::Error> error) {
    if (_delegate) {
        KTWebDialogsDelegate* delegate = _delegate;
        _delegate = nullptr;  // told once
        delegate->webDialogsWillDismissDialog(_dialogMethod, _parameters, _session.get(), result, url, error);
    }
    if (_handler) {
        KTWebDialogHandler handler = std::move(_handler);
        _handler = nullptr;
        handler(result, url, error);
    }
}

// Reports the URL but does not release the object. If dialogDidComplete follows, it finds the
// delegate and handler already told and only releases, so the result with the URL is the one they
// get.
void KTWebDialogInternalDelegate::dialogCompleteWithUrl(const std::string& url) {
    completeWithResult(KTWebDialogResultDialogCompleted, url, std::nullopt);
}
void KTWebDialogInternalDelegate::dialogDidNotCompleteWithUrl(const std::optional<std::string>& url) {
    completeWithResult(KTWebDialogResultDialogNotCompleted, url, std::nullopt);
}
void KTWebDialogInternalDelegate::dialogDidComplete(KTDialog*) {
    completeWithResult(KTWebDialogResultDialogCompleted, std::nullopt, std::nullopt);
    releaseSelfIfNeeded();
}
// Gives the same result as a failure, but without an error; that is how a handler tells the two
// apart.
void KTWebDialogInternalDelegate::dialogDidNotComplete(KTDialog*) {
    completeWithResult(KTWebDialogResultDialogNotCompleted, std::nullopt, std::nullopt);
    releaseSelfIfNeeded();
}
void KTWebDialogInternalDelegate::dialogDidFailWithError(KTDialog*, const platform::Error& error) {
    completeWithResult(KTWebDialogResultDialogNotCompleted, std::nullopt, error);
    releaseSelfIfNeeded();
}
bool KTWebDialogInternalDelegate::dialogShouldOpenURLInExternalBrowser(KTDialog*, const std::string& url) {
    // The URL is opened outside when there is no delegate, which includes the time after
    // completion, and when the delegate gives no answer.
    if (!_delegate) return true;
    return _delegate->webDialogsDialogShouldAutoHandleURL(_dialogMethod, _parameters, _session.get(), url)
        .value_or(true);
}

// The recipient cache.

bool KTFrictionlessRecipientCache::init() {
    // The other methods use the settings without a null check, so init has to come first.
    _frictionlessSettings = platform::make<KTFrictionlessRequestSettings>();
    _frictionlessSettings->enableWithKith(nullptr);
    return true;
}

bool KTFrictionlessRecipientCache::isFrictionlessRecipient(const platform::Value& user) const {
    return _frictionlessSettings->isFrictionlessEnabledForRecipient(KTUtility::stringKTIDFromObject(user));
}

// Stops at the first user who is not a frictionless recipient. An empty list gives true.
bool KTFrictionlessRecipientCache::areFrictionlessRecipients(const platform::Value::Array& users) const {
    for (const platform::Value& user : users)
        if (!isFrictionlessRecipient(user)) return false;
    return true;
}

void KTFrictionlessRecipientCache::prefetchAndCacheForSession(KTSession* session) {
    prefetchAndCacheForSession(session, nullptr);
}

void KTFrictionlessRecipientCache::prefetchAndCacheForSession(KTSession* session, Completion completion) {
    // Falls back to the active session if it is open; otherwise the request is made with a null
    // session.
    KTSession* chosen = session ? session : KTSession::activeSessionIfOpen();
    auto* request = platform::makeAutoreleased<KTRequest>(
        [&](KTRequest& r) { return r.initWithSession(chosen, std::string("me/apprequestformerrecipients")); });
    // The handler holds this reference, so the cache lives until the request is done with it.
    platform::Ref<KTFrictionlessRecipientCache> self(this);
    request->startWithCompletionHandler([self, completion](KTRequestConnection* connection, const KTGraphValue& result,
                                                           const std::optional<platform::Error>& error) {
        // An error leaves no recipients.
        self->_frictionlessSettings->updateRecipientCacheWithRequestResult(error ? platform::Value()
                                                                                 : result.jsonValue());
        // Called after the update, so a completion that queries the cache sees the new recipients,
        // or none after an error.
        if (completion) completion(connection, result, error);
    });
}

void KTFrictionlessRecipientCache::webDialogsWillPresentDialog(const std::string& dialog,
                                                               platform::Value::Dictionary& parameters, KTSession*) {
    if (dialog != kRequestsDialog) return;
    // Written into the dialog's own parameters, replacing values the caller gave under these keys.
    parameters["frictionless"] = "1";
    parameters["get_frictionless_recipients"] = "1";
    // Reset for each requests dialog, so one without "to" is shown even if the one before it was
    // invisible.
    _frictionlessShouldMakeViewInvisible = false;
    auto to = parameters.find("to");
    if (to == parameters.end()) return;
    // The settings are asked about the whole list: a "to" of "12,34" is checked as the two
    // recipients "12" and "34".
    _frictionlessShouldMakeViewInvisible =
        _frictionlessSettings->isFrictionlessEnabledForRecipients(KTRecipientsFromToParameter(to->second));
}
