// The record of one exchange with the network's application (a dialog call
// and its answer, or an incoming app link), and the entry point through which
// the host application hands over the URLs it is asked to open.
//
//   bool handled = KTAppCall::handleOpenURL(url, sourceApplication, nullptr, fallback);
//
// An opened URL goes first to the app bridge (a reply to a dialog call), then
// is read as app-link data. Access tokens in opened URLs are not taken: any
// application may open this one's URL, so a token there proves nothing about
// who logged in. Main thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/URL.h"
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

    // The ID is set, and the dialog and app-link data (when present) are valid.
    bool isValid() const;
    bool isEqual(const platform::Object* other) const override;
    std::size_t hash() const override;
    std::string description() const override;

    // A call carrying the URL's app-link data ("al_applink_data", else
    // version-2 "kt_applink_args"), or null.
    static KTAppCall* appCallFromURL(const platform::URL& url);
    // True when the URL was consumed.
    static bool handleOpenURL(const platform::URL& url, const std::string& sourceApplication, KTSession* session,
                              const Handler& fallbackHandler);
    static void handleDidBecomeActive();

private:
    std::string _ID;
    std::optional<platform::Error> _error;
    platform::Ref<KTDialogsData> _dialogData;
    platform::Ref<KTAppLinkData> _appLinkData;
};
