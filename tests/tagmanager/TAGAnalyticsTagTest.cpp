/*
 * Drives the `_ua` tag with parameters and a data layer, and checks the hits that come out. Most
 * tag cases call record() first, so that the shared PAI instance builds trackers that keep their
 * hits in one static list; the runtime case leaves the real tracker in place and reads its hits
 * from the fixture's collector. The PAI instance, the sandbox home and the static list outlive a
 * test, so the fixture sets them up afresh before each case. A separate test at the end pins the
 * numbers that TAGPValueHash gives.
 */
#include "tagmanager/tags/TAGAnalyticsTag.h"

// Rules are written with designated initialisers that name only what they use.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "TAGResourceBuilder.h"
#include "TAGTestLog.h"
#include "analytics/PAI.h"
#include "platform/foundation/RunLoop.h"
#include "platform/foundation/Sandbox.h"
#include "support/TestSupport.h"
#include "support/analytics/Collector.h"
#include "tagmanager/TAGRuntime.h"
#include "tagmanager/tags/TAGPValueHash.h"

namespace tag_analytics_tag_test_cpp {

using platform::Object;
using platform::Ref;
using tag_test::ResourceBuilder;

namespace {

using Hit = std::map<std::string, std::string>;

// Trackers that record what they are given (merged over their own fields, as
// the real tracker builds a hit) and send nothing.
class RecordingTracker : public PAITrackerImpl {
public:
    // The list is static because the tracker of a firing does not outlive it; hits kept in the
    // tracker itself would be gone before a test could look at them.
    static std::vector<Hit>& sent() {
        static std::vector<Hit> hits;
        return hits;
    }
    // The tracker's own &tid goes in first and the parameters are laid over it, so a hit that
    // brings its own &tid keeps that one. Of the tracker's fields only &tid is copied, and an
    // unset one is recorded as an empty string, not as a missing key.
    void send(const PAIParameters& parameters) override {
        Hit hit;
        hit["&tid"] = get("&tid").value_or("");
        // Values that are not strings are stored as their description, so that expectations can be
        // written as plain text.
        for (const auto& [k, v] : parameters) hit[k] = v.isString() ? v.string() : v.description();
        sent().push_back(hit);
    }
};

// Sets the type and the field directly, which gives a real BOOLEAN value. The tag's flags need
// this: the string "true" does not switch them on.
TAGPValuePtr boolean(bool b) {
    auto v = std::make_shared<tagmanager::TAGPValue>();
    v->set_type(tagmanager::TAGPValue::BOOLEAN);
    v->set_boolean(b);
    return v;
}
TAGPValuePtr object(const Ref<Object>& o) { return TAGTypes::objectToValue(o.get()); }
Ref<Object> str(const std::string& s) { return TAGString::stringWithString(s); }
Ref<Object> num(std::int64_t n) { return TAGNumber::numberWithLongLong(n); }
Ref<Object> map(std::vector<std::pair<std::string, Ref<Object>>> entries) {
    auto m = TAGDictionary::dictionary();
    for (auto& [k, v] : entries) m->setObject(v, k);
    return m;
}
Ref<Object> list(std::vector<Ref<Object>> items) { return TAGArray::arrayWithObjects(std::move(items)); }

class TAGAnalyticsTagTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The home is set before PAI is touched, so that files written during the case go under
        // the temporary directory.
        platform::Sandbox::setHome(_home.str());
        // Both endpoints lead to the collector, so a hit arrives there whichever of the two is
        // chosen.
        PAI::setCollectEndpoints(collector.url(), collector.url());
        PAI::sharedInstance()->reset();
        // No case counts on periodic dispatching; the one that needs hits delivered calls
        // dispatch() itself.
        PAI::sharedInstance()->setDispatchInterval(0);
        // The first firing of a tag replaces PAI's logger with its own bridge, so the present one
        // is kept here for TearDown to put back.
        previousLogger = PAI::sharedInstance()->logger();
        RecordingTracker::sent().clear();
    }
    void TearDown() override {
        // Takes back what record() installed. Without this the recording factory would stay in the
        // shared instance, and a later case that needs real trackers would send nothing to its
        // collector.
        PAI::sharedInstance()->setTrackerImplClass(nullptr);
        PAI::sharedInstance()->setLogger(previousLogger.get());
        PAI::sharedInstance()->reset();
        platform::Sandbox::setHome("");
    }
    // Has to run before the tag fires, since it changes how PAI makes trackers from then on.
    void record() {
        PAI::sharedInstance()->setTrackerImplClass([](PAIDispatchSender* dispatcher, const std::string& name) {
            auto tracker = platform::make<RecordingTracker>(
                [&](RecordingTracker& t) { return t.initWithDispatcher(dispatcher, name); });
            return Ref<PAITracker>(tracker.get());
        });
    }
    // Makes a new tag at each call, bound to the layer the fixture holds at that moment. A case
    // that replaces `layer` must do so before calling this.
    Ref<TAGAnalyticsTag> tag() { return TAGAnalyticsTag::analyticsTagWithDataLayer(layer); }

