// The bundle's configuration lists from arbitrary files, read where the
// program reads them: the parents section's "Config" (the back end's address,
// the menu, the sharing entries, the store lookup) and the settings bundle's
// "Root.plist" (the defaults it registers). Every reader must take any list,
// and what it builds from one must keep its promises: a request address is a
// URL with a host, a lookup address is HTTPS (plain HTTP only to this
// machine), a menu has a row per entry.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/TempInput.h"
#include "game/KnotterbeastAppDelegate.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKAPI.h"
#include "parents/ZOLKEntities.h"
#include "parents/ZOLKMenu.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/URL.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const std::string bundle = [] {
        setLogSink([](const std::string&) {});
        std::string path = fuzz_support::makeScratchBundle();
        std::filesystem::create_directories(path + "/Settings.bundle");
        Bundle::setMainBundlePath(path);
        Sandbox::setHome(fuzz_support::scratchDirectory() + "/home");
        if (Sandbox::createHome()) std::abort();
        return path;
    }();
    AutoreleasePool pool;
    fuzz_support::writeFile(bundle + "/Config.plist", bytes, size);
    fuzz_support::writeFile(bundle + "/Settings.bundle/Root.plist", bytes, size);

    ZOLKAPI::purgeSharedInstance();
    if (auto url = ZOLKAPI::sharedInstance()->requestURLWithAPIString("classes/Company?where=%7B%7D")) {
        auto parsed = URL::parse(*url);
        if (!parsed || parsed->host().empty()) std::abort();
    }
    ZOLKAPI::purgeSharedInstance();

    if (auto lookup = ZOLKMoreAppsEntity::lookupURLForStoreID("284882215")) {
        auto parsed = URL::parse(*lookup);
        if (!parsed) std::abort();
        const bool loopback = parsed->host() == "127.0.0.1" || parsed->host() == "localhost" || parsed->host() == "::1";
        if (parsed->scheme() != "https" && !(parsed->scheme() == "http" && loopback)) std::abort();
    }
    for (const char* type : {"Mail", "Gift", "Twitter"})
        if (!GlobalFunctions::shareDictionaryWithType(type).isDictionary()) std::abort();

    auto menu = make<ZOLKMenu>([](ZOLKMenu& m) { return m.initWithFrame({{0, 0}, {407, 768}}); });
    menu->setupMenu();
    if (menu->menuList().size() != menu->menuInfo().size()) std::abort();

    make<KnotterbeastAppDelegate>()->registerDefaultsFromSettingsBundle();
    return 0;
}
