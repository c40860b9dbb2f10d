/*
 * Drives the resource loader and its scheduler over real HTTP on the loopback interface and checks
 * what a caller sees: the URL asked for, the callback and the log lines. One case only builds
 * URLs; the others start a load, turn the main run loop until the recorder counts an end, and then
 * compare the recorder with what the server saw. The server address and the callback are set
 * before a load starts, and the answer is set up on the endpoint before that. The scheduler case
 * puts a timer in front of the load, which a later request replaces and close() cancels.
 */
#include "tagmanager/container/TAGResourceLoader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "LoopbackServer.h"
#include "TAGContainerTestSupport.h"
#include "TAGTestLog.h"
#include "platform/foundation/Exception.h"
#include "tagmanager/util/TAGLimits.h"

namespace tag_resource_loader_test_cpp {

using platform::Ref;
using tag_test::runMainUntil;
using tag_test::ServingEndpoint;
using tagmanager::TAGPSupplementedResource;

namespace {

// The outcome of one network load.
class NetworkRecorder : public TAGNetworkLoadCallbackBase {
public:
    void startLoad() override { ++starts; }
    void onSuccess(const TAGPSupplementedResource& reply) override {
        replies.push_back(reply);
        ++ends;
    }
    void onFailure(std::int64_t code) override {
        failures.push_back(code);
        ++ends;
    }
    int starts = 0;
    // Counts successes and failures together, so a test can wait for either outcome and then check
    // that there was exactly one.
    int ends = 0;
    std::vector<TAGPSupplementedResource> replies;
    std::vector<std::int64_t> failures;
};

TEST(TAGResourceLoader, TheRequestURL) {
    EXPECT_EQ(TAGResourceLoader::sdkVersion(), "i62749027");
    // An absent server or path means that its setter is not called and the loader's default is
    // under test. The previous version is passed on in every case, nullopt included.
    struct Case {
        const char* id;
        std::optional<std::string> server;
        std::optional<std::string> previousVersion;
        std::optional<std::string> path;
        const char* url;
    } cases[] = {
        {"CTR-1", std::nullopt, std::nullopt, std::nullopt, "https://tagmanager.pulse.example/r?id=CTR-1&v=i62749027"},
        {"CTR-1", std::string("http://127.0.0.1:9"), std::string("fp-1"), std::nullopt,
         "http://127.0.0.1:9/r?id=CTR-1&v=i62749027&pv=fp-1"},
        // A blank previous version adds nothing; one with spaces keeps them.
        {"CTR-1", std::nullopt, std::string(" \n\t "), std::nullopt,
         "https://tagmanager.pulse.example/r?id=CTR-1&v=i62749027"},
        {"CTR-1", std::nullopt, std::string(" fp "), std::nullopt,
         "https://tagmanager.pulse.example/r?id=CTR-1&v=i62749027&pv=%20fp%20"},
        // Neither the id nor the version can add parameters of their own.
        {"CTR-1&v=x#y", std::nullopt, std::string("1&id=other"), std::nullopt,
         "https://tagmanager.pulse.example/r?id=CTR-1%26v%3Dx%23y&v=i62749027&pv=1%26id%3Dother"},
        // A preview path-and-query is taken as it stands.
        {"CTR-1", std::nullopt, std::nullopt, std::string("/r?id=CTR-1&ptm_auth=a&ptm_preview=3"),
         "https://tagmanager.pulse.example/r?id=CTR-1&ptm_auth=a&ptm_preview=3&v=i62749027"},
    };
    for (const auto& c : cases) {
        auto loader = TAGResourceLoader::loaderWithContainerId(c.id);
        if (c.server) loader->setCtfeServerAddress(*c.server);
        loader->setPreviousVersion(c.previousVersion);
        if (c.path) loader->setCtfeUrlPathAndQuery(c.path);
        EXPECT_EQ(loader->ctfeUrl(), c.url) << c.id;
    }
    // Nothing restores the default, even after a preview path.
    auto loader = TAGResourceLoader::loaderWithContainerId("CTR-2");
    // The preview path names another id on purpose: after the reset below, the path must be built
    // from the loader's own id again. It is also read without the version parameter, which appears
    // only in the full URL.
    loader->setCtfeUrlPathAndQuery(std::string("/r?id=other&ptm_preview=1"));
    loader->setCtfeUrlPathAndQuery(std::nullopt);
    EXPECT_EQ(loader->ctfeUrlPathAndQuery(), "/r?id=CTR-2");
}

TEST(TAGResourceLoader, RepliesOfTheServingEndpoint) {
    ServingEndpoint endpoint;
    const std::string reply = tag_test::replyBytes("v2", "fp-2");
    // The two HTTP errors map to different codes: 404 counts as a server error, like a body that
    // does not parse, while 500 counts as an IO error.
    struct Case {
        const char* what;
        std::function<void()> answer;
        std::optional<std::int64_t> failure;  // else a success
        const char* logLine;
    } cases[] = {
        {"a container", [&] { endpoint.reply(reply); }, std::nullopt, "verbose Load resource from network finished"},
        {"not modified: an empty reply", [&] { endpoint.notModified(); }, std::nullopt,
         "verbose No change for container: CTR-L"},
        {"404", [&] { endpoint.status(404); }, kTAGLoadFailureServerError,
         "warning No data was retrieved from the given url:"},
        {"500", [&] { endpoint.status(500); }, kTAGLoadFailureIOError,
         "warning Error when loading resources from url: "},
        {"garbage", [&] { endpoint.garbage(); }, kTAGLoadFailureServerError,
         "warning Error when parsing downloaded resources from url: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.answer();
        // A new collector for each case, so that a line logged by an earlier case cannot satisfy
        // the check at the end.
        tag_test::LogCollector log;
        auto recorder = platform::make<NetworkRecorder>();
        auto loader = TAGResourceLoader::loaderWithContainerId("CTR-L");
        loader->setCtfeServerAddress(endpoint.origin());
        loader->setPreviousVersion(std::string("fp-1"));
        loader->setCallback(recorder);
        // The endpoint is shared by all the cases and its count keeps rising, so only the
        // difference shows that this load sent a single request.
        const int requests = endpoint.count();
        loader->loadResourceAsync();
        // The start is reported before loadResourceAsync returns; the main run loop has not been
        // turned yet.
        EXPECT_EQ(recorder->starts, 1);
        // Waits for more than zero ends, not for exactly one, so that a double report fails the
        // count below and does not look like a timeout.
        ASSERT_TRUE(runMainUntil([&] { return recorder->ends > 0; }));
        EXPECT_EQ(recorder->ends, 1);
        EXPECT_EQ(endpoint.count(), requests + 1);
        // Compares the whole map, so an extra parameter fails as surely as a missing one.
        EXPECT_EQ(endpoint.lastParams(),
                  (std::map<std::string, std::string>{{"id", "CTR-L"}, {"v", "i62749027"}, {"pv", "fp-1"}}));
        if (c.failure) {
            EXPECT_EQ(recorder->failures, std::vector<std::int64_t>{*c.failure});
        } else {
            ASSERT_EQ(recorder->replies.size(), 1u);
            // Not modified is a success whose reply has no resource. The case's label decides
            // which is expected, so changing the text "a container" in the table means changing it
            // here too.
            EXPECT_EQ(recorder->replies[0].has_resource(), std::string(c.what) == "a container");
        }
        EXPECT_TRUE(log->hasPrefix(c.logLine));
    }
}

TEST(TAGResourceLoader, TheLoadedReplyIsLoggedWithoutItsAuthCodes) {
    ServingEndpoint endpoint;
    endpoint.reply(tag_test::encodeText("TAGPSupplementedResource",
                                        "resource {\n" + tag_test::containerText("v2") +
                                            "\npreview_auth_code: \"pv-secret-7Q\"\nmalware_scan_auth_code: "
                                            "\"ms-secret-3Z\"\n}\nfingerprint: \"fp-2\"\n"));
    tag_test::LogCollector log;
    auto recorder = platform::make<NetworkRecorder>();
    auto loader = TAGResourceLoader::loaderWithContainerId("CTR-S");
    loader->setCtfeServerAddress(endpoint.origin());
    loader->setCallback(recorder);
    loader->loadResourceAsync();
    ASSERT_TRUE(runMainUntil([&] { return recorder->ends > 0; }));

    // The container still gets the codes; only the log line leaves them out.
    ASSERT_EQ(recorder->replies.size(), 1u);
    EXPECT_EQ(recorder->replies[0].resource().preview_auth_code(), "pv-secret-7Q");
    EXPECT_EQ(recorder->replies[0].resource().malware_scan_auth_code(), "ms-secret-3Z");
    const std::string start = "verbose Successfully loaded supplemented resource: ";
    // Asserted first, since the loop below would find no codes in an empty log and pass for
    // nothing.
    ASSERT_TRUE(log->hasPrefix(start));
    for (const std::string& line : log->lines()) {
        EXPECT_EQ(line.find("pv-secret-7Q"), std::string::npos) << line;
        EXPECT_EQ(line.find("ms-secret-3Z"), std::string::npos) << line;
        // With a start position of 0, rfind can match only at the beginning, which makes this a
        // prefix test.
        if (line.rfind(start, 0) == 0) {
            // The rest of the message is still described.
            EXPECT_NE(line.find("fingerprint: \"fp-2\""), std::string::npos) << line;
            EXPECT_NE(line.find("preview_auth_code: \"<redacted>\""), std::string::npos) << line;
        }
    }
}

namespace {

// The start of a reply that holds one unknown length-delimited field (number
// 900) of `length` bytes: any such reply parses as a container message.
std::string unknownFieldHeader(std::uint64_t length) {
    std::string bytes;
    auto varint = [&](std::uint64_t n) {
        // Seven bits go out at a time, lowest first, and the high bit says that more bytes follow.
        // The cast keeps just the low eight bits.
        for (; n >= 0x80; n >>= 7) bytes += static_cast<char>(n | 0x80);
        bytes += static_cast<char>(n);
    };
    // A protobuf field key is the field number shifted left by three, plus the wire type, which is
    // 2 for length-delimited. Here that is 7202, written as the two bytes A2 38.
    varint(900 << 3 | 2);
    varint(length);
    return bytes;
}

}  // namespace

// A reply past the cap stops the load and fails it as a bad reply, whether
// the server gives its length first or streams it in chunks; one at the cap
// is read.
TEST(TAGResourceLoader, RepliesLongerThanTheCapFailAsBadReplies) {
    const std::size_t cap = TAGResourceLoader::kMaxReplyBytes;
    auto whole = [](std::size_t size) {
        // Works while size and payload need equally many varint bytes. It would miss for a size of
        // 130: the header is first taken as 4 bytes, the payload becomes 126, whose length fits
        // one byte, and the total is 129.
        const std::size_t payload = size - unknownFieldHeader(size).size();  // the same length of header
        return unknownFieldHeader(payload) + std::string(payload, 'x');
    };
    // One byte apart, to pin the limit itself as still allowed.
    const std::string atTheCap = whole(cap), pastTheCap = whole(cap + 1);
    // 64 MiB in chunks of 64 KiB, unless the reader stops first.
    const std::size_t streamed = std::size_t{64} << 20, chunk = std::size_t{64} << 10;
    const std::string header = unknownFieldHeader(streamed);
    knot_test::LoopbackServer server;
    server.http().Get("/at", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(atTheCap, "application/octet-stream");
    });
    server.http().Get("/past", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content(pastTheCap, "application/octet-stream");
    });
    server.http().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider("application/octet-stream", [&](std::size_t offset, httplib::DataSink& sink) {
            // The offset is the number of bytes already sent: the first call sends the header
            // alone, and 1024 chunks follow before the stream is done.
            if (offset >= header.size() + streamed) {
                sink.done();
                return true;
            }
            const std::string data = offset == 0 ? header : std::string(chunk, 'x');
            // Handing back the result of the write ends the stream once the reader has closed the
            // connection.
            return sink.write(data.data(), data.size());
        });
    });
    server.start();
    struct Case {
        const char* path;
        bool refused;
    };
    for (Case c : {Case{"/at", false}, Case{"/past", true}, Case{"/stream", true}}) {
        SCOPED_TRACE(c.path);
        tag_test::LogCollector log;
        auto recorder = platform::make<NetworkRecorder>();
        auto loader = TAGResourceLoader::loaderWithContainerId("CTR-B");
        loader->setCtfeServerAddress(server.url(""));
        // The path picks the handler. It needs a query of its own because the loader appends its
        // version parameter with an ampersand.
        loader->setCtfeUrlPathAndQuery(std::string(c.path) + "?id=CTR-B");
        loader->setCallback(recorder);
        loader->loadResourceAsync();
        ASSERT_TRUE(runMainUntil([&] { return recorder->ends > 0; }));
        EXPECT_EQ(recorder->ends, 1);
        if (c.refused) {
            EXPECT_EQ(recorder->failures, std::vector<std::int64_t>{kTAGLoadFailureServerError});
            // The bytes counted depend on whether the length was announced.
            const std::string start = "warning Reply from " + loader->loggableUrl() + " refused: ";
            const std::string end = std::string(" bytes of a served reply, past the limit of ") +
                                    std::to_string(TAGLimits::kReplyBytes.value);
            // Kept in a local so that begin() and end() below belong to the same list.
            const auto lines = log->lines();
            EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                                    [&](const std::string& line) {
                                        // Matches both ends of the line and leaves the byte count
                                        // between them open. The length is compared first because
                                        // the subtraction is unsigned and would wrap for a line
                                        // shorter than the ending.
                                        return line.rfind(start, 0) == 0 && line.size() > end.size() &&
                                               line.compare(line.size() - end.size(), end.size(), end) == 0;
                                    }),
                      1);
        } else {
            EXPECT_EQ(recorder->replies.size(), 1u);
        }
    }
    server.stop();
}