    knot_test::TempDir _home;
    analytics_test::Collector collector;
    Ref<PAILogger> previousLogger;
    Ref<TAGDataLayer> layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
};

const std::vector<Hit>& sent() { return RecordingTracker::sent(); }

}  // namespace

TEST_F(TAGAnalyticsTagTest, PassThroughSendsTheFieldsAsOneHitThroughAFreshTracker) {
    record();
    auto t = tag();
    t->evaluate({{"analytics_pass_through", boolean(true)},
                 {"analytics_fields",
                  object(map({{"&t", str("event")}, {"&tid", str("UA-9-1")}, {"&ec", str("c")}, {"&ea", str("a")}}))}});
    ASSERT_EQ(sent().size(), 1u);
    // Compares the whole map, so a key added by the tag fails the test just as a lost one does.
    EXPECT_EQ(sent()[0], (Hit{{"&t", "event"}, {"&tid", "UA-9-1"}, {"&ec", "c"}, {"&ea", "a"}}));
    // The tracker of the firing is gone, and was not left as the default.
    EXPECT_FALSE(PAI::sharedInstance()->defaultTracker());
    EXPECT_EQ(t->instanceFunctionId(), "_ua");
}

TEST_F(TAGAnalyticsTagTest, AnonymizeIpIsDroppedOnlyForItsOffValues) {
    record();
    struct Case {
        const char* aip;
        bool kept;
    };
    // The off values are "FALSE", "false", "0" and the empty string; "true" and "1" stay in the
    // hit.
    for (Case c : {Case{"FALSE", false}, Case{"0", false}, Case{"", false}, Case{"false", false}, Case{"true", true},
                   Case{"1", true}}) {
        // The list is shared by all rounds. Left uncleared, it would hold two hits in the second
        // round, and sent()[0] would still be the first round's.
        RecordingTracker::sent().clear();
        tag()->evaluate({{"analytics_pass_through", boolean(true)},
                         {"analytics_fields", object(map({{"&t", str("event")}, {"&aip", str(c.aip)}}))}});
        // The hit goes out in both kinds of case; an off value costs it the &aip field and nothing
        // else.
        ASSERT_EQ(sent().size(), 1u);
        EXPECT_EQ(sent()[0].count("&aip"), c.kept ? 1u : 0u) << c.aip;
    }
}

TEST_F(TAGAnalyticsTagTest, WithoutATrueBooleanFlagNothingIsSent) {
    record();
    tag_test::LogCollector log;
    auto fields = object(map({{"&t", str("event")}}));
    // Three ways to lack a true boolean: both flags false, both given as the string "true", and
    // both absent. The second shows that the type of the flag counts, not only its text.
    const std::vector<TAGFunctionParameters> cases = {
        {{"analytics_pass_through", boolean(false)},
         {"track_transaction", boolean(false)},
         {"analytics_fields", fields}},
        {{"analytics_pass_through", object(str("true"))}, {"track_transaction", object(str("true"))}},
        {{"analytics_fields", fields}},
    };
    for (const auto& parameters : cases) {
        // Drops the warning of the round before, which would otherwise satisfy the check below
        // even if this round logged nothing.
        log->clear();
        tag()->evaluate(parameters);
        EXPECT_TRUE(log->has("warning Ignoring unknown tag."));
    }
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(PAI::sharedInstance()->defaultTracker());
}

