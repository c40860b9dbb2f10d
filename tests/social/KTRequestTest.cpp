/*
 * Checks how a request is put together and written out, without sending anything. Requests come
 * from the initialisers or from the ready-made factories, and the tests read back their method,
 * path, parameters and graph object. URL serialising is a static step tested by itself, with the
 * HTTP method passed in only because it decides whether left-out files are noted in the log. Most
 * tests run a table of cases through one loop and name the case when a check fails.
 */
#include "social/session/KTRequest.h"

#include <gtest/gtest.h>

#include "SocialTestSupport.h"
#include "platform/foundation/Log.h"
#include "social/session/KTRequestConnection.h"
#include "social/session/KTSession.h"

namespace kt_request_test_cpp {

using platform::LogCapture;

namespace {

// The 16 bytes are 2 x 2 pixels of four channels. The image is autoreleased, so callers use the
// pointer without releasing it.
platform::Image* tinyImage() {
    auto* image = new platform::Image();
    EXPECT_TRUE(image->initWithRGBA(2, 2, std::vector<std::uint8_t>(16, 0xff), platform::ImageAlphaInfo::None));
    image->autorelease();
    return image;
}

class KTRequestTest : public social_test::SocialTest {};

TEST_F(KTRequestTest, SerializesTheQueryWithTheRightSeparatorAndEscapes) {
    struct Case {
        const char* name;
        std::string base;
        std::optional<KTRequestParameters> params;
        std::string expected;
    };
    const Case cases[] = {
        {"no parameters", "https://h/v2.0/me", std::nullopt, "https://h/v2.0/me?"},
        {"empty parameters", "https://h/me", KTRequestParameters{}, "https://h/me?"},
        {"base with a query", "https://h/me?a=1", KTRequestParameters{{"b", "2"}}, "https://h/me?a=1&b=2"},
        {"values escaped", "https://h/me", KTRequestParameters{{"v", "a b&c"}, {"w", "+/~-"}},
         "https://h/me?v=a%20b%26c&w=%2B%2F~-"},
        {"keys escaped", "https://h/me", KTRequestParameters{{"a&b=c", "1"}}, "https://h/me?a%26b%3Dc=1"},
        {"base with a blank kept as given", "https://h/my dir?x=1", KTRequestParameters{{"y", "2"}},
         "https://h/my dir?x=1&y=2"},
        {"numbers as text", "https://h/me",
         KTRequestParameters{{"n", platform::Value(5)}, {"t", platform::Value(true)}}, "https://h/me?n=5&t=1"},
        {"data and images left out", "https://h/me",
         KTRequestParameters{{"d", platform::Data{1, 2}}, {"i", tinyImage()}, {"s", "x"}}, "https://h/me?s=x"},
    };
    // POST keeps the row with data and an image free of the note about files in a GET, which the
    // next test covers.
    for (const auto& c : cases) EXPECT_EQ(KTRequest::serializeURL(c.base, c.params, "POST"), c.expected) << c.name;
}

TEST_F(KTRequestTest, NotesEachFileLeftOutOfAGetOnlyUnderExactlyGET) {
    KTSettings::setLoggingBehavior({KTLoggingBehaviorDeveloperErrors});
    // Both parameters are files, so a GET is expected to give two notes, one for the data and one
    // for the image.
    const KTRequestParameters params{{"d", platform::Data{1}}, {"i", tinyImage()}};
    struct Case {
        const char* method;
        std::size_t notes;
    };
    // The lower-case "get" gives no note: the method is compared with its case.
    for (const Case c : {Case{"GET", 2}, Case{"POST", 0}, Case{"get", 0}}) {
        // A new capture for every case keeps the lines of the GET case out of the counts that
        // follow.
        LogCapture log;
        KTRequest::serializeURL("https://h/me", params, c.method);
        std::size_t notes = 0;
        for (const auto& line : log.lines())
            notes += line.find("can not use GET to upload a file") != std::string::npos;
        EXPECT_EQ(notes, c.notes) << c.method;
    }
}

TEST_F(KTRequestTest, InitialisersSetMethodParametersAndGraphObject) {
    KTRequestParameters given{{"a", "1"}};
    auto r =
        platform::make<KTRequest>([&](KTRequest& x) { return x.initWithSession(nullptr, "me", given, std::nullopt); });
    // Were the dictionary shared with the request, the size checked below would be 2.
    given["b"] = "2";
    EXPECT_EQ(r->HTTPMethod(), "GET");
    EXPECT_EQ(r->parameters().size(), 1u) << "the caller's dictionary is copied";
    EXPECT_TRUE(r->canCloseSessionOnError());

    auto object = platform::Ref<KTGraphObject>(KTGraphObject::graphObject());
    auto post =
        platform::make<KTRequest>([&](KTRequest& x) { return x.initForPostWithSession(nullptr, "me/feed", object); });
    EXPECT_EQ(post->HTTPMethod(), "POST");
    // The pointers are compared, so the request must hold the very object it was given and not an
    // equal one.
    EXPECT_EQ(post->graphObject(), object.get());

    auto rest = platform::make<KTRequest>(
        [&](KTRequest& x) { return x.initWithSessionRestMethod(nullptr, "auth.extend", std::nullopt, "GET"); });
    EXPECT_EQ(rest->restMethod(), "auth.extend");
    EXPECT_FALSE(rest->graphPath());

    // This request was made without a method and began as a GET, so the change comes from the
    // setter alone.
    r->setGraphObject(object);
    EXPECT_EQ(r->HTTPMethod(), "POST") << "a graph object makes the request a POST";
}

TEST_F(KTRequestTest, StandardRequestsHaveTheirMethodPathAndParameters) {
    KTGraphObject* place = KTGraphObject::graphObjectWrappingDictionary({{"id", "77"}});
    struct Case {
        const char* name;
        KTRequest* request;
        std::string method;
        std::string path;
        std::map<std::string, std::string> text;
    };
    // Place and tags may be given as bare ids or as dictionaries with an "id"; both come down to
    // the id, so "1" and {"id": "2"} are sent as "1,2". Coordinates are written with six decimals,
    // 1.5 as "1.500000". An empty search text leaves "q" out altogether.
    const Case cases[] = {
        {"me", KTRequest::requestForMe(), "GET", "me", {}},
        {"friends",
         KTRequest::requestForMyFriends(),
         "GET",
         "me/friends",
         {{"fields", "id,name,first_name,last_name"}}},
        {"graph path", KTRequest::requestForGraphPath("123/likes"), "GET", "123/likes", {}},
        {"delete", KTRequest::requestForDeleteObject(platform::Value::Dictionary{{"id", "42"}}), "DELETE", "42", {}},
        {"status", KTRequest::requestForPostStatusUpdate("hi"), "POST", "me/feed", {{"message", "hi"}}},
        {"status with place and tags",
         KTRequest::requestForPostStatusUpdate("hi", place->jsonValue(),
                                               {platform::Value("1"), platform::Value::Dictionary{{"id", "2"}}}),
         "POST",
         "me/feed",
         {{"message", "hi"}, {"place", "77"}, {"tags", "1,2"}}},
        {"places",
         KTRequest::requestForPlacesSearchAtCoordinate(1.5, -2.25, 1000, 20, "cafe"),
         "GET",
         "search",
         {{"type", "place"}, {"limit", "20"}, {"center", "1.500000,-2.250000"}, {"distance", "1000"}, {"q", "cafe"}}},
        {"places without text",
         KTRequest::requestForPlacesSearchAtCoordinate(0, 0, 5, 1, ""),
         "GET",
         "search",
         {{"type", "place"}, {"limit", "1"}, {"center", "0.000000,0.000000"}, {"distance", "5"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.request->HTTPMethod(), c.method);
        EXPECT_EQ(c.request->graphPath(), c.path);
        EXPECT_EQ(c.request->session(), nullptr) << "no open active session";
        std::map<std::string, std::string> text;
        // Comparing as text lets one table hold strings and numbers alike, such as the limit 20
        // against "20".
        for (const auto& [key, value] : c.request->parameters()) text[key] = value.text();
        EXPECT_EQ(text, c.text);
    }
    KTRequest* photo = KTRequest::requestForUploadPhoto(tinyImage());
    EXPECT_EQ(photo->graphPath(), "me/photos");
    EXPECT_TRUE(photo->parameters().at("picture").isImage());
    EXPECT_EQ(KTRequest::requestForUploadStagingResourceWithImage(tinyImage())->graphPath(), "me/staging_resources");
}

TEST_F(KTRequestTest, StoryObjectRequestsWrapTheObjectForPosting) {
    EXPECT_EQ(KTRequest::requestForPostStoryObject(nullptr), nullptr);
    KTRequest* post = KTRequest::requestForPostStoryObjectWithType(
        "myapp:dish", "Soup", std::nullopt, std::nullopt, std::nullopt, platform::Value::Dictionary{{"calories", 100}});
    // The object's type becomes the last part of the path. The object itself goes one level down,
    // under "object", and the caller's extra properties under "data" inside it.
    EXPECT_EQ(post->graphPath(), "me/objects/myapp:dish");
    EXPECT_EQ(post->HTTPMethod(), "POST");
    KTGraphObject* object = post->graphObject()->objectForKey("object").graphObject();
    ASSERT_NE(object, nullptr);
    EXPECT_TRUE(object->provisionedForPost());
    EXPECT_EQ(object->objectForKey("data").jsonValue(),
              platform::Value(platform::Value::Dictionary{{"calories", 100}}));

    // The id is given as a number but has to come out as text, both in the path and in the
    // object's own "id".
    KTRequest* update = KTRequest::requestForUpdateStoryObjectWithId(platform::Value(12345), "New", std::nullopt,
                                                                     std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(update->graphPath(), "12345");
    EXPECT_EQ(update->graphObject()->objectForKey("object").graphObject()->objectForKey("id").jsonValue(),
              platform::Value("12345"));
}

TEST_F(KTRequestTest, LegacyStateAndDescription) {
    auto r = platform::make<KTRequest>([](KTRequest& x) {
        return x.initWithSession(nullptr, "me", KTRequestParameters{{"fields", "id"}}, std::nullopt);
    });
    // Of the three values tried, just 1 counts as loading.
    for (std::uint64_t state : {0, 1, 2}) {
        r->setState(state);
        EXPECT_EQ(r->loading(), state == 1);
    }
    const std::string text = r->description();
    // The address differs from run to run, so only the text up to "0x" is compared; rfind from
    // position 0 tests for a prefix.
    EXPECT_EQ(text.rfind("<KTRequest: 0x", 0), 0u) << text;
    EXPECT_NE(text.find(", graphPath: me"), std::string::npos) << text;
    EXPECT_NE(text.find(", HTTPMethod: GET"), std::string::npos) << text;
    EXPECT_NE(text.find("fields = id"), std::string::npos) << text;
    // A request made with a graph path has no REST method, and the description leaves the field
    // out instead of printing it empty.
    EXPECT_EQ(text.find("restMethod"), std::string::npos) << text;
}

}  // namespace

}  // namespace kt_request_test_cpp
