// URLs that other applications open in this one, through the app bridge and
// app calls, end to end. The first byte picks how the rest is sent (its top
// bit: from the network's application or from another one):
//   0  the whole URL, as given
//   1  a bridge reply's plain query
//   2  a bridge reply's "cipher" field
//   3  a bridge reply enciphered with this process's key, whose plaintext
//      query is the rest ("@ID@" stands for the pending call's id)
//   4  the same with the query made here from two JSON texts, the bridge
//      arguments and the method results, split at the first line break
// Forms 3 and 4 answer a call the bridge has pending, so that the
// deciphered fields and their JSON reach the call's completion. Whatever
// comes, nothing raises, a pending call's handler runs exactly once (by the
// reply or by the return to the application), and a fallback handler at
// most once per URL.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "TempInput.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/URL.h"
#include "platform/foundation/UserDefaults.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"
#include "social/crypto/KTCrypto.h"
#include "social/deviceapi/KTAppBridge.h"
#include "social/deviceapi/KTAppCall.h"
#include "social/deviceapi/KTDialogsData.h"

using namespace platform;

namespace {

constexpr const char* kBundleID = "org.example.beast";
constexpr const char* kVersion = "20140410";
constexpr const char* kNetworkApplication = "example.kith.app";
// Replies taken are remembered (a second one is a replay): a new bridge now
// and then keeps a long run's memory flat.
constexpr int kInputsPerBridge = 4096;

// A scratch home and application bundle for the process, removed at exit.
void setUp() {
    setLogSink([](const std::string&) {});
    static std::string folder = std::string(fuzz_support::scratchFolder()) + "/knot-fuzz-bridge-XXXXXX";
    if (!mkdtemp(folder.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(folder); });
    const std::string bundle = folder + "/Beast.app";
    std::filesystem::create_directories(bundle);
    const Value info = Value::Dictionary{
        {"CFBundleExecutable", "beastly"},
        {"CFBundleIdentifier", kBundleID},
        {"KithAppID", "4242"},
        {"CFBundleURLTypes", Value::Array{Value::Dictionary{{"CFBundleURLSchemes", Value::Array{"kt4242"}}}}}};
    if (!writePropertyList(info, bundle + "/Info.plist", PropertyListFormat::XML)) std::abort();
    Bundle::setMainBundlePath(bundle);
    Sandbox::setHome(folder + "/home");
    UserDefaults::resetStandardUserDefaults();
    // Nothing leaves the machine: no install ping, and the network's host
    // is a closed loopback port.
    KTSettings::setShouldAutoPublishInstall(false);
    KTSettings::setNetworkScheme("http");
    KTSettings::setNetworkHost("127.0.0.1:9");
    DeviceProfile profile = Device::currentProfile();
    profile.installedApplicationSchemes = {std::string("ktapi") + kVersion};
    Device::setCurrentProfile(profile);
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

std::string enciphered(const std::string& inner) {
    const auto key = KTAppBridge::symmetricKeyAndForceRefresh(false);
    KTCrypto* crypto = key ? KTCrypto::cryptoWithMasterKey(*key) : nullptr;
    if (!crypto) std::abort();
    const std::string additional = std::string(kBundleID) + ":4242:bridge:share:" + kVersion;
    const auto cipher = crypto->encrypt(dataFromString(inner), dataFromString(additional));
    if (!cipher) std::abort();
    return std::string("kt4242://bridge/share?version=") + kVersion +
           "&cipher=" + KTUtility::stringByURLEncodingString(*cipher);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static int inputs = [] {
        setUp();
        return 0;
    }();
    if (size == 0) return 0;
    if (++inputs % kInputsPerBridge == 0) {
        KTAppBridge::reset();
        Application::purgeSharedApplication();  // and the URLs it recorded as opened
    }
    AutoreleasePool pool;
    const int form = (bytes[0] & 0x7f) % 5;
    const std::string source = bytes[0] & 0x80 ? "org.example.other" : kNetworkApplication;
    const std::string text(reinterpret_cast<const char*>(bytes + 1), size - 1);
    KTAppBridge* bridge = KTAppBridge::sharedInstance();

    // A share call waiting for its reply.
    int completions = 0;
    std::string callID;
    if (form >= 3) {
        KTAppCall* call = KTAppCall::appCall();
        if (!call) std::abort();
        call->setDialogData(KTDialogsData::dataWithMethod(
            "share", KTAppBridgeValue::Dictionary{{"link", Value("https://example.org/dog")}}));
        bridge->performDialogAppCall(call, KTAppBridgeScheme::schemeWithVersion(kVersion), nullptr,
                                     [&](KTAppCall*) { ++completions; });
        if (bridge->pendingCallCount() != 1) std::abort();
        callID = call->ID();
    }

    std::string address;
    switch (form) {
        case 0: address = text; break;
        case 1: address = "kt4242://bridge/share?" + text; break;
        case 2:
            address = std::string("kt4242://bridge/share?version=") + kVersion + "&cipher=" + percentEscape(text);
            break;
        case 3: address = enciphered(replaced(text, "@ID@", callID)); break;
        default: {
            const std::size_t split = text.find('\n');
            const std::string arguments = replaced(text.substr(0, split), "@ID@", callID);
            const std::string results = split == std::string::npos ? std::string() : text.substr(split + 1);
            address = enciphered("bridge_args=" + KTUtility::stringByURLEncodingString(arguments) +
                                 "&method_results=" + KTUtility::stringByURLEncodingString(results));
        }
    }

    int fallbacks = 0;
    if (const auto url = URL::parse(address)) {
        try {
            KTAppCall::handleOpenURL(*url, source, nullptr, [&](KTAppCall*) { ++fallbacks; });
        } catch (...) {
            std::abort();
        }
    }
    if (fallbacks > 1) std::abort();
    // The return to the application ends what is still pending.
    bridge->handleDidBecomeActive();
    if (bridge->pendingCallCount() != 0) std::abort();
    if (form >= 3 && completions != 1) std::abort();
    return 0;
}