TEST_F(TAGAnalyticsTagTest, ATransactionSendsItselfThenItsItemsUnderTheAccount) {
    record();
    // map() returns a plain Object reference, so the cast holds only because map() builds a
    // TAGDictionary. The temporary reference keeps the dictionary alive until push() returns.
    layer->push(static_cast<TAGDictionary*>(
        map({{"transactionId", str("T-1")},
             {"transactionTotal", num(25)},
             {"transactionCurrency", str("EUR")},
             {"transactionProducts", list({map({{"name", str("Sheep")}, {"price", num(10)}, {"quantity", num(2)}}),
                                           map({{"name", str("Dog")}, {"sku", str("D1")}})})}})
            .get()));
    tag()->evaluate({{"track_transaction", boolean(true)},
                     {"account", object(str("UA-7-1"))},
                     {"analytics_fields", object(map({{"&cd1", str("x")}}))}});
    // One hit for the transaction and one for each of its two products.
    ASSERT_EQ(sent().size(), 3u);
    EXPECT_EQ(
        sent()[0],
        (Hit{{"&t", "transaction"}, {"&tid", "UA-7-1"}, {"&ti", "T-1"}, {"&tr", "25"}, {"&cu", "EUR"}, {"&cd1", "x"}}));
    // The total and the currency belong to the transaction hit alone, while &ti and the extra
    // field &cd1 are repeated on each item.
    EXPECT_EQ(sent()[1], (Hit{{"&t", "item"},
                              {"&tid", "UA-7-1"},
                              {"&ti", "T-1"},
                              {"&in", "Sheep"},
                              {"&ip", "10"},
                              {"&iq", "2"},
                              {"&cd1", "x"}}));
    // This product has no price and no quantity, so &ip and &iq are left out instead of being sent
    // empty.
    EXPECT_EQ(sent()[2],
              (Hit{{"&t", "item"}, {"&tid", "UA-7-1"}, {"&ti", "T-1"}, {"&in", "Dog"}, {"&ic", "D1"}, {"&cd1", "x"}}));
    for (const auto& hit : sent()) EXPECT_NE(hit.at("&tid"), TAGAnalyticsTag::kDefaultTrackerId);
}

// Items carry the tracking id the tag's fields give; no hit carries an
// empty one: a side without an id takes the other's, and without both the
// tracker's own.
TEST_F(TAGAnalyticsTagTest, ItemHitsKeepTheTrackingIdTheFieldsGive) {
    record();
    struct Case {
        const char* account;      // null: none
        const char* fieldsId;     // null: none
        std::string transaction;  // the transaction hit's id
        std::string items;        // every item hit's id
    };
    // Expected where neither side gives an id: the parameters then carry no &tid, and the recorded
    // one is the tracker's own.
    const std::string tracker = TAGAnalyticsTag::kDefaultTrackerId;
    // With account UA-7-1 and field UA-9-9 the transaction goes under UA-7-1 and its items under
    // UA-9-9. Where one of them is missing, all three hits share the other. An empty account
    // counts as none.
    const std::vector<Case> cases = {
        {"UA-7-1", "UA-9-9", "UA-7-1", "UA-9-9"}, {nullptr, "UA-9-9", "UA-9-9", "UA-9-9"},
        {"UA-7-1", nullptr, "UA-7-1", "UA-7-1"},  {nullptr, nullptr, tracker, tracker},
        {"", nullptr, tracker, tracker},
    };
    layer->push(static_cast<TAGDictionary*>(
        map({{"transactionId", str("T-6")},
             {"transactionProducts", list({map({{"name", str("Sheep")}}), map({{"name", str("Dog")}})})}})
            .get()));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.account ? c.account : "-") + " " + (c.fieldsId ? c.fieldsId : "-"));
        RecordingTracker::sent().clear();
        TAGFunctionParameters parameters = {{"track_transaction", boolean(true)}};
        // A null leaves the parameter out, while "" passes an empty string; the last two cases
        // expect the same result from both.
        if (c.account) parameters["account"] = object(str(c.account));
        if (c.fieldsId) parameters["analytics_fields"] = object(map({{"&tid", str(c.fieldsId)}}));
        tag()->evaluate(parameters);
        ASSERT_EQ(sent().size(), 3u);
        EXPECT_EQ(sent()[0].at("&tid"), c.transaction);
        EXPECT_EQ(sent()[1].at("&tid"), c.items);
        EXPECT_EQ(sent()[2].at("&tid"), c.items);
    }
}

