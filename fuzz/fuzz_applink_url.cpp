// Incoming URLs from other applications: the text is read once as a whole URL
// and once as the app-link data another application attached. Parsing must
// never crash or throw, and what it accepts must hold together.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "taskkit/TKURL.h"

using namespace platform;

namespace {

void check(const URL& url) {
    AutoreleasePool pool;
    TKURL* parsed = TKURL::URLWithURL(url);
    if (!(parsed->inputURL() == url)) std::abort();
    if (!parsed->appLinkData() &&
        (parsed->appLinkExtras() || parsed->appLinkReferer() || !(parsed->targetURL() == url)))
        std::abort();
    if (const auto* referer = parsed->appLinkReferer()) {
        if (referer->targets().size() != 1 || !referer->targets()[0]->appName()) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;

    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    if (auto url = URL::parse(text)) check(*url);
    if (auto url = URL::parse("receiver://open?q=1&al_applink_data=" + percentEscape(text))) check(*url);
    return 0;
}
