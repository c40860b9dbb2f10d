// Web pages fetched to resolve an app link: their meta tags are read as an
// HTML5 parser reads them, built into the tag tree and made into an app link
// on a phone and on a tablet. Nothing may crash or throw, and every tag read
// must be one of the app-link tags.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/ui/Device.h"
#include "taskkit/TKWebViewAppLinkResolver.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    AutoreleasePool pool;

    const std::string_view page(reinterpret_cast<const char*>(bytes), size);
    const Value::Array tags = TKWebViewAppLinkResolver::metaTagsOfPage(page);
    for (const Value& tag : tags)
        if (!tag["property"].isString() || !tag["property"].string().starts_with("al:")) std::abort();
    const Value::Dictionary tree = TKWebViewAppLinkResolver::parseALData(tags);
    static const URL destination = *URL::parse("https://example.com/page");
    for (const char* profile : {"iphone", "ipad"}) {
        if (!Device::setCurrentProfile(profile)) std::abort();
        TKAppLink* link = TKWebViewAppLinkResolver::appLinkFromALData(tree, destination);
        if (!(link->sourceURL() == destination)) std::abort();
    }
    return 0;
}