TEST_F(TAGAnalyticsTagTest, ATransactionThatCannotBeBuiltSendsNothing) {
    record();
    struct Case {
        Ref<Object> data;
        const char* error;
    };
    // In the first case the transaction and its "Sheep" item are sound and only the second item
    // lacks a name, yet nothing may go out. Every hit therefore has to be built before the first
    // is sent. The others give a dictionary in place of the list, a string in place of a product,
    // and no transactionId at all.
    const std::vector<Case> cases = {
        {map({{"transactionId", str("T-2")},
              {"transactionProducts", list({map({{"name", str("Sheep")}}), map({{"sku", str("S")}})})}}),
         "error Unable to send transaction item hit due to missing 'name' field."},
        {map({{"transactionId", str("T-3")}, {"transactionProducts", map({{"name", str("Sheep")}})}}),
         "error Unable to send transaction: transactionProducts should be of type NSArray"},
        {map({{"transactionId", str("T-4")}, {"transactionProducts", list({str("Sheep")})}}),
         "error Unable to send transaction: Each element of transactionProducts should be of type NSDictionary"},
        {map({{"orderId", str("O-1")}}), "error Cannot find transactionId in data layer."},
    };
    for (const auto& c : cases) {
        // Each case needs an empty layer: pushes add up, and a transactionId left from an earlier
        // case would hide the error the last one expects.
        layer = platform::make<TAGDataLayer>([](TAGDataLayer& d) { return d.init(); });
        layer->push(static_cast<TAGDictionary*>(c.data.get()));
        tag_test::LogCollector log;
        tag()->evaluate({{"track_transaction", boolean(true)}, {"account", object(str("UA-7-1"))}});
        EXPECT_TRUE(log->has(c.error)) << c.error;
        EXPECT_FALSE(PAI::sharedInstance()->defaultTracker());
    }
    // Checked once after the loop; the list is not cleared in between, so a hit from any of the
    // cases would show.
    EXPECT_TRUE(sent().empty());
}

TEST_F(TAGAnalyticsTagTest, CustomMapsReplaceTheDefaults) {
    record();
    layer->push(static_cast<TAGDictionary*>(
        map({{"transactionId", str("T-5")},
             {"orderId", str("O-5")},
             {"transactionTotal", num(9)},
             {"transactionProducts", list({map({{"name", str("Cat")}, {"colour", str("red")}})})}})
            .get()));
    // A custom map stands in place of the default one and is not merged with it. Only orderId is
    // mapped for the transaction, so &ti is "O-5" and the total of 9 is not sent.
    tag()->evaluate({{"track_transaction", boolean(true)},
                     {"account", object(str("UA-7-1"))},
                     {"transaction_datalayer_map", object(map({{"orderId", str("&ti")}}))},
                     {"transaction_item_datalayer_map", object(map({{"colour", str("&cd2")}}))}});
    ASSERT_EQ(sent().size(), 2u);
    EXPECT_EQ(sent()[0], (Hit{{"&t", "transaction"}, {"&tid", "UA-7-1"}, {"&ti", "O-5"}}));
    // The item's &ti is still "T-5": it is taken from transactionId, whatever the custom map made
    // of the transaction's own &ti. The name is not sent, as only colour is mapped.
    EXPECT_EQ(sent()[1], (Hit{{"&t", "item"}, {"&tid", "UA-7-1"}, {"&ti", "T-5"}, {"&cd2", "red"}}));
}

