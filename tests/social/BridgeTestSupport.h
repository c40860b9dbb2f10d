// Helpers of the bridge's tests: a device whose installed applications open
// the given URL schemes, a small image, query parsing of bridge URLs, and the
// network's application as a stand-in that reads the dialog call it was opened
// with and answers it the way that application does.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Image.h"
#include "social/core/KTUtility.h"
#include "social/crypto/KTCrypto.h"
#include "social/deviceapi/KTAppCall.h"

namespace social_test {

// A fresh application on a device with these applications installed, for the
// scope's lifetime.
class InstalledApplications {
public:
    explicit InstalledApplications(std::vector<std::string> schemes) : _saved(platform::Device::currentProfile()) {
        platform::Application::purgeSharedApplication();
        platform::DeviceProfile profile = _saved;
        profile.installedApplicationSchemes = std::move(schemes);
        platform::Device::setCurrentProfile(profile);
    }
    ~InstalledApplications() {
        platform::Device::setCurrentProfile(_saved);
        platform::Application::purgeSharedApplication();
    }
    InstalledApplications(const InstalledApplications&) = delete;
    InstalledApplications& operator=(const InstalledApplications&) = delete;

    const std::vector<std::string>& opened() const { return platform::Application::sharedApplication()->openedURLs(); }

private:
    platform::DeviceProfile _saved;
};

// A 4 x 2 opaque image of one colour, autoreleased.
inline platform::Image* smallImage(std::uint8_t red = 200) {
    auto* image = new platform::Image();
    std::vector<std::uint8_t> rgba;
    for (int i = 0; i < 8; ++i) rgba.insert(rgba.end(), {red, 20, 30, 255});
    if (!image->initWithRGBA(4, 2, rgba, platform::ImageAlphaInfo::Last)) {
        image->release();
        return nullptr;
    }
    image->autorelease();
    return image;
}

inline platform::URL parsedURL(const std::string& text) { return *platform::URL::parse(text); }

inline platform::Value::Dictionary queryOf(const std::string& url) {
    return KTUtility::dictionaryByParsingURLQueryPart(parsedURL(url).query());
}

// A dialog call as the network's application reads it from the URL it was
// opened with.
struct ReceivedDialogCall {
    platform::URL url;
    platform::Value query, bridgeArgs, methodArgs;

    std::string method() const { return url.path().empty() ? std::string() : url.path().substr(1); }
    std::string actionID() const { return bridgeArgs["action_id"].string(); }
    std::string version() const { return query["version"].string(); }

    static std::optional<ReceivedDialogCall> read(const std::string& opened) {
        std::optional<platform::URL> url = platform::URL::parse(opened);
        if (!url || url->host() != "dialog") return std::nullopt;
        ReceivedDialogCall call{*url, queryOf(opened), {}, {}};
        call.bridgeArgs = KTUtility::simpleJSONDecode(call.query["bridge_args"].string()).value_or(platform::Value());
        call.methodArgs = KTUtility::simpleJSONDecode(call.query["method_args"].string()).value_or(platform::Value());
        return call;
    }

    // The reply URL that completes the call, enciphered with its key and
    // signed for this application: results, or an error in the bridge
    // arguments ({"code", "error_description", ...}).
    std::string reply(const platform::Value& results, const platform::Value& error = platform::Value(),
                      const std::string& appID = "4242", const std::string& bundleID = "org.example.beast") const {
        platform::Value replyArgs = platform::Value::Dictionary{{"action_id", actionID()}};
        if (!error.isNull()) replyArgs.set("error", error);
        const std::string inner = KTUtility::stringBySerializingQueryParameters(
            platform::Value::Dictionary{{"bridge_args", *KTUtility::simpleJSONEncode(replyArgs)},
                                        {"method_results", *KTUtility::simpleJSONEncode(results)}});
        platform::AutoreleasePool pool;
        auto* crypto = KTCrypto::cryptoWithMasterKey(query["cipher_key"].string());
        const std::string additional = bundleID + ":" + appID + ":bridge:" + method() + ":" + version();
        auto cipher = crypto->encrypt(platform::dataFromString(inner), platform::dataFromString(additional));
        return "kt" + appID + "://bridge/" + method() + "?" +
               KTUtility::stringBySerializingQueryParameters(
                   platform::Value::Dictionary{{"version", version()}, {"cipher", *cipher}});
    }
};

// Opens a reply in this application as the network's application does.
inline bool openFromNetworkApplication(const std::string& url, const KTAppCall::Handler& fallback = nullptr) {
    return KTAppCall::handleOpenURL(parsedURL(url), "example.kith.app", nullptr, fallback);
}

}  // namespace social_test
