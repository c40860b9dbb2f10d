// The request connection's reading of graph replies on arbitrary bodies. The
// first byte of the input chooses how many requests wait for the reply (1 to
// 3), whether the reply says it is an image and its status; the rest is the
// body. Parsing, splitting a batch reply and classifying its errors must
// never crash or throw, and every handler must be called exactly once.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/foundation/RunLoop.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSessionUtility.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        setLogSink([](const std::string&) {});
        KTSettings::setDefaultAppID("4242");
        return true;
    }();
    (void)quiet;
    if (size == 0) return 0;

    AutoreleasePool pool;
    const std::uint8_t control = bytes[0];
    const std::size_t requests = 1 + control % 3;
    const bool image = (control & 0x4) != 0;
    static const int statuses[] = {200, 200, 400, 500, 302, 0, 201, 403};
    const int status = statuses[(control >> 3) % 8];
    const Data body(bytes + 1, bytes + size);

    std::size_t calls = 0;
    auto connection = make<KTRequestConnection>([](KTRequestConnection& c) { return c.init(); });
    for (std::size_t i = 0; i < requests; ++i) {
        auto request = make<KTRequest>([](KTRequest& r) { return r.initWithSession(nullptr, "me"); });
        connection->addRequest(
            request, [&calls](KTRequestConnection*, const KTGraphValue&, const std::optional<Error>&) { ++calls; });
    }
    // A cancelled connection still reads the reply it is handed.
    connection->cancel();
    HTTPHeaders headers{{"Content-Type", image ? "image/png" : "text/javascript; charset=UTF-8"}};
    auto response =
        make<URLResponse>([&](URLResponse& r) { return r.initWithURL("https://127.0.0.1/v2.0/me", status, headers); });
    connection->completeWithResponse(status ? response.get() : nullptr, body, std::nullopt);
    RunLoop::main()->runUntil([&] { return calls >= requests; }, 5);
    if (calls != requests) std::abort();
    return 0;
}
