// The graph app-link resolver against the loopback graph server: targets by
// idiom, web URLs and their fall-back, one request for all uncached addresses,
// and answers from the in-memory cache.
#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "GraphTestSupport.h"
#include "platform/foundation/Log.h"
#include "social/deviceapi/KTAppLinkResolver.h"

namespace kt_app_link_resolver_test_cpp {

using platform::Value;

namespace {

// The three addresses get different answers from the handler in SetUp: the dog has targets for
// each idiom and a web URL, the cat has one ios target and forbids the fall-back, and the fox gets
// an empty dictionary.
constexpr const char* kDog = "https://example.org/dog";
constexpr const char* kCat = "https://example.org/cat";
constexpr const char* kFox = "https://example.org/fox";

class KTAppLinkResolverTest : public social_test::GraphTest {
protected:
    void SetUp() override {
        GraphTest::SetUp();
        KTSettings::setClientToken("client-token");
        graph.onRequest("GET", "/", [](const knot_test::GraphReceived& request) {
            Value::Dictionary answer;
            std::string ids = request.query.count("ids") ? request.query.at("ids") : "";
            // Walks the comma-separated list. For "a,b" the passes start at 0 and 2; the last
            // finds no comma, takes the size 3 as its end, and start becomes 4, which stops the
            // loop. An empty list still makes one pass, with an empty id.
            for (std::size_t start = 0, comma = 0; start <= ids.size(); start = comma + 1) {
                comma = ids.find(',', start);
                if (comma == std::string::npos) comma = ids.size();
                // The list is split before each piece is unescaped, so an escaped comma inside an
                // address does not cut it in two.
                const std::string id = *platform::percentUnescape(ids.substr(start, comma - start));
                if (id == kDog)
                    answer[id] = Value::Dictionary{
                        {"ios", Value::Array{Value::Dictionary{{"url", "dogs://ios"}, {"app_name", "Dogs"}}}},
                        {"iphone", Value::Array{Value::Dictionary{{"url", "dogs://phone"}, {"app_store_id", "12"}}}},
                        {"ipad", Value::Array{Value::Dictionary{{"url", "dogs://pad"}}}},
                        {"web", Value::Dictionary{{"url", "https://m.example.org/dog"}}}};
                else if (id == kCat)
                    answer[id] = Value::Dictionary{{"ios", Value::Array{Value::Dictionary{{"url", "cats://x"}}}},
                                                   {"web", Value::Dictionary{{"should_fallback", false}}}};
                else
                    answer[id] = Value::Dictionary{};
            }
            return knot_test::GraphReply::json(*KTUtility::simpleJSONEncode(Value(answer)));
        });
    }

    // Takes its own reference before turning the main run loop, so the task outlives the wait. A
    // timeout is recorded as a failure but does not stop the test: the task then comes back
    // uncompleted, and callers check its error or result next.
    platform::Ref<TKTask> wait(TKTask* task) {
        platform::Ref<TKTask> held(task);
        EXPECT_TRUE(platform::RunLoop::main()->runUntil([&] { return held->isCompleted(); }, knot_test::kEventWait));
        return held;
    }

    // Keeps the order of the targets, since the idiom test compares order as well as content.
    static std::vector<std::string> targetsOf(const TKAppLink* link) {
        std::vector<std::string> out;
        for (const auto& target : link->targets()) out.push_back(target->URL().string());
        return out;
    }

