// The social client's handling of the application-settings reply, above the
// JSON parser, end to end: a loopback HTTP server on 127.0.0.1 answers the
// settings fetch with the input (its first byte picks the status, the rest is
// the body). Whatever the reply, the fetch's callback runs exactly once, with
// settings and no error or with an error of the client's domain (3 for an
// error inside the reply, 4 for a body that is not JSON, 5 for an HTTP error)
// and no settings of this fetch.
#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>

#include "LoopbackServer.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/RunLoop.h"
#include "social/core/KTFetchedAppSettings.h"
#include "social/core/KTSettings.h"
#include "social/core/KTUtility.h"

using namespace platform;

namespace {

std::mutex gReplyMutex;
int gStatus = 200;
std::string gBody;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static knot_test::LoopbackServer* server = [] {
        setLogSink([](const std::string&) {});
        auto* s = new knot_test::LoopbackServer();
        s->http().Get(".*", [](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(gReplyMutex);
            res.status = gStatus;
            res.set_content(gBody, "text/javascript; charset=UTF-8");
        });
        s->start();
        KTSettings::setNetworkScheme("http");
        KTSettings::setNetworkHost("127.0.0.1:" + std::to_string(s->port()));
        KTSettings::setNetworkSubdomainPrefix(KTNetworkSubdomain::Graph, "");
        return s;
    }();
    (void)server;
    if (size == 0) return 0;
    static const int statuses[] = {200, 200, 200, 201, 400, 500, 302, 204};
    {
        std::lock_guard lock(gReplyMutex);
        gStatus = statuses[bytes[0] % 8];
        gBody.assign(reinterpret_cast<const char*>(bytes + 1), size - 1);
    }
    AutoreleasePool pool;
    KTUtility::resetFetchedAppSettings();
    int calls = 0;
    Ref<KTFetchedAppSettings> settings;
    std::optional<Error> error;
    KTUtility::fetchAppSettings("4242", [&](KTFetchedAppSettings* s, const std::optional<Error>& e) {
        ++calls;
        settings = s;
        error = e;
    });
    if (!RunLoop::main()->runUntil([&] { return calls > 0; }, 60)) std::abort();
    // A second callback would come from the main queue as well.
    RunLoop::main()->runUntil([] { return false; }, 0);
    if (calls != 1) std::abort();
    if (error) {
        if (settings || error->domain() != kKTSDKPrefix) std::abort();
        if (error->code() != 3 && error->code() != 4 && error->code() != 5) std::abort();
    } else if (settings && settings->appID() != std::optional<std::string>("4242")) {
        std::abort();
    }
    return 0;
}
