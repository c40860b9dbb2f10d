// The dialogs' parameters: what each one validates, and the method
// arguments it sends over the bridge.
#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "SocialTestSupport.h"
#include "platform/foundation/Log.h"
#include "social/deviceapi/KTDialogsData.h"
#include "social/deviceapi/KTDialogsParams.h"

namespace kt_dialogs_params_test_cpp {

using platform::Value;
using Dict = KTAppBridgeValue::Dictionary;

namespace {

// Makes an object without calling an init method. Tests then call initWith... themselves or set
// fields one by one, which also lets them look at an object with nothing set.
template <class T>
platform::Ref<T> fresh() {
    platform::Ref<T> p = platform::make<T>();
    return p;
}

class KTDialogsParamsTest : public social_test::SocialTest {
protected:
    // Lives as long as the test object, so what is autoreleased during a test stays valid until
    // that test is over.
    platform::AutoreleasePool pool;
};

// Turns the result of validate into one line, "reason | text", so that a table can hold it as a
// plain string. No error gives "(valid)", and an error without a text gives "(no text)". Domain
// and code are checked here for each error, so the tables need not repeat them.
std::string reasonOf(const std::optional<platform::Error>& error) {
    if (!error) return "(valid)";
    EXPECT_EQ(error->domain(), "example.kith.sdk");
    EXPECT_EQ(error->code(), 7);
    return error->detail("example.kith.sdk:DialogReasonKey").string() + " | " +
           error->detail(platform::kLocalizedFailureReasonKey).stringValue("(no text)");
}

}  // namespace

// The base throws for the method name and the arguments, but its validate returns no error, so a
// subclass without its own validate counts as valid. Link and photo shares send the same method
// name and differ in their arguments.
TEST_F(KTDialogsParamsTest, TheBaseMustBeOverridden) {
    auto base = fresh<KTDialogsParams>();
    EXPECT_THROW(base->methodName(), platform::Exception);
    EXPECT_THROW(base->dictionaryMethodArgs(), platform::Exception);
    EXPECT_FALSE(base->validate());
    EXPECT_EQ(fresh<KTShareDialogParams>()->methodName(), "share");
    EXPECT_EQ(fresh<KTShareDialogPhotoParams>()->methodName(), "share");
    EXPECT_EQ(fresh<KTStoryActionShareDialogParams>()->methodName(), "storyshare");
    EXPECT_EQ(fresh<KTLikeDialogParams>()->methodName(), "like");
}

TEST_F(KTDialogsParamsTest, LinkSharesKeepOnlyWebAddressesAndSendTheirFields) {
    auto link = fresh<KTLinkShareParams>();
    platform::LogCapture log;
    link->initWithLink(social_test::parsedURL("ftp://example.org/x"), "Kite", "cap", "desc",
                       social_test::parsedURL("https://example.org/p.png"));
    EXPECT_FALSE(link->link());
    // Drops what initWithLink logged, so the single line counted below comes from setLink.
    log.clear();
    link->setLink(social_test::parsedURL("ftp://example.org/y"));
    EXPECT_EQ(log.lines().size(), 1u);
    EXPECT_TRUE(log.contains("KTLinkShareParams: only \"http\" or \"https\" schemes are supported for link shares"));
    // A refused link leaves the field empty, and empty is valid: a share may go without a link.
    EXPECT_FALSE(link->validate());
    link->setLink(social_test::parsedURL("http://example.org/kite"));
    // Covers three forms of a friend: a plain id, an object with a text id, and an object whose id
    // is a number. The first two send the id. The third has no text id, so the description of the
    // whole object is sent in its place, and no friend is dropped.
    link->friends = {Value("7"), Value(Value::Dictionary{{"id", "8"}}), Value(Value::Dictionary{{"id", 9}})};
    link->place = Value::Dictionary{{"id", "p1"}};
    link->ref = "r";
    const Value args = KTAppBridgeValue(link->dictionaryMethodArgs()).plainValue();
    EXPECT_EQ(args["link"], Value("http://example.org/kite"));
    EXPECT_EQ(args["name"], Value("Kite"));
    EXPECT_EQ(args["caption"], Value("cap"));
    EXPECT_EQ(args["description"], Value("desc"));
    EXPECT_EQ(args["picture"], Value("https://example.org/p.png"));
    EXPECT_EQ(args["place"], Value("p1"));
    EXPECT_EQ(args["ref"], Value("r"));
    EXPECT_EQ(args["dataFailuresFatal"], Value(false));
    ASSERT_EQ(args["tags"].count(), 3u);
    EXPECT_EQ(args["tags"][0], Value("7"));
    EXPECT_EQ(args["tags"][1], Value("8"));
    EXPECT_EQ(args["tags"][2], Value(Value(Value::Dictionary{{"id", 9}}).description()));
    // Only what is set goes, but always the flag.
    EXPECT_EQ(KTAppBridgeValue(fresh<KTLinkShareParams>()->dictionaryMethodArgs()).plainValue(),
              Value(Value::Dictionary{{"dataFailuresFatal", false}}));
}

// The type of the photos is checked before their number: seven images and a string make eight
// entries, yet the error is about the type. Both ends of the range, 1 and 6, are tested along with
// their neighbours 0 and 7.
TEST_F(KTDialogsParamsTest, PhotoSharesTakeOneToSixImages) {
    struct Case {
        int images;
        bool withString;
        const char* expected;
    };
    const Case cases[] = {
        {1, false, "(valid)"},
        {6, false, "(valid)"},
        {0, false, "DialogInvalidShareParameters | You may only send between one and six (inclusive) images"},
        {7, false, "DialogInvalidShareParameters | You may only send between one and six (inclusive) images"},
        {3, true, "DialogInvalidShareParameters | photos must be instances of UIImage"},
        {7, true, "DialogInvalidShareParameters | photos must be instances of UIImage"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.images) + (c.withString ? " and a string" : ""));
        std::vector<KTAppBridgeValue> photos;
        for (int i = 0; i < c.images; ++i) photos.emplace_back(social_test::smallImage());
        if (c.withString) photos.emplace_back("not an image");
        auto params = fresh<KTPhotoParams>();
        params->initWithPhotos(photos);
        EXPECT_EQ(reasonOf(params->validate()), c.expected);
    }
    auto params = fresh<KTPhotoParams>();
    params->initWithPhotos({social_test::smallImage()});
    auto args = params->dictionaryMethodArgs();
    ASSERT_TRUE(args["photos"].array());
    // The images go into the arguments as images; they are not turned into text or data at this
    // stage.
    EXPECT_TRUE(args["photos"].array()->at(0).isImage());
    EXPECT_EQ(args["dataFailuresFatal"].value(), Value(false));
}