    platform::AutoreleasePool pool;
};

// The cast is unchecked, so this is only for tasks from the single-address call; the call for
// several addresses yields a KTAppLinkDictionary instead.
TKAppLink* linkOf(const platform::Ref<TKTask>& task) { return static_cast<TKAppLink*>(task->result().get()); }

}  // namespace

TEST_F(KTAppLinkResolverTest, TargetsComeFromTheIdiomFirstThenIos) {
    struct Case {
        std::int64_t idiom;
        const char* fields;
        std::vector<std::string> targets;
    };
    // Idiom 0 adds the iphone field, 1 adds ipad, and 5 adds nothing. The request names ios first,
    // yet the targets come out the other way round, with the idiom's own ahead of the ios one.
    const Case cases[] = {
        {0, "ios,iphone", {"dogs://phone", "dogs://ios"}},
        {1, "ios,ipad", {"dogs://pad", "dogs://ios"}},
        {5, "ios", {"dogs://ios"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.idiom);
        // Forgets the requests of the case before, so the count of one below belongs to this case
        // alone.
        graph.clearReceived();
        // A new resolver for each case is needed because a resolver caches its links: a reused one
        // would answer the same address without a request.
        platform::Ref<KTAppLinkResolver> resolver = platform::make<KTAppLinkResolver>();
        resolver->initWithUserInterfaceIdiom(c.idiom);
        auto task = wait(resolver->appLinkFromURLInBackground(social_test::parsedURL(kDog)));
        ASSERT_FALSE(task->error());
        TKAppLink* link = linkOf(task);
        ASSERT_TRUE(link);
        EXPECT_EQ(targetsOf(link), c.targets);
        EXPECT_EQ(link->sourceURL().string(), kDog);
        EXPECT_EQ(link->webURL()->string(), "https://m.example.org/dog");
        ASSERT_EQ(graph.receivedCount(), 1u);
        const auto request = graph.received()[0];
        EXPECT_EQ(request.path, "/");  // no version part
        EXPECT_EQ(request.query.at("type"), "al");
        EXPECT_EQ(request.query.at("fields"), c.fields);
    }
    platform::Ref<KTAppLinkResolver> phone = platform::make<KTAppLinkResolver>();
    phone->initWithUserInterfaceIdiom(0);
    auto task = wait(phone->appLinkFromURLInBackground(social_test::parsedURL(kDog)));
    // The store id is given just in the iphone entry and the name just in the ios entry, so these
    // two lines show that each target keeps its own fields and its place.
    EXPECT_EQ(linkOf(task)->targets()[0]->appStoreId(), "12");
    EXPECT_EQ(linkOf(task)->targets().back()->appName(), "Dogs");
}

TEST_F(KTAppLinkResolverTest, WebURLFallsBackToTheAddressUnlessForbidden) {
    platform::Ref<KTAppLinkResolver> resolver(KTAppLinkResolver::resolver());
    // One call with three addresses gives one dictionary, whose links are keyed by the address
    // string.
    auto task = wait(resolver->appLinksFromURLsInBackground(
        {social_test::parsedURL(kDog), social_test::parsedURL(kCat), social_test::parsedURL(kFox)}));
    ASSERT_FALSE(task->error());
    auto* links = static_cast<KTAppLinkDictionary*>(task->result().get());
    ASSERT_EQ(links->links.size(), 3u);
    // The cat's answer has should_fallback false and no web URL, so nothing is put in its place.
    // The fox's answer says nothing about the web, so its own address is used, and it still gets a
    // link though it has no targets.
    EXPECT_FALSE(links->links.at(kCat)->webURL());
    EXPECT_EQ(links->links.at(kFox)->webURL()->string(), kFox);
    EXPECT_TRUE(links->links.at(kFox)->targets().empty());
    // All three went in one request, in order.
    ASSERT_EQ(graph.receivedCount(), 1u);
    EXPECT_EQ(graph.received()[0].query.at("ids"), std::string(kDog) + "," + kCat + "," + kFox);
}

TEST_F(KTAppLinkResolverTest, ResolvedLinksAnswerFromTheCache) {
    platform::Ref<KTAppLinkResolver> resolver(KTAppLinkResolver::resolver());
    // The running request count tells the cache's story: one after this call, still one after the
    // repeat, two after the mix and three after the other resolver.
    auto first = wait(resolver->appLinkFromURLInBackground(social_test::parsedURL(kDog)));
    ASSERT_TRUE(linkOf(first));
    EXPECT_EQ(graph.receivedCount(), 1u);
    // The second answer is there at once, with the same link and no request.
    platform::Ref<TKTask> second(resolver->appLinkFromURLInBackground(social_test::parsedURL(kDog)));
    EXPECT_TRUE(second->isCompleted());
    EXPECT_EQ(linkOf(second), linkOf(first));
    // A mix sends only the uncached address.
    auto mixed =
        wait(resolver->appLinksFromURLsInBackground({social_test::parsedURL(kDog), social_test::parsedURL(kCat)}));
    // The result joins the cached dog with the fetched cat, so the caller cannot tell which came
    // from where.
    EXPECT_EQ(static_cast<KTAppLinkDictionary*>(mixed->result().get())->links.size(), 2u);
    ASSERT_EQ(graph.receivedCount(), 2u);
    EXPECT_EQ(graph.received()[1].query.at("ids"), kCat);
    // Another resolver has a cache of its own.
    platform::Ref<KTAppLinkResolver> other(KTAppLinkResolver::resolver());
    wait(other->appLinkFromURLInBackground(social_test::parsedURL(kDog)));
    EXPECT_EQ(graph.receivedCount(), 3u);
}

TEST_F(KTAppLinkResolverTest, ErrorsFailTheTaskAndAreNotCached) {
    // Takes the place of the handler from SetUp for the same method and path, so each request now
    // fails with status 500.
    graph.onRequest("GET", "/",
                    [](const knot_test::GraphReceived&) { return knot_test::GraphReply::error(500, 1, "down"); });
    // Clearing the token that SetUp gave brings out the log message. The requests are still sent,
    // as the count at the end shows.
    KTSettings::setClientToken(std::nullopt);
    platform::LogCapture log;
    platform::Ref<KTAppLinkResolver> resolver(KTAppLinkResolver::resolver());
    auto task = wait(resolver->appLinkFromURLInBackground(social_test::parsedURL(kDog)));
    EXPECT_TRUE(task->error());
    EXPECT_TRUE(log.contains("clientToken is missing for KTAppLinkResolver"));
    // Had the failure been cached, this second call would not reach the server and the count would
    // stay at one.
    wait(resolver->appLinkFromURLInBackground(social_test::parsedURL(kDog)));
    EXPECT_EQ(graph.receivedCount(), 2u);
}

}  // namespace kt_app_link_resolver_test_cpp
