// The network's web dialogs (feed posts, application requests to friends,
// or any named dialog) in the embedded dialog view, for applications that do
// not go through the network's own application. The parameters are built
// here, an optional delegate may adjust them, and a completion block hears
// how the dialog ended.
//
//   KTWebDialogs::presentFeedDialogModallyWithSession(nullptr, Value::Dictionary{{"link", url}},
//       [](KTWebDialogResult result, const std::optional<std::string>& url, const auto& error) { ... });
//
// Application requests can be frictionless: a request addressed only to
// friends the user allowed goes through a dialog that never shows.
// KTFrictionlessRecipientCache keeps that list and, as the dialogs'
// delegate, makes such requests invisible.
//
// The session's access token is sent to the dialog's server in a header of
// its own, not in the dialog's address (see KTDialog.h). Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "social/session/KTCacheDescriptor.h"
#include "social/session/KTRequest.h"
#include "social/ui/KTDialog.h"
#include "social/ui/KTFrictionlessRequestSettings.h"

class KTSession;

enum KTWebDialogResult : int {
    KTWebDialogResultDialogCompleted = 0,     // the page reached the redirect
    KTWebDialogResultDialogNotCompleted = 1,  // closed, cancelled or failed
};

using KTWebDialogHandler = std::function<void(KTWebDialogResult result, const std::optional<std::string>& url,
                                              const std::optional<platform::Error>& error)>;

// Every operation is optional.
class KTWebDialogsDelegate {
public:
    // May change the parameters before the dialog is made.
    virtual void webDialogsWillPresentDialog(const std::string& dialog, platform::Value::Dictionary& parameters,
                                             KTSession* session) {
        (void)dialog, (void)parameters, (void)session;
    }
    // Whether a link the page opens outside may open; nothing leaves it to the dialogs (yes).
    virtual std::optional<bool> webDialogsDialogShouldAutoHandleURL(const std::string& dialog,
                                                                    const platform::Value::Dictionary& parameters,
                                                                    KTSession* session, const std::string& url) {
        (void)dialog, (void)parameters, (void)session, (void)url;
        return std::nullopt;
    }
    // May change what the completion block hears; told once.
    virtual void webDialogsWillDismissDialog(const std::string& dialog, const platform::Value::Dictionary& parameters,
                                             KTSession* session, KTWebDialogResult& result,
                                             std::optional<std::string>& url, std::optional<platform::Error>& error) {
        (void)dialog, (void)parameters, (void)session, (void)result, (void)url, (void)error;
    }

protected:
    ~KTWebDialogsDelegate() = default;
};

// A delegate that also decides whether the dialog starts invisible and which
// frictionless settings it uses.
class KTFrictionlessDialogSupportDelegate {
public:
    virtual bool frictionlessShouldMakeViewInvisible() const = 0;
    virtual KTFrictionlessRequestSettings* frictionlessSettings() const = 0;

protected:
    ~KTFrictionlessDialogSupportDelegate() = default;
};

class KTWebDialogs {
public:
    static constexpr const char* kSDKVersion = "3.14.1";

    static void presentDialogModallyWithSession(KTSession* session, const std::string& dialog,
                                                const std::optional<platform::Value::Dictionary>& parameters,
                                                KTWebDialogHandler handler, KTWebDialogsDelegate* delegate = nullptr);
    static void presentRequestsDialogModallyWithSession(KTSession* session, const std::optional<std::string>& message,
                                                        const std::optional<std::string>& title,
                                                        const std::optional<platform::Value::Dictionary>& parameters,
                                                        KTWebDialogHandler handler,
                                                        class KTFrictionlessRecipientCache* friendCache = nullptr);
    static void presentFeedDialogModallyWithSession(KTSession* session,
                                                    const std::optional<platform::Value::Dictionary>& parameters,
                                                    KTWebDialogHandler handler);
};

// Carries one web dialog from its presentation to its end, holding itself
// meanwhile, and turns the dialog view's messages into one call of the block.
class KTWebDialogInternalDelegate : public platform::Object, public KTDialogDelegate {
public:
    bool initWithDialogMethod(const std::string& method, const platform::Value::Dictionary& parameters,
                              KTSession* session, KTWebDialogHandler handler, KTWebDialogsDelegate* delegate);

    void goRetainYourself();
    void releaseSelfIfNeeded();
    void completeWithResult(KTWebDialogResult result, std::optional<std::string> url,
                            std::optional<platform::Error> error);

    KTDialog* dialog() const { return _dialog.get(); }
    void setDialog(KTDialog* dialog) { _dialog = dialog; }
    const platform::Value::Dictionary& parameters() const { return _parameters; }

    void dialogCompleteWithUrl(const std::string& url) override;
    void dialogDidNotCompleteWithUrl(const std::optional<std::string>& url) override;
    void dialogDidComplete(KTDialog* dialog) override;
    void dialogDidNotComplete(KTDialog* dialog) override;
    void dialogDidFailWithError(KTDialog* dialog, const platform::Error& error) override;
    bool dialogShouldOpenURLInExternalBrowser(KTDialog* dialog, const std::string& url) override;

private:
    KTWebDialogHandler _handler;
    platform::Ref<KTDialog> _dialog;
    std::string _dialogMethod;
    platform::Value::Dictionary _parameters;
    platform::Ref<KTSession> _session;
    KTWebDialogsDelegate* _delegate = nullptr;  // not retained
    bool _retainingSelf = false;
};

// The application's cache of frictionless recipients: fetched for a
// session, updated by every request dialog, and the dialogs' delegate that
// makes a request to allowed friends only invisible.
class KTFrictionlessRecipientCache : public KTCacheDescriptor,
                                     public KTFrictionlessDialogSupportDelegate,
                                     public KTWebDialogsDelegate {
public:
    using Completion = std::function<void(KTRequestConnection* connection, const KTGraphValue& result,
                                          const std::optional<platform::Error>& error)>;

    bool init();

    std::vector<std::string> recipientIDs() const { return _frictionlessSettings->recipientIDs(); }
    void setRecipientIDs(const std::vector<std::string>& ids) {
        _frictionlessSettings->updateRecipientCacheWithRecipients(ids);
    }
    // An id string or a user object (a dictionary with a string "id").
    bool isFrictionlessRecipient(const platform::Value& user) const;
    bool areFrictionlessRecipients(const platform::Value::Array& users) const;

    void prefetchAndCacheForSession(KTSession* session) override;
    void prefetchAndCacheForSession(KTSession* session, Completion completion);

    bool frictionlessShouldMakeViewInvisible() const override { return _frictionlessShouldMakeViewInvisible; }
    KTFrictionlessRequestSettings* frictionlessSettings() const override { return _frictionlessSettings.get(); }
    void webDialogsWillPresentDialog(const std::string& dialog, platform::Value::Dictionary& parameters,
                                     KTSession* session) override;

private:
    platform::Ref<KTFrictionlessRequestSettings> _frictionlessSettings;
    bool _frictionlessShouldMakeViewInvisible = false;
};

// The recipients of an "apprequests" dialog's "to": a JSON array, else the
// text split at ",".
platform::Value::Array KTRecipientsFromToParameter(const platform::Value& to);
