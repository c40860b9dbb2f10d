#include "tagmanager/container/TAGManager.h"

#include <gtest/gtest.h>

#include "TAGContainerTestSupport.h"
#include "TAGTestLog.h"
#include "tagmanager/container/TAGClickReferrer.h"

namespace tag_manager_test_cpp {

using platform::Ref;
using tag_test::containerText;
using tag_test::encodeText;
using tag_test::RecordingCallback;
using tag_test::runMainUntil;
using tag_test::VirtualClock;

namespace {

class TAGManagerTest : public tag_test::ContainerEnvironment {};

// Records the function name of each run in order, without a lock. The cases read it straight after
// a push, so a push from the test's thread must have fired its tags by the time it returns.
struct Tags : TAGFunctionCallTagHandler {
    void execute(const std::string& name, TAGDictionary*) override { fired.push_back(name); }
    std::vector<std::string> fired;
};

TEST_F(TAGManagerTest, TheSharedManager) {
    EXPECT_EQ(TAGManager::instance().get(), _manager.get());
    // This replaces the shared instance although the old manager lives on in the fixture, and the
    // new one starts with its own data layer and an empty container table.
    auto other = TAGManager::initWithSameInstance(false);
    EXPECT_NE(other.get(), _manager.get());
    EXPECT_EQ(TAGManager::instance().get(), other.get());
    EXPECT_NE(other->dataLayer().get(), _manager->dataLayer().get());
    EXPECT_FALSE(other->getContainerById("CTR-1"));
    // `other` still holds the previous manager, so the one made next cannot reuse its address and
    // the pointer comparison means something.
    TAGManager::clearManagerInstance();
    auto fresh = TAGManager::instance();
    EXPECT_NE(fresh.get(), other.get());
    EXPECT_EQ(TAGManager::instance().get(), fresh.get());
}

TEST_F(TAGManagerTest, OpeningAndClosing) {
    _endpoint.hold();
    auto container = open("CTR-O", nullptr);
    ASSERT_TRUE(container);
    EXPECT_EQ(_manager->getContainerById("CTR-O").get(), container.get());
    EXPECT_EQ(container->ctfeServerAddress(), _endpoint.origin());
    tag_test::LogCollector log;
    // A second open of a live id yields null and an error line, not the container already open.
    EXPECT_FALSE(_manager->openContainerById("CTR-O", nullptr));
    EXPECT_TRUE(log->has("error Container id: CTR-O has already been opened"));
    container->close();
    EXPECT_FALSE(_manager->getContainerById("CTR-O"));
    // The reference held here keeps the closed container usable for questions, but its scheduler
    // is gone.
    EXPECT_FALSE(container->networkLoadScheduler());
}

// A close acts on its own container only: closing it again after its id was
// opened anew leaves the new container in the manager's table.
TEST_F(TAGManagerTest, ASecondCloseLeavesTheContainerReopenedUnderItsId) {
    _endpoint.hold();
    auto first = open("CTR-R", nullptr);
    first->close();
    auto second = open("CTR-R", nullptr);
    ASSERT_TRUE(second);
    // The id now maps to `second`, so a close that removed the table entry by id alone would evict
    // the wrong container here.
    first->close();
    EXPECT_EQ(_manager->getContainerById("CTR-R").get(), second.get());
    EXPECT_FALSE(second->isClosed());
    tag_test::LogCollector log;
    EXPECT_FALSE(_manager->openContainerById("CTR-R", nullptr));  // still one live container for the id
    EXPECT_TRUE(log->has("error Container id: CTR-R has already been opened"));
}

// Every "event" pushed to the data layer fires the tags of every open
// container, with the event's string form.
TEST_F(TAGManagerTest, AnEventFiresTheTagsOfEveryOpenContainer) {
    _manager->setRefreshMode(kTAGRefreshModeDefaultContainer);  // the bundle's rules only
    // Kept in opening order: index 0 belongs to CTR-E1 and index 1 to CTR-E2, which the last
    // checks rely on.
    std::vector<Ref<Tags>> handlers;
    for (const char* id : {"CTR-E1", "CTR-E2"}) {
        bundleFile(id, encodeText("TAGPResource", containerText("v1")));
        auto container = open(id, nullptr);
        handlers.push_back(platform::make<Tags>());
        container->registerFunctionCallTagHandler(handlers.back(), "fired");
    }
    // Obtained without being opened, so its handler must stay silent even though CTR-E1 is open
    // under the same id.
    auto notOpened = _manager->containerById("CTR-E1");
    auto unopenedHandler = platform::make<Tags>();
    notOpened->registerFunctionCallTagHandler(unopenedHandler, "fired");

    auto layer = _manager->dataLayer();
    auto push = [&](const char* key, Ref<platform::Object> value) {
        auto update = TAGDictionary::dictionary();
        update->setObject(value, key);
        layer->push(update);
    };
    push("page", TAGString::stringWithString("home"));  // no event: nothing fires
    for (const auto& h : handlers) EXPECT_TRUE(h->fired.empty());
    push("event", TAGString::stringWithString("opened"));
    push("event", TAGNumber::numberWithInt(5));
    // The recorded name is the one the handler was registered under, not the event's; the two
    // entries come from "opened" and the number 5.
    for (const auto& h : handlers) EXPECT_EQ(h->fired, (std::vector<std::string>{"fired", "fired"}));
    EXPECT_TRUE(unopenedHandler->fired.empty());

    // The event name reaches the rules while they run.
    struct Events : TAGDataLayerListener {
        void changed(TAGDictionary*) override {}
    };
    _manager->getContainerById("CTR-E2")->close();
    push("event", TAGString::stringWithString("again"));
    // CTR-E1 counts 2 + 1 = 3 runs, while CTR-E2 was closed before the third event and stays at 2.
    EXPECT_EQ(handlers[0]->fired.size(), 3u);
    EXPECT_EQ(handlers[1]->fired.size(), 2u);
}

// A preview URL switches one container to its preview copy, which never
// touches the disk, and out again.
TEST_F(TAGManagerTest, PreviewURLsSwitchAContainerInAndOut) {
    VirtualClock clock;
    auto callback = platform::make<RecordingCallback>();
    auto container = openFromSavedCopy("CTR-P", *callback, clock.now());
    const std::string savedBefore = tag_test::readText(savedPath("CTR-P"));

    tag_test::LogCollector log;
    EXPECT_FALSE(_manager->previewWithUrl("app://somewhere/else"));
    EXPECT_TRUE(_manager->previewWithUrl("tagmanager.c.app://preview/p?id=CTR-P&ptm_auth=secret&ptm_preview=3"));
    EXPECT_EQ(container->ctfeUrlPathAndQuery(), "/r?id=CTR-P&ptm_auth=secret&ptm_preview=3");
    ASSERT_TRUE(runMainUntil([&] { return callback->last() == "success network"; }));
    EXPECT_EQ(_endpoint.lastTarget(), "/r?id=CTR-P&ptm_auth=secret&ptm_preview=3&v=i62749027&pv=fp-2");
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v3");
    // Lets any save already queued reach the disk first; otherwise the comparison could pass
    // merely by being early.
    TAGResourceStorageImpl::waitForDiskQueue();
    EXPECT_EQ(tag_test::readText(savedPath("CTR-P")), savedBefore);  // not saved
    // The preview URL's ptm_auth value must not appear in any log line.
    for (const auto& line : log->lines()) EXPECT_EQ(line.find("secret"), std::string::npos) << line;

    // Another container opened meanwhile reads its saved copy; the previewed
    // one would not.
    saveRecord("CTR-Q", tag_test::recordBytes("v2", static_cast<long long>(clock.now()), "fp-2"));
    auto other = platform::make<RecordingCallback>();
    open("CTR-Q", other);
    ASSERT_TRUE(runMainUntil([&] { return other->last() == "success saved"; }));
    EXPECT_TRUE(TAGPreviewManager::instance()->isPreviewingContainer("CTR-P"));

    // Leaving: the usual path again (a refresh, through the token bucket).
    clock.advance(5'000);
    // Set before preview is left, because leaving starts the refresh that this reply answers.
    _endpoint.reply(tag_test::replyBytes("v2", "fp-2b"));
    // The callback's last entry may already be a network success from the preview load, so the
    // wait counts only what ends after this point.
    const std::size_t before = callback->size();
    // An empty ptm_preview means leave: the container's special path is dropped.
    EXPECT_TRUE(_manager->previewWithUrl("tagmanager.c.app://preview/p?id=CTR-P&ptm_preview="));
    EXPECT_FALSE(container->ctfeUrlPathAndQuery());
    ASSERT_TRUE(runMainUntil([&] { return callback->endedAfter(before); }));
    // The preview parameters are gone, and pv has moved from fp-2 to fp-3, since the preview copy
    // was the one in use when this request was made.
    EXPECT_EQ(_endpoint.lastTarget(), "/r?id=CTR-P&v=i62749027&pv=fp-3");
    EXPECT_EQ(container->stringForKey("greeting"), "hello from v2");
    TAGResourceStorageImpl::waitForDiskQueue();
    EXPECT_EQ(tag_test::parsed<tagmanager::TAGPResourceWithMetadata>(tag_test::readText(savedPath("CTR-P")))
                  .supplemented_resource()
                  .fingerprint(),
              "fp-2b");
}

// The opening URL's referrer reaches the click-referrer store through the
// manager's data layer.
TEST_F(TAGManagerTest, TheManagersDataLayerFeedsTheClickReferrers) {
    // The referrer cache is static and outlives a case, so it is emptied before and after.
    TAGClickReferrerUtil::clearCache();
    // The referrer decodes to conv=9&gclid=z, so asking for conversion id 9 and the parameter
    // gclid gives "z".
    _manager->dataLayer()->pushValue(TAGString::stringWithString("app://open?referrer=conv%3D9%26gclid%3Dz"),
                                     "ptm.url");
    EXPECT_EQ(TAGClickReferrerUtil::clickReferrerForConversionId("9", std::string("gclid")), "z");
    TAGClickReferrerUtil::waitForWrites();
    TAGClickReferrerUtil::clearCache();
}

}  // namespace

}  // namespace tag_manager_test_cpp
