// The whole tag manager at once: a container comes from the serving endpoint,
// events pushed into the manager's data layer fire each kind of tag through
// its rules, and every hit arrives at its collector.
#include <gtest/gtest.h>

// Rules are written with designated initialisers that name only what they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <filesystem>
#include <string>

#include "TAGContainerTestSupport.h"
#include "TAGHitCollector.h"
#include "TAGResourceBuilder.h"
#include "analytics/PAI.h"
#include "tagmanager/hits/TAGDispatchUtil.h"
#include "tagmanager/hits/TAGDispatcher.h"
#include "tagmanager/tags/TAGArbitraryPixel.h"

namespace tag_whole_manager_test_cpp {

using platform::Ref;
using tag_test::ResourceBuilder;

namespace {

class TAGWholeManagerTest : public tag_test::ContainerEnvironment {
protected:
    void SetUp() override {
        ContainerEnvironment::SetUp();
        std::filesystem::create_directories(platform::Sandbox::libraryDirectory());
        // The shared hit dispatcher on a virtual clock, sending to the hit collector.
        auto store = platform::make<TAGDataProvider>([&](TAGDataProvider& p) {
            return p.initWithPath(platform::Sandbox::libraryDirectory() + "/PTM.sql", clock);
        });
        auto network = platform::make<TAGNetworking>([](TAGNetworking& n) { return n.init(); });
        dispatcher =
            platform::make<TAGDispatcher>([&](TAGDispatcher& d) { return d.initWithStore(store, network, clock); });
        TAGDispatcher::setInstance(dispatcher.get());
        TAGArbitraryPixel::clearCache();
        // The analytics client sending to its collector.
        PAI::setCollectEndpoints(analytics.url(), analytics.url());
        PAI::sharedInstance()->reset();
        PAI::sharedInstance()->setDispatchInterval(0);
        previousLogger = PAI::sharedInstance()->logger();
    }
    void TearDown() override {
        TAGArbitraryPixel::waitForPendingWrites();
        dispatcher->invalidate();
        TAGDispatcher::setInstance(nullptr);
        TAGArbitraryPixel::clearCache();
        PAI::sharedInstance()->setLogger(previousLogger.get());
        PAI::sharedInstance()->reset();
        ContainerEnvironment::TearDown();
    }

    void pushEvent(const std::string& event) {
        _manager->dataLayer()->pushValue(TAGString::stringWithString(event), "event");
    }

    Ref<TAGVirtualDispatchClock> clock = platform::make<TAGVirtualDispatchClock>();
    Ref<TAGDispatcher> dispatcher;
    tag_test::HitCollector hits;
    analytics_test::Collector analytics;
    Ref<PAILogger> previousLogger;
};

}  // namespace

TEST_F(TAGWholeManagerTest, RulesOfAServedContainerFireEveryKindOfTagOnPushedEvents) {
    // The container: "pixel" fires an image pixel once per id, "write" pushes
    // "written" into the data layer, whose rule fires a second pixel, and
    // "buy" sends an analytics event.
    ResourceBuilder b;
    b.macro("event", "_e", {});
    auto on = [&b](const char* event) {
        return b.call(ResourceBuilder::kPredicate, "_eq", {{"arg0", b.ref("event")}, {"arg1", b.str(event)}});
    };
    const int pixel =
        b.call(ResourceBuilder::kTag, "_img", {{"url", b.str(hits.url("pixel"))}, {"unrepeatable", b.str("install")}});
    const int write =
        b.call(ResourceBuilder::kTag, "_dlw", {{"value", b.list({b.map({{b.str("event"), b.str("written")}})})}});
    const int written = b.call(ResourceBuilder::kTag, "_img", {{"url", b.str(hits.url("written"))}});
    const int buy = b.call(ResourceBuilder::kTag, "_ua",
                           {{"analytics_pass_through", b.boolean(true)},
                            {"analytics_fields", b.map({{b.str("&t"), b.str("event")},
                                                        {b.str("&tid"), b.str("UA-5-1")},
                                                        {b.str("&ec"), b.str("Balloon")},
                                                        {b.str("&ea"), b.str("bought")}})}});
    b.rule({.positive = {on("pixel")}, .addTags = {pixel}});
    b.rule({.positive = {on("write")}, .addTags = {write}});
    b.rule({.positive = {on("written")}, .addTags = {written}});
    b.rule({.positive = {on("buy")}, .addTags = {buy}});
    tagmanager::TAGPSupplementedResource reply;
    *reply.mutable_resource() = b.resource();
    reply.set_fingerprint("fp-whole");
    _endpoint.reply(TAGPSerialize(reply));

    auto callback = platform::make<tag_test::RecordingCallback>();
    auto container = open("CTR-W", callback);
    ASSERT_TRUE(container);
    ASSERT_TRUE(tag_test::runMainUntil([&] { return callback->last() == "success network"; }));

    pushEvent("pixel");
    pushEvent("pixel");  // the same id: no second hit
    pushEvent("write");
    pushEvent("buy");
    pushEvent("nothing");

    // The pixels go out with the dispatcher's next cycle.
    TAGDispatchUtil::background([] {}, TAGDispatchUtil::Wait::Yes);
    clock->advance(TAGDispatcher::kDefaultDispatchInterval);
    ASSERT_TRUE(tag_test::runMainUntil([&] { return hits.count() >= 2; }));
    ASSERT_TRUE(tag_test::runMainUntil([&] { return dispatcher->operationsInFlight() == 0; }));
    EXPECT_EQ(hits.ns(), (std::vector<std::string>{"pixel", "written"}));

    // The analytics hit goes out when the client dispatches.
    ASSERT_TRUE(tag_test::runMainUntil([&] {
        PAI::sharedInstance()->dispatch();
        return !analytics.hits().empty();
    }));
    auto hit = analytics.hits().at(0);
    EXPECT_EQ(hit["t"], "event");
    EXPECT_EQ(hit["tid"], "UA-5-1");
    EXPECT_EQ(hit["ec"], "Balloon");
    EXPECT_EQ(hit["ea"], "bought");
    EXPECT_EQ(analytics.hits().size(), 1u);
}

}  // namespace tag_whole_manager_test_cpp