TEST_F(TAGAnalyticsTagTest, TheLoggerBridgeIsInstalledAtTheFirstFiringAndFollowsTheTagManagersLevel) {
    record();
    auto t = tag();
    EXPECT_FALSE(t->logger());
    // Empty parameters are enough: the bridge is installed by the firing itself, even when the tag
    // finds nothing to send.
    t->evaluate({});
    ASSERT_TRUE(t->logger());
    EXPECT_EQ(PAI::sharedInstance()->logger().get(), t->logger());
    PAILogger* bridge = t->logger();
    {
        tag_test::LogCollector log;
        bridge->warning("w");
        bridge->error("e");
        bridge->info("i");
        bridge->verbose("v");
        // Setting a level on the bridge only logs the warning expected as the last line below; the
        // level is taken from the tag manager's logger.
        bridge->setLogLevel(kPAILogLevelNone);
        EXPECT_EQ(log->lines(), (std::vector<std::string>{
                                    "warning w", "error e", "info i", "verbose v",
                                    "warning PA uses PTM logger. Please use TAGManager.logger.logLevel instead."}));
        // The client's lines now reach the tag manager's log.
        EXPECT_FALSE(PAI::sharedInstance()->trackerWithName(" ", "UA-1"));
        EXPECT_TRUE(log->hasPrefix("error PulseAnalytics"));
    }
    struct Case {
        std::int32_t ptm;
        unsigned pa;
    };
    // The two scales run in opposite directions: from 1 to 5 the result is 5 minus the level, so 2
    // gives 3. Level 0 would give 5 and is held at 4, and values outside the scale, such as 6 and
    // -1, give 0.
    for (Case c : {Case{0, 4}, Case{1, 4}, Case{2, 3}, Case{3, 2}, Case{4, 1}, Case{5, 0}, Case{6, 0}, Case{-1, 0}})
        EXPECT_EQ(PAILoggerImpl::paLogLevelFromPtmLogLevel(c.ptm), c.pa) << c.ptm;
    auto previous = TAGLog::logger();
    auto level = platform::make<TAGDefaultLogger>();
    TAGLog::setLogger(level);
    level->setLogLevel(kTAGLoggerLogLevelDebug);
    // The bridge was not touched since the logger changed, so it must look the level up at each
    // call and not keep a copy.
    EXPECT_EQ(bridge->logLevel(), 4u);
    level->setLogLevel(kTAGLoggerLogLevelNone);
    EXPECT_EQ(bridge->logLevel(), 0u);
    // The tag manager's logger is global and TearDown does not restore it, so the case does.
    TAGLog::setLogger(previous);
    // A second firing keeps the bridge.
    t->evaluate({});
    EXPECT_EQ(PAI::sharedInstance()->logger().get(), bridge);
}

// record() is left out on purpose, since the recording tracker would keep the hits from ever
// reaching the collector.
TEST_F(TAGAnalyticsTagTest, HitsOfEveryModeReachTheCollectorFromTheRuntime) {
    ResourceBuilder b;
    const int passThrough = b.call(ResourceBuilder::kTag, "_ua",
                                   {{"analytics_pass_through", b.boolean(true)},
                                    {"analytics_fields", b.map({{b.str("&t"), b.str("event")},
                                                                {b.str("&tid"), b.str("UA-9-1")},
                                                                {b.str("&ec"), b.str("Balloon")},
                                                                {b.str("&ea"), b.str("pop")}})}});
    const int ecommerce =
        b.call(ResourceBuilder::kTag, "_ua", {{"track_transaction", b.boolean(true)}, {"account", b.str("UA-7-1")}});
    // The rule names no condition, so a single evaluation fires both tags.
    b.rule({.addTags = {passThrough, ecommerce}});
    layer->push(static_cast<TAGDictionary*>(
        map({{"transactionId", str("T-9")},
             {"transactionTotal", num(12)},
             {"transactionProducts", list({map({{"name", str("Sheep")}, {"price", num(12)}})})}})
            .get()));
    auto runtime = TAGRuntime::runtimeWithResource(b.expand(), layer, nullptr, nullptr);
    runtime->evaluateTags("buy");
    PAI::sharedInstance()->dispatch();
    ASSERT_TRUE(platform::RunLoop::main()->runUntil(
        [&] {
            // Repeated at each poll, so that hits queued after the first dispatch go out too.
            PAI::sharedInstance()->dispatch();
            return collector.hits().size() >= 3;
        },
        knot_test::kEventWait));
    // Keyed by hit type, which works because the event, the transaction and the one item all
    // differ in it. The collector's keys come without the leading "&". The size is checked before
    // the lookups, because operator[] would add missing types as empty entries.
    std::map<std::string, std::map<std::string, std::string>> byType;
    for (auto& hit : collector.hits()) byType[hit["t"]] = hit;
    ASSERT_EQ(byType.size(), 3u);
    EXPECT_EQ(byType["event"]["tid"], "UA-9-1");
    EXPECT_EQ(byType["event"]["ec"], "Balloon");
    EXPECT_EQ(byType["event"]["ea"], "pop");
    EXPECT_EQ(byType["transaction"]["tid"], "UA-7-1");
    EXPECT_EQ(byType["transaction"]["ti"], "T-9");
    EXPECT_EQ(byType["transaction"]["tr"], "12");
    EXPECT_EQ(byType["item"]["tid"], "UA-7-1");
    EXPECT_EQ(byType["item"]["ti"], "T-9");
    EXPECT_EQ(byType["item"]["in"], "Sheep");
    EXPECT_EQ(byType["item"]["ip"], "12");
    EXPECT_FALSE(PAI::sharedInstance()->defaultTracker());
}

