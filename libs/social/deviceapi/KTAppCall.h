// The record of one exchange with the network's application (a dialog call
// and its answer, or an incoming app link), and the entry point through which
// the host application hands over the URLs it is asked to open.
//
//   bool handled = KTAppCall::handleOpenURL(url, sourceApplication, nullptr, fallback);
//
// An opened URL goes, in this order, to the app bridge (a reply to a dialog
// call), to the session (the answer to its login), then is read as a token
// or app-link data. Any application may open this one's URL, so a token is
// taken only as the answer to a login this application started (its client
// state says which): a token nobody asked for logs nobody in. Main thread
// only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/URL.h"
#include "social/core/KTAccessTokenData.h"
#include "social/deviceapi/KTAppLinkData.h"
#include "social/deviceapi/KTDialogsData.h"

class KTSession;

class KTAppCall : public platform::Object {
public:
    using Handler = std::function<void(KTAppCall* call)>;

    // Autoreleased, or null when the scheme is enforced and this
    // application's URL scheme is not registered (one developer log entry).
    static KTAppCall* appCall(bool enforceScheme = true);
    static KTAppCall* appCallWithID(const std::optional<std::string>& ID, bool enforceScheme,
                                    const std::optional<std::string>& appID,
                                    const std::optional<std::string>& urlSchemeSuffix);
    bool initWithID(const std::optional<std::string>& ID, bool enforceScheme, const std::optional<std::string>& appID,
                    const std::optional<std::string>& urlSchemeSuffix);

    const std::string& ID() const { return _ID; }
    const std::optional<platform::Error>& error() const { return _error; }
    void setError(std::optional<platform::Error> error) { _error = std::move(error); }
    KTDialogsData* dialogData() const { return _dialogData.get(); }
    void setDialogData(KTDialogsData* data) { _dialogData = data; }
    KTAppLinkData* appLinkData() const { return _appLinkData.get(); }
    void setAppLinkData(KTAppLinkData* data) { _appLinkData = data; }
    KTAccessTokenData* accessTokenData() const { return _accessTokenData.get(); }
    void setAccessTokenData(KTAccessTokenData* data) { _accessTokenData = data; }

    // The ID is set, and the dialog and app-link data (when present) are valid.
    bool isValid() const;
    bool isEqual(const platform::Object* other) const override;
    std::size_t hash() const override;
    std::string description() const override;

    // A call carrying the URL's app-link data ("al_applink_data", else
    // version-2 "kt_applink_args"), or null.
    static KTAppCall* appCallFromURL(const platform::URL& url);
    // True when the URL was consumed. Without a session, the active one.
    static bool handleOpenURL(const platform::URL& url, const std::string& sourceApplication, KTSession* session,
                              const Handler& fallbackHandler);
    static void handleDidBecomeActive();
    // The bridge's pending calls are cancelled, then the logins waiting in
    // the session and in the active session.
    static void handleDidBecomeActiveWithSession(KTSession* session);
    // Asks the network once per application id for the link that brought
    // the user here, and opens it; otherwise the handler hears the error
    // (or none), on the main queue. Main thread only.
    static void openDeferredAppLink(std::function<void(const std::optional<platform::Error>& error)> handler);
    // Opens the session (or, when that one is the closed active session, a
    // new active one) with the token.
    static bool tryOpenSession(KTSession* session, KTAccessTokenData* token);

private:
    std::string _ID;
    std::optional<platform::Error> _error;
    platform::Ref<KTDialogsData> _dialogData;
    platform::Ref<KTAppLinkData> _appLinkData;
    platform::Ref<KTAccessTokenData> _accessTokenData;
};