TEST(TAGResourceLoader, NoServerIsNotAvailable) {
    int port = 0;
    {
        // Started just to learn a free port; it is destroyed at the end of the block, so the load
        // below finds nobody listening there.
        ServingEndpoint gone;
        // Searches from the right because the scheme has a colon too: an origin ending in ":8080"
        // gives 8080.
        port = std::stoi(gone.origin().substr(gone.origin().rfind(':') + 1));
    }
    auto recorder = platform::make<NetworkRecorder>();
    auto loader = TAGResourceLoader::loaderWithContainerId("CTR-L");
    loader->setCtfeServerAddress("http://127.0.0.1:" + std::to_string(port));
    loader->setCallback(recorder);
    tag_test::LogCollector log;
    loader->loadResourceAsync();
    ASSERT_TRUE(runMainUntil([&] { return recorder->ends > 0; }));
    EXPECT_EQ(recorder->failures, std::vector<std::int64_t>{kTAGLoadFailureNotAvailable});
    EXPECT_TRUE(log->hasPrefix("warning Error when loading resources from url: http://127.0.0.1:"));
}

TEST(TAGResourceLoaderScheduler, OneTimerAtATimeAndAFreshLoaderForEachFetch) {
    ServingEndpoint endpoint;
    endpoint.reply(tag_test::replyBytes("v1", "fp-1"));
    auto scheduler = TAGResourceLoaderScheduler::schedulerWithContainerId("CTR-T");
    EXPECT_EQ(scheduler->containerId(), "CTR-T");
    // The timer's work without a callback is a programming error.
    try {
        // Called directly, with no timer, so that the exception reaches this test and not the run
        // loop.
        scheduler->requestResource();
        ADD_FAILURE() << "no exception";
    } catch (const platform::Exception& e) {
        EXPECT_EQ(e.name(), "IllegalStateException");
        EXPECT_EQ(e.reason(), "Callback must be set before scheduleTaskWithDelay is called.");
    }

    auto recorder = platform::make<NetworkRecorder>();
    scheduler->setLoadCallback(recorder);
    scheduler->setCtfeServerAddress(endpoint.origin());
    // Other code may have timers on the main run loop, so the checks below are relative to this
    // count.
    const auto timersBefore = platform::RunLoop::main()->timerCount();
    // An hour, so this timer cannot fire during the test; only being replaced can end it.
    scheduler->loadAfterDelay(3'600'000, std::string("old"));
    // Holds on to the first timer, since the scheduler gives out only its current one and the
    // replaced one must be seen to be invalid.
    auto first = scheduler->pendingTimer();
    scheduler->loadAfterDelay(10, std::string("fp-0"));
    EXPECT_FALSE(first->isValid());
    EXPECT_EQ(platform::RunLoop::main()->timerCount(), timersBefore + 1);
    EXPECT_EQ(scheduler->pendingDelayMilliseconds(), 10);
    ASSERT_TRUE(runMainUntil([&] { return recorder->ends == 1; }));
    // The version given with the second request, not "old", shows that the replaced load was
    // dropped along with its timer.
    EXPECT_EQ(endpoint.lastParams().at("pv"), "fp-0");
    // A timer that has fired is no longer pending, so the scheduler is free for the next load.
    EXPECT_FALSE(scheduler->pendingTimer());

    // A path-and-query set on the scheduler reaches the next loader.
    scheduler->setCtfeUrlPathAndQuery(std::string("/r?id=CTR-T&ptm_auth=a&ptm_preview=2"));
    // Without a previous version the target below has no pv parameter; "fp-0" is not carried over
    // from the load before.
    scheduler->loadAfterDelay(0, std::nullopt);
    ASSERT_TRUE(runMainUntil([&] { return recorder->ends == 2; }));
    EXPECT_EQ(endpoint.lastTarget(), "/r?id=CTR-T&ptm_auth=a&ptm_preview=2&v=i62749027");

    // Close cancels what is pending.
    scheduler->loadAfterDelay(0, std::nullopt);
    // Even a delay of 0 has not fired yet, because the main run loop is not turned between these
    // two calls.
    scheduler->close();
    EXPECT_FALSE(scheduler->pendingTimer());
    EXPECT_EQ(platform::RunLoop::main()->timerCount(), timersBefore);
}

}  // namespace

}  // namespace tag_resource_loader_test_cpp
