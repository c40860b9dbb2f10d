/*
 * Checks how the shared ZOLKAPI instance turns the bundle's configuration into request addresses,
 * and how replies come back from a loopback server. The configuration is in place before the
 * instance is first asked for, and a changed one is followed by a purge. In the request tests the
 * backend's reply mode is chosen first, then the main thread is run until a callback has counted.
 * A last, separate test covers how the bounded output stream is made.
 */
#include "parents/ZOLKAPI.h"

#include "ParentsTestSupport.h"
#include "parents/ZOLKBoundedOutputStream.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Thread.h"
#include "platform/foundation/URL.h"
#include "support/platform/Autoreleased.h"

namespace zolkapi_test_cpp {

using namespace parents_test;

using ZOLKAPITest = ParentsTest;

TEST_F(ZOLKAPITest, BaseAddressesAndEscaping) {
    TestBundle bundle("127.0.0.1:8370");
    auto* api = ZOLKAPI::sharedInstance();
    EXPECT_EQ(api->serverURL(), std::optional<std::string>("http://127.0.0.1:8370/api/1"));
    std::string where = ZOLKAPI::appendingStringWithJSONObject(
        platform::Value::Dictionary{{"promotion", platform::Value::Dictionary{{"$inQuery", 1}}}, {"a", "b,c"}});
    // Only the value is escaped; the "?", "&" and "=" around it must stay as separators. In the
    // expected address quotes and braces are escaped, while ":", "," and "$" are left alone.
    auto url =
        api->requestURLWithAPIString("/PromotionBoard?include=promotion&where=" + ZOLKAPI::escapedQueryValue(where));
    ASSERT_TRUE(url);
    EXPECT_EQ(*url,
              "http://127.0.0.1:8370/api/1/PromotionBoard?include=promotion&where="
              "%7B%22a%22:%22b,c%22,%22promotion%22:%7B%22$inQuery%22:1%7D%7D");
    // Text that would end the value or start another parameter stays inside it.
    auto parsed =
        platform::URL::parse(*api->requestURLWithAPIString("/X?where=" + ZOLKAPI::escapedQueryValue("a&b=c?d#e+f")));
    ASSERT_TRUE(parsed);
    EXPECT_FALSE(parsed->hasFragment());
    auto parameters = parsed->queryParameters();
    // A bare "&" would give a second parameter here, and a bare "#" would have cut the rest off as
    // a fragment.
    EXPECT_EQ(parameters.size(), 1u);
    EXPECT_EQ(parameters["where"].string(), "a&b=c?d#e+f");

    bundle.config().mutableDictionary()["Server"].set("PathExtension", "v2");
    bundle.write();
    // The file is written before the purge, so that the instance made next is built from the new
    // extension.
    ZOLKAPI::purgeSharedInstance();
    EXPECT_EQ(ZOLKAPI::sharedInstance()->serverURL(), std::optional<std::string>("http://127.0.0.1:8370/v2/api/1"));
}

TEST_F(ZOLKAPITest, QueriesRepliesAndFailures) {
    Backend backend;
    TestBundle bundle("127.0.0.1:" + std::to_string(backend.server.port()), /*debugMode=*/true);
    auto* api = ZOLKAPI::sharedInstance();
    struct Outcome {
        int successes = 0, failures = 0;
        platform::Value reply;
        std::optional<platform::Error> error;
    };
    // Makes the callback call synchronous. The callbacks write into the local outcome by
    // reference, so the wait has to come before the return.
    auto ask = [&](const std::string& appID) {
        Outcome out;
        api->getAdListWithAppID(
            appID,
            [&](const platform::Value& r) {
                ++out.successes;
                out.reply = r;
            },
            [&](const platform::Error& e) {
                ++out.failures;
                out.error = e;
            });
        EXPECT_TRUE(runMainUntil([&] { return out.successes + out.failures > 0; }));
        return out;
    };
    // An id with the characters of a query string arrives whole; DebugMode
    // drops "isOnline".
    auto ok = ask("a&b=c?d#e");
    EXPECT_EQ(ok.successes, 1);
    EXPECT_EQ(ok.reply["results"].count(), 4u);
    auto where = platform::jsonParse(backend.whereClauses().back());
    ASSERT_TRUE(where);
    EXPECT_EQ((*where)["application"]["objectId"].string(), "a&b=c?d#e");
    // The whole clause is compared, so a leftover "isOnline" key would fail the test.
    EXPECT_EQ((*where)["promotion"]["$inQuery"]["where"],
              platform::Value(platform::Value::Dictionary{{"active", true}}));
    EXPECT_EQ((*where)["promotion"]["$inQuery"]["className"].string(), "Promotion");

    backend.reply = Reply::ServerError;
    auto failed = ask(kAppID);
    EXPECT_EQ(failed.successes, 0);
    EXPECT_EQ(failed.failures, 1);
    EXPECT_EQ(failed.error->code(), -1011);

    backend.reply = Reply::NotJSON;
    platform::LogCapture quiet;
    auto notJSON = ask(kAppID);
    // A body that is no JSON still reaches the success callback, with a null value, so callers
    // must expect null there.
    EXPECT_EQ(notJSON.successes, 1);
    EXPECT_TRUE(notJSON.reply.isNull());
}

// A reply is parsed on a background queue: the main thread gets only the
// result. The parser's complaint about a reply that is no JSON shows where
// the parsing ran.
TEST_F(ZOLKAPITest, RepliesAreParsedOffTheMainThread) {
    Backend backend;
    TestBundle bundle("127.0.0.1:" + std::to_string(backend.server.port()));
    backend.reply = Reply::NotJSON;
    // The sink runs on whichever thread logs, while the test reads the list on the main thread.
    std::mutex mutex;
    std::vector<bool> parsedOnMain;  // per "cannot parse" line
    platform::LogSink previous = platform::setLogSink([&](const std::string& line) {
        if (line.find("json: cannot parse") == std::string::npos) return;
        std::lock_guard lock(mutex);
        parsedOnMain.push_back(platform::Thread::isMainThread());
    });
    int answers = 0;
    ZOLKAPI::sharedInstance()->getAdListWithAppID(
        kAppID, [&](const platform::Value&) { ++answers; }, [&](const platform::Error&) { ++answers; });
    const bool answered = runMainUntil([&] { return answers > 0; });
    // The sink refers to this test's locals, so the previous one is put back before an assertion
    // can return early.
    platform::setLogSink(previous);
    ASSERT_TRUE(answered);
    std::lock_guard lock(mutex);
    // Exactly one complaint, made off the main thread; no complaint or a second one fails too.
    EXPECT_EQ(parsedOnMain, std::vector<bool>{false});
}

TEST(ZOLKBoundedOutputStreamTest, MadeAutoreleased) {
    knot_test::expectAutoreleased(
        [] { return ZOLKBoundedOutputStream::make(platform::OutputStream::outputStreamToMemory(), 16, "http://a/b"); });
}

}  // namespace zolkapi_test_cpp