// The cases fix the order of the checks: first that an action was given, then that the preview
// name finds an object in it, then that each object can be used. An empty action passes the first
// check and fails the second. An object with neither url nor id passes if it is marked for
// creation, as the "for post" case shows.
TEST_F(KTDialogsParamsTest, StoryActionsValidateTheirObjects) {
    const Dict place{{"url", "https://example.org/place"}};
    const Dict bare{{"title", "no id"}};
    const Dict forPost{{"ktsdk:create_object", Value(true)}, {"type", "kb:animal"}, {"title", "Dog"}};
    struct Case {
        const char* name;
        std::optional<Dict> action;
        const char* preview;
        const char* expected;
    };
    const Case cases[] = {
        {"url place", Dict{{"place", place}}, "place", "(valid)"},
        {"for post", Dict{{"animal", forPost}}, "animal", "(valid)"},
        {"no action", std::nullopt, "place",
         "DialogInvalidStoryActionParameters | You must supply the action, actionType, and previewPropertyName"},
        {"empty action", Dict{}, "place",
         "DialogInvalidStoryActionParameters | There was no object found for previewPropertyName [place] on the "
         "action"},
        {"missing preview wins over a bad object", Dict{{"other", bare}}, "place",
         "DialogInvalidStoryActionParameters | There was no object found for previewPropertyName [place] on the "
         "action"},
        {"bad object", Dict{{"place", bare}}, "place",
         "DialogInvalidStoryObject | The Story object must either have a url or id, or be marked for creation "
         "(e.g., constructed by [KTGraphObject storyObjectForPost])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto params = fresh<KTStoryActionParams>();
        params->initWithAction(c.action, "kb:pop", c.preview);
        EXPECT_EQ(reasonOf(params->validate()), c.expected);
    }
}

TEST_F(KTDialogsParamsTest, StoryActionsFlattenObjectsForTheApplicationsVersion) {
    const Dict forPost{{"ktsdk:create_object", Value(true)}, {"type", "kb:animal"}, {"title", "Dog"}};
    auto params = fresh<KTStoryActionParams>();
    params->initWithAction(Dict{{"place", Dict{{"url", "https://example.org/place"}}},
                                {"friends", KTAppBridgeValue::Array{Dict{{"id", "5"}}, Dict{{"title", "kept"}}}},
                                {"image", Dict{{"url", "https://example.org/i.png"}}},
                                {"animal", forPost}},
                           "kb:pop", "animal");
    Value args = KTAppBridgeValue(params->dictionaryMethodArgs()).plainValue();
    EXPECT_EQ(args["action"]["place"], Value("https://example.org/place"));
    EXPECT_EQ(args["action"]["friends"][0], Value("5"));
    EXPECT_EQ(args["action"]["friends"][1]["title"], Value("kept"));
    EXPECT_EQ(args["action"]["image"]["url"], Value("https://example.org/i.png"));  // "image" is never flattened
    EXPECT_EQ(args["action"]["animal"], KTAppBridgeValue(forPost).plainValue());    // no scheme: unchanged
    EXPECT_EQ(args["actionType"], Value("kb:pop"));
    EXPECT_EQ(args["previewPropertyName"], Value("animal"));

    // The form of an object marked for creation depends on the scheme version. The first version
    // tried here sends it unchanged; the second, lower one merges the mark and the type into the
    // single key "ktsdk:create_object_of_type" and leaves the other fields alone. The scheme may
    // be changed between calls, since the arguments are built anew each time.
    params->bridgeScheme = KTAppBridgeScheme::schemeWithVersion("20130410");
    args = KTAppBridgeValue(params->dictionaryMethodArgs()).plainValue();
    EXPECT_EQ(args["action"]["animal"], KTAppBridgeValue(forPost).plainValue());
    params->bridgeScheme = KTAppBridgeScheme::schemeWithVersion("20130214");
    args = KTAppBridgeValue(params->dictionaryMethodArgs()).plainValue();
    EXPECT_EQ(args["action"]["animal"],
              Value(Value::Dictionary{{"ktsdk:create_object_of_type", "kb:animal"}, {"title", "Dog"}}));

    EXPECT_EQ(KTStoryActionParams::getPostedObjectTypeFromObject(forPost), "kb:animal");
    // A type alone is not enough: without the creation mark the object gives no posted type.
    EXPECT_FALSE(KTStoryActionParams::getPostedObjectTypeFromObject(Dict{{"type", "kb:animal"}}));
    // The image sits in an object inside a list inside an object, so the search must go through
    // both kinds of container.
    EXPECT_TRUE(params->containsUIImages(
        KTAppBridgeValue(Dict{{"a", KTAppBridgeValue::Array{Dict{{"b", social_test::smallImage()}}}}})));
    EXPECT_FALSE(params->containsUIImages(params->actionValue()));
}

// Without an object id the arguments are empty; unlike the shares, a like does not send the
// "dataFailuresFatal" flag. This error carries a reason but no text.
TEST_F(KTDialogsParamsTest, LikesNeedAnObject) {
    auto like = fresh<KTLikeDialogParams>();
    EXPECT_EQ(reasonOf(like->validate()), "DialogInvalidLikeObjectID | (no text)");
    EXPECT_TRUE(like->dictionaryMethodArgs().empty());
    like->objectID = "obj";
    EXPECT_FALSE(like->validate());
    EXPECT_EQ(KTAppBridgeValue(like->dictionaryMethodArgs()).plainValue(),
              Value(Value::Dictionary{{"object_id", "obj"}}));
}

TEST_F(KTDialogsParamsTest, DialogsDataRecordsACall) {
    // Absent arguments are stored as an empty dictionary and the record is still valid. It is the
    // method name that decides: without one the record is invalid even though arguments were
    // given.
    auto* data = KTDialogsData::dataWithMethod("share", std::nullopt);
    EXPECT_TRUE(data->isValid());
    EXPECT_TRUE(data->arguments().empty());
    EXPECT_FALSE(KTDialogsData::dataWithMethod(std::nullopt, Dict{})->isValid());
    data->setResults(Dict{{"postId", "1"}});
    const std::string text = data->description();
    EXPECT_NE(text.find("method: share"), std::string::npos);
    EXPECT_NE(text.find("\n results: "), std::string::npos);
    // The description leaves out parts that were not set: results appear once they are stored,
    // while no client state was given here.
    EXPECT_EQ(text.find("clientState"), std::string::npos);
}

}  // namespace kt_dialogs_params_test_cpp