TEST(TAGPValueHashTest, EqualValuesHashAlike) {
    auto value = [](tagmanager::TAGPValue::Type type, auto set) {
        tagmanager::TAGPValue v;
        v.set_type(type);
        set(v);
        return v;
    };
    using V = tagmanager::TAGPValue;
    auto t1 = value(V::BOOLEAN, [](V& v) { v.set_boolean(true); });
    auto t2 = value(V::BOOLEAN, [](V& v) { v.set_boolean(true); });
    auto f = value(V::BOOLEAN, [](V& v) { v.set_boolean(false); });
    EXPECT_EQ(TAGPValueHash(t1), TAGPValueHash(t2));
    // The hash starts at 1 and takes each part as hash * 31 + part, first the content and then the
    // references flag. For true that is (1 * 31 + 1) * 31 + 0 = 992, and for false (1 * 31 + 0) *
    // 31 = 961.
    EXPECT_EQ(TAGPValueHash(t1), 32u * 31);
    EXPECT_EQ(TAGPValueHash(f), 31u * 31);
    auto s = value(V::STRING, [](V& v) { v.set_string("page"); });
    auto m = value(V::MACRO_REFERENCE, [](V& v) { v.set_macro_reference("page"); });
    auto mRef = value(V::MACRO_REFERENCE, [](V& v) {
        v.set_macro_reference("page");
        v.set_contains_references(true);
    });
    // The type is not part of the hash: a string and a macro reference with the same text collide,
    // so equal hashes do not prove equal values.
    EXPECT_EQ(TAGPValueHash(s), TAGPValueHash(m));
    // The references flag is the last part added, so setting it raises the result by exactly 1.
    EXPECT_EQ(TAGPValueHash(mRef), TAGPValueHash(m) + 1);
    EXPECT_EQ(TAGPValueHash(value(V::INTEGER, [](V& v) { v.set_integer(5); })), (31u + 5) * 31);
    // Without a reference text there is no content step, which leaves 1 * 31 + 0.
    EXPECT_EQ(TAGPValueHash(value(V::TAG_REFERENCE, [](V&) {})), 31u);
    auto l = value(V::LIST, [&](V& v) {
        *v.add_list_item() = t1;
        *v.add_list_item() = f;
    });
    // Elements are folded in list order: (31 + 992) * 31 + 961 = 32674, times 31 for the flag is
    // 1012894. Swapping the elements would change the result.
    EXPECT_EQ(TAGPValueHash(l), ((1u * 31 + TAGPValueHash(t1)) * 31 + TAGPValueHash(f)) * 31);
    auto mp = value(V::MAP, [&](V& v) {
        *v.add_map_key() = s;
        *v.add_map_value() = t1;
    });
    // Each key is folded in just before its value, so a map with one entry hashes like a list of
    // the key and the value.
    EXPECT_EQ(TAGPValueHash(mp), ((1u * 31 + TAGPValueHash(s)) * 31 + TAGPValueHash(t1)) * 31);
}

}  // namespace tag_analytics_tag_test_cpp
