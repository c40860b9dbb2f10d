// The versioned URL schemes of the network's own applications on the device
// (the main application and the messenger), through which the app bridge
// sends its dialog calls. A scheme object knows the protocol version it
// speaks and builds the dialog URL; the class operations probe which version
// the installed application answers, and decide per dialog kind whether it is
// new enough.
//
//   if (auto* scheme = KTAppBridgeScheme::bridgeSchemeForKTAppForShareDialogParams(params))
//       url = scheme->urlForMethod("share", args);   // "ktapi20140410://dialog/share?version=20140410&..."
//
// What can be opened is the device's business (platform::Application::canOpenURL).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"

class KTLinkShareParams;
class KTStoryActionParams;

class KTAppBridgeScheme : public platform::Object {
public:
    // A scheme family: the prefix and its versions, oldest first.
    struct Family {
        std::string prefix;
        std::vector<std::string> versions;
    };
    static const Family& mainApplication();  // "ktapi", seven versions
    static const Family& messenger();        // "kt-messenger-api", one version

    static std::string schemePrefix() { return mainApplication().prefix; }
    static const std::vector<std::string>& bridgeVersions() { return mainApplication().versions; }

    // Autoreleased; asserts on an empty version.
    static KTAppBridgeScheme* schemeWithVersion(const std::string& version);
    bool initWithVersion(const std::string& version);
    const std::string& version() const { return _version; }
    // The family this object's class speaks for.
    virtual const Family& family() const { return mainApplication(); }

    // The newest version, not older than `minVersion`, whose URL for the
    // method the device can open; nothing when none.
    static std::optional<std::string> installedKTNativeAppVersionForMethod(const std::string& method,
                                                                           const std::string& minVersion) {
        return installedVersion(mainApplication(), method, minVersion);
    }
    // "<prefix><scheme version>://dialog/<method>?<query>", with "version"
    // added to the parameters when one is given.
    static std::string urlForMethod(const std::string& method,
                                    const std::optional<platform::Value::Dictionary>& queryParams,
                                    const std::string& schemeVersion, const std::optional<std::string>& version) {
        return url(mainApplication(), method, queryParams, schemeVersion, version);
    }
    // With the unversioned scheme openable, the URL uses it; the "version"
    // parameter is always this object's version.
    std::string urlForMethod(const std::string& method, const platform::Value::Dictionary& queryParams) const;

    // "http" or "https", in any case.
    static bool isSupportedScheme(const std::string& scheme);

    // The per-dialog factories: a scheme object, autoreleased, or null.
    static KTAppBridgeScheme* bridgeSchemeForKTAppForShareDialogParams(const KTLinkShareParams* params);
    static KTAppBridgeScheme* bridgeSchemeForKTAppForShareDialogPhotos();
    static KTAppBridgeScheme* bridgeSchemeForKTAppForStoryActionShareDialogParams(const KTStoryActionParams* params);
    static KTAppBridgeScheme* bridgeSchemeForKTAppForLike();
    static KTAppBridgeScheme* bridgeSchemeForKTMessengerForShareDialogParams(const KTLinkShareParams* params);
    static KTAppBridgeScheme* bridgeSchemeForKTMessengerForShareDialogPhotos();
    static KTAppBridgeScheme* bridgeSchemeForKTMessengerForStoryActionShareDialogParams(
        const KTStoryActionParams* params);

    std::string description() const override;

protected:
    static std::optional<std::string> installedVersion(const Family& family, const std::string& method,
                                                       const std::string& minVersion);
    static std::string url(const Family& family, const std::string& method,
                           const std::optional<platform::Value::Dictionary>& queryParams,
                           const std::string& schemeVersion, const std::optional<std::string>& version);

private:
    std::string _version;
};

// The same for the messenger application.
class _KTMAppBridgeScheme : public KTAppBridgeScheme {
public:
    static std::string schemePrefix() { return messenger().prefix; }
    static const std::vector<std::string>& bridgeVersions() { return messenger().versions; }
    static _KTMAppBridgeScheme* schemeWithVersion(const std::string& version);
    const Family& family() const override { return messenger(); }
    static std::optional<std::string> installedKTNativeAppVersionForMethod(const std::string& method,
                                                                           const std::string& minVersion) {
        return installedVersion(messenger(), method, minVersion);
    }
    static std::string urlForMethod(const std::string& method,
                                    const std::optional<platform::Value::Dictionary>& queryParams,
                                    const std::string& schemeVersion, const std::optional<std::string>& version) {
        return url(messenger(), method, queryParams, schemeVersion, version);
    }
    using KTAppBridgeScheme::urlForMethod;
};
