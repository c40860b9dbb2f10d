// The bridge's value converter: data and images inlined as base64 bridge
// values on the way out, and restored on the way in, at any depth.
#include <gtest/gtest.h>

#include "BridgeTestSupport.h"
#include "SocialTestSupport.h"
#include "platform/foundation/Base64.h"
#include "platform/ui/Pasteboard.h"
#include "social/deviceapi/KTAppBridgeTypeToJSONConverter.h"

namespace kt_app_bridge_type_to_json_converter_test_cpp {

using platform::Value;

namespace {

class KTAppBridgeTypeToJSONConverterTest : public social_test::SocialTest {
protected:
    // Built anew for each test along with the fixture, so names of created pasteboards from one
    // test cannot show up in another.
    KTAppBridgeTypeToJSONConverter converter;
};

}  // namespace

TEST_F(KTAppBridgeTypeToJSONConverterTest, DataBecomesABase64BridgeValue) {
    auto json = converter.jsonDictionaryFromDictionaryWithAppBridgeTypes(
        {{"blob", Value(platform::Data{1, 2, 3})}, {"name", "kite"}, {"count", Value(3)}});
    EXPECT_EQ(json["blob"], Value(Value::Dictionary{
                                {"isBase64", true}, {"tag", "data"}, {"ktAppBridgeType_jsonReadyValue", "AQID"}}));
    EXPECT_EQ(json["name"], Value("kite"));
    EXPECT_EQ(json["count"], Value(3));
    // The data went inline, so no pasteboard was made that would have to be cleaned up later.
    EXPECT_TRUE(converter.createdPasteboardNames().empty());
    EXPECT_EQ(KTAppBridgeTypeToJSONConverter::jsonFromData({}, "data")["ktAppBridgeType_jsonReadyValue"], Value(""));
}

TEST_F(KTAppBridgeTypeToJSONConverterTest, ImagesGoAsJPEGTaggedPngInOrder) {
    platform::AutoreleasePool pool;
    // The nested entry puts a plain Value array inside a bridge dictionary, so the conversion has
    // to descend through both kinds of container to reach the data.
    auto json = converter.jsonDictionaryFromDictionaryWithAppBridgeTypes(
        {{"photos", KTAppBridgeValue::Array{social_test::smallImage(200), "x"}},
         {"nested", KTAppBridgeValue::Dictionary{{"deep", Value(Value::Array{Value(platform::Data{9})})}}}});
    const Value& photos = json["photos"];
    ASSERT_EQ(photos.count(), 2u);
    EXPECT_EQ(photos[0]["tag"], Value("png"));
    auto jpeg = platform::base64Decode(photos[0]["ktAppBridgeType_jsonReadyValue"].string());
    // The size is asserted before the bytes are indexed, so an answer that is too short ends the
    // test instead of reading past the end.
    ASSERT_TRUE(jpeg && jpeg->size() > 3);
    EXPECT_EQ((*jpeg)[0], 0xff);  // a JPEG start-of-image marker
    EXPECT_EQ((*jpeg)[1], 0xd8);
    EXPECT_EQ(photos[1], Value("x"));
    // A single byte 09 fills one six-bit group and part of a second: 000010 and 01 padded to
    // 010000, giving C and Q, then two padding signs.
    EXPECT_EQ(json["nested"]["deep"][0]["ktAppBridgeType_jsonReadyValue"], Value("CQ=="));

    // And back: the image decodes from its bytes whatever the tag says.
    auto back = converter.dictionaryWithAppBridgeTypesFromJSONDictionary(json);
    // array() hands back a pointer that is null when the value is no array, hence the assertion
    // before it is dereferenced.
    const auto* array = back["photos"].array();
    ASSERT_TRUE(array && array->size() == 2);
    ASSERT_TRUE((*array)[0].isImage());
    EXPECT_EQ((*array)[0].image()->width(), 4);
    EXPECT_EQ((*array)[1].value(), Value("x"));
    const auto* deep = back["nested"].dictionary()->at("deep").array();
    ASSERT_TRUE(deep);
    EXPECT_EQ((*deep)[0].value(), Value(platform::Data{9}));
}

// A bridge value that does not decode is dropped from its dictionary and
// becomes null in its array; unmarked values, data included, stay as they are.
TEST_F(KTAppBridgeTypeToJSONConverterTest, IncomingBadValuesDropOut) {
    // The character @ is outside the base64 alphabet, so this one fails at the decoding step.
    const Value bad = Value::Dictionary{{"isBase64", true}, {"tag", "data"}, {"ktAppBridgeType_jsonReadyValue", "@@"}};
    // This text does decode, to the bytes 1, 2 and 3, but they are no image, so it fails one step
    // later than the value above.
    const Value badImage =
        Value::Dictionary{{"isBase64", true}, {"tag", "png"}, {"ktAppBridgeType_jsonReadyValue", "AQID"}};
    // Without the ktAppBridgeType_jsonReadyValue key this is not taken for a bridge value, even
    // though isBase64 is set, and it comes back as an ordinary dictionary.
    const Value unmarked = Value::Dictionary{{"isBase64", true}, {"tag", "data"}};
    auto back = converter.dictionaryWithAppBridgeTypesFromJSONDictionary(
        {{"bad", bad},
         {"badImage", badImage},
         {"empty", KTAppBridgeTypeToJSONConverter::jsonFromData({}, "data")},
         {"list", Value::Array{bad, Value("kept")}},
         {"raw", Value(platform::Data{7, 7})},
         {"unmarked", unmarked}});
    EXPECT_EQ(back.count("bad"), 0u);
    EXPECT_EQ(back.count("badImage"), 0u);
    // Empty data is written as a bridge value on the way out but counts as undecodable here, so an
    // empty blob does not survive the round trip.
    EXPECT_EQ(back.count("empty"), 0u);
    const auto* list = back["list"].array();
    ASSERT_TRUE(list && list->size() == 2);
    // Null holds the place of the bad element, so the ones after it keep their index.
    EXPECT_TRUE((*list)[0].value().isNull());
    EXPECT_EQ((*list)[1].value(), Value("kept"));
    EXPECT_EQ(back["raw"].value(), Value(platform::Data{7, 7}));
    EXPECT_EQ(back["unmarked"].dictionary()->at("tag").value(), Value("data"));
}

TEST_F(KTAppBridgeTypeToJSONConverterTest, PasteboardContentIsReadOnceAndRemoved) {
    platform::AutoreleasePool pool;
    ASSERT_TRUE(platform::Pasteboard::pasteboardWithName("bridge-board", true)->setString("hello"));
    const Value marked =
        Value::Dictionary{{"isPasteboard", true}, {"tag", "data"}, {"ktAppBridgeType_jsonReadyValue", "bridge-board"}};
    auto first = KTAppBridgeTypeToJSONConverter::appBridgeTypeFromJSON(marked);
    ASSERT_TRUE(first);
    // The text was put on the board as a string but comes back as its bytes, following the tag
    // "data".
    EXPECT_EQ(first->value(), Value(platform::dataFromString("hello")));
    EXPECT_EQ(platform::Pasteboard::pasteboardWithName("bridge-board", false), nullptr);
    // The first read removed the board, so the same marked value yields nothing the second time; a
    // caller has to keep the first result.
    EXPECT_FALSE(KTAppBridgeTypeToJSONConverter::appBridgeTypeFromJSON(marked));
    EXPECT_EQ(KTAppBridgeTypeToJSONConverter::pasteboardType(), "example.kith.sdk.Kith.KTAppBridgeType");
}

}  // namespace kt_app_bridge_type_to_json_converter_test_cpp
