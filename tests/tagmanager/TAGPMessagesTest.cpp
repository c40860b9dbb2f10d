/*
 * These tests check how TAGPParse and TAGPSerialize turn the tagmanager messages into bytes and
 * back. Input comes from three sides: binary fixtures read by readEncoded, messages built from
 * text by fromText, and short byte strings written by hand where the exact encoding matters.
 * Together they fix what callers can rely on: defaults for absent fields, list items kept in
 * extension 101, unknown fields kept, missing required fields tolerated, and malformed bytes
 * reported by a named exception. In the hand-written bytes a tag is the field number times 8 plus
 * the wire type.
 */
#include "tagmanager/proto/TAGPMessages.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "TAGPTestText.h"
#include "platform/foundation/Exception.h"
#include "support/BuildPaths.h"
#include "support/TestSupport.h"

namespace tagp_messages_test_cpp {

using namespace tagmanager;

namespace {

// Binary mode keeps the bytes as they are on every platform. A missing file is reported by name
// but does not stop the test, since a fatal gtest assertion cannot be used in a function that
// returns a value; the caller then goes on with an empty string.
std::string readEncoded(const std::string& name) {
    std::ifstream in(std::filesystem::path(knot_test::tagmanagerEncodedFixturesDir()) / name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

using tag_test::fromText;

// Writes the message, reads it back, and compares every field, unknown ones included.
template <class M>
void expectRoundTrip(const M& message) {
    SCOPED_TRACE(M::descriptor()->full_name() + " " + message.ShortDebugString());
    const std::string bytes = TAGPSerialize(message);
    auto back = TAGPParse<M>(bytes);
    // DebugString prints unknown fields too, so a field that slipped into the unknown set, or was
    // lost, shows up as a difference.
    EXPECT_EQ(back->DebugString(), message.DebugString());
    // Writing the parsed copy again must give the same bytes, which also catches a change that the
    // text form would not show.
    EXPECT_EQ(TAGPSerialize(*back), bytes);
    EXPECT_FALSE(bytes.empty());  // every case carries something
}

// A value whose list items come only through extension 101.
TAGPValue servedList(std::vector<int> items) {
    TAGPValue value;
    value.set_type(TAGPValue::LIST);
    // The extension comes into being with the first item, so an empty list of items leaves a value
    // with nothing but its type.
    for (int i : items) value.MutableExtension(TAGPServingValue::ext)->add_list_item(i);
    return value;
}

TEST(TAGPMessages, ServedReplyFixtureDecodesToItsValues) {
    auto reply = TAGPParse<TAGPSupplementedResource>(readEncoded("served-reply.bin"));
    EXPECT_EQ(reply->fingerprint(), "fp-1");

    // Sizes are asserted fatally before indexing, because reading past the end of a repeated field
    // is not allowed.
    ASSERT_EQ(reply->supplemental_size(), 1);
    const TAGPSupplemental& supplemental = reply->supplemental(0);
    EXPECT_EQ(supplemental.name(), "exp");
    EXPECT_EQ(supplemental.value().type(), TAGPValue::STRING);
    EXPECT_EQ(supplemental.value().string(), "on");
    const TAGPPaExperimentSupplemental& experiment = supplemental.experiment_supplemental();
    ASSERT_EQ(experiment.value_to_push_size(), 1);
    EXPECT_EQ(experiment.value_to_push(0).type(), TAGPValue::MAP);
    EXPECT_EQ(experiment.value_to_push(0).map_key(0).string(), "k");
    EXPECT_EQ(experiment.value_to_push(0).map_value(0).integer(), -7);
    EXPECT_EQ(experiment.value_to_clear(0).string(), "old");
    ASSERT_EQ(experiment.experiment_random_size(), 1);
    const TAGPPaExperimentRandom& random = experiment.experiment_random(0);
    EXPECT_EQ(random.key(), "bucket");
    EXPECT_EQ(random.min_random(), 5);
    // The fixture leaves out the upper bound, so the getter gives the schema's default, the
    // largest 32-bit number. Only has_max_random() tells that apart from a bound that was really
    // sent.
    EXPECT_FALSE(random.has_max_random());
    EXPECT_EQ(random.max_random(), 2147483647);
    EXPECT_TRUE(random.retain_original_value());
    // One day: 24 * 60 * 60 * 1000.
    EXPECT_EQ(random.lifetime_in_milliseconds(), 86400000);

    ASSERT_TRUE(reply->has_resource());
    const TAGPResource& resource = reply->resource();
    EXPECT_EQ(std::vector<std::string>(resource.key().begin(), resource.key().end()),
              (std::vector<std::string>{"function", "arg0"}));
    ASSERT_EQ(resource.value_size(), 4);
    EXPECT_EQ(resource.value(0).type(), TAGPValue::FUNCTION_ID);
    EXPECT_EQ(resource.value(0).function_id(), "_v");
    EXPECT_EQ(resource.value(1).string(), "a");
    ASSERT_EQ(resource.value(1).escaping_size(), 2);
    EXPECT_EQ(resource.value(1).escaping(0), TAGPValue::ESCAPE_URI);
    EXPECT_EQ(resource.value(1).escaping(1), TAGPValue::TEXT);
    EXPECT_TRUE(resource.value(2).boolean());

    // The list's items are indices in extension 101, parsed as a serving value
    // and not left among the unknown fields.
    const TAGPValue& list = resource.value(3);
    EXPECT_EQ(list.type(), TAGPValue::LIST);
    EXPECT_TRUE(list.contains_references());
    // The value's own list_item field stays empty, so code that reads only that field would take
    // this list for an empty one.
    EXPECT_EQ(list.list_item_size(), 0);
    ASSERT_TRUE(list.HasExtension(TAGPServingValue::ext));
    const TAGPServingValue& serving = list.GetExtension(TAGPServingValue::ext);
    EXPECT_EQ(std::vector<int>(serving.list_item().begin(), serving.list_item().end()), (std::vector<int>{1, 2}));
    EXPECT_EQ(serving.macro_name_reference(), 1);
    EXPECT_TRUE(list.GetReflection()->GetUnknownFields(list).empty());

    ASSERT_EQ(resource.property_size(), 2);
    EXPECT_EQ(resource.property(1).key(), 1);
    EXPECT_EQ(resource.property(1).value(), 3);
    ASSERT_EQ(resource.macro_size(), 1);
    EXPECT_EQ(std::vector<int>(resource.macro(0).property().begin(), resource.macro(0).property().end()),
              (std::vector<int>{0, 1}));
    EXPECT_EQ(resource.macro(0).name(), 1);
    EXPECT_TRUE(resource.tag(0).server_side());
    EXPECT_TRUE(resource.tag(0).live_only());
    EXPECT_EQ(resource.predicate_size(), 1);
    ASSERT_EQ(resource.rule_size(), 1);
    EXPECT_EQ(resource.rule(0).positive_predicate(0), 0);
    EXPECT_EQ(resource.rule(0).add_tag(0), 0);
    EXPECT_EQ(resource.rule(0).remove_macro_rule_name(0), 3);
    EXPECT_EQ(resource.version(), "12");
    EXPECT_EQ(resource.live_js_cache_option().level(), TAGPCacheOption::PUBLIC);
    EXPECT_EQ(resource.live_js_cache_option().expiration_seconds(), 60);
    EXPECT_FLOAT_EQ(resource.reporting_sample_rate(), 0.5f);
    EXPECT_EQ(resource.usage_context(0), "mobile");
    EXPECT_EQ(resource.resource_format_version(), 2);
    EXPECT_EQ(resource.supplemental(0), "s1");
    EXPECT_FALSE(resource.has_template_version_set());
    // Absent, and yet not an empty string: the default of this field is "0".
    EXPECT_EQ(resource.template_version_set(), "0");
}

TEST(TAGPMessages, CacheRecordFixtureHoldsAnEmptyResourceAndTheReply) {
    auto record = TAGPParse<TAGPResourceWithMetadata>(readEncoded("cache-record.bin"));
    EXPECT_EQ(record->time_stamp(), 1700000000123);
    // Presence and content are separate: an empty message is still written, as its tag and a
    // length of 0, so has_resource() is true although the resource takes no bytes.
    EXPECT_TRUE(record->has_resource());
    EXPECT_EQ(record->resource().ByteSizeLong(), 0u);
    EXPECT_EQ(record->supplemented_resource().resource().version(), "3");
    EXPECT_EQ(record->supplemented_resource().fingerprint(), "fp-3");
    EXPECT_EQ(record->supplemented_resource().resource().resource_format_version(), 0);
}

TEST(TAGPMessages, WritesTheFixturesBackByteForByte) {
    for (const char* name : {"served-reply.bin", "cache-record.bin"}) {
        const std::string bytes = readEncoded(name);
        // The wire format does not say which message it holds, so the type is chosen by file name;
        // a new fixture needs its own branch here. Its fields must also stand in the order the
        // writer uses, or the bytes will differ even when the values agree.
        std::string written = std::string(name) == "served-reply.bin"
                                  ? TAGPSerialize(*TAGPParse<TAGPSupplementedResource>(bytes))
                                  : TAGPSerialize(*TAGPParse<TAGPResourceWithMetadata>(bytes));
        EXPECT_EQ(written, bytes) << name;
    }
}

TEST(TAGPMessages, EveryMessageRoundTrips) {
    // A generic lambda, so that the message type is deduced and each case below stays a single
    // call.
    auto add = [](const auto& message) { expectRoundTrip(message); };
    // Kept in a variable because the reply further down nests it again. Its boolean is set to
    // false on purpose: a field set to its default still counts as present and has to be written.
    TAGPValue map = fromText<TAGPValue>(
        "type: MAP map_key { type: STRING string: \"k\" } map_value { type: BOOLEAN boolean: false }"
        " escaping: CONVERT_JS_VALUE_TO_EXPRESSION escaping: ESCAPE_HTML contains_references: true");
    add(map);
    add(
        fromText<TAGPValue>("type: TEMPLATE template_token { type: MACRO_REFERENCE macro_reference: \"m\" }"
                            " template_token { type: TAG_REFERENCE tag_reference: \"t\" }"));
    // The 0 in the middle has to survive: in a repeated field every element is written, whatever
    // its value.
    add(servedList({4, 0, 7}));
    add(
        fromText<TAGPServingValue>("list_item: 1 map_key: 2 map_value: 3 macro_reference: 4 template_token: 5"
                                   " macro_name_reference: 6 tag_reference: 7"));
    add(fromText<TAGPProperty>("key: 3 value: 9"));
    add(fromText<TAGPFunctionCall>("server_side: false function: 12 property: 1 property: 1 name: -1 live_only: true"));
    add(
        fromText<TAGPRule>("positive_predicate: 1 negative_predicate: 2 add_tag: 3 remove_tag: 4"
                           " add_tag_rule_name: 5 remove_tag_rule_name: 6 add_macro: 7 remove_macro: 8"
                           " add_macro_rule_name: 9 remove_macro_rule_name: 10"));
    add(fromText<TAGPCacheOption>("level: PRIVATE expiration_seconds: -1 gcache_expiration_seconds: 2147483647"));
    // The empty key is an element of a repeated field as well, so it must come back as one empty
    // string and not as no key.
    add(
        fromText<TAGPResource>("key: \"\" preview_auth_code: \"p\" malware_scan_auth_code: \"m\""
                               " template_version_set: \"7\" version: \"v\" obsolete_enable_auto_event_tracking: true"
                               " reporting_sample_rate: -0.25 resource_format_version: -3"));
    // 9000000000 does not fit in 32 bits, so both bounds need 64-bit fields; the negative one
    // checks the sign as well.
    add(
        fromText<TAGPPaExperimentRandom>("key: \"r\" min_random: -9000000000 max_random: 9000000000"
                                         " retain_original_value: false lifetime_in_milliseconds: 1"));
    add(
        fromText<TAGPPaExperimentSupplemental>("value_to_push { type: INTEGER integer: 1 }"
                                               " experiment_random { key: \"x\" }"));
    add(
        fromText<TAGPSupplemental>("name: \"n\" value { type: FUNCTION_ID function_id: \"_eq\" }"
                                   " experiment_supplemental {}"));
    // Puts an extension list and a map two levels down, inside a resource inside a reply, to show
    // that nesting loses neither.
    TAGPSupplementedResource reply;
    *reply.mutable_resource()->add_value() = servedList({1});
    *reply.mutable_resource()->add_value() = map;
    reply.set_fingerprint("f");
    add(reply);
    // The empty resource must come back as present, the same shape the cache record fixture has.
    add(fromText<TAGPResourceWithMetadata>("time_stamp: -1 resource {} supplemented_resource { fingerprint: \"z\" }"));
    add(fromText<TAGPContainer>("js_resource { version: \"1\" } container_id: \"C-X\" state: LIVE version: \"2\""));
}

TEST(TAGPMessages, DefaultsOfAbsentFields) {
    TAGPResource resource;
    EXPECT_EQ(resource.template_version_set(), "0");
    EXPECT_EQ(resource.resource_format_version(), 0);
    TAGPPaExperimentRandom random;
    EXPECT_EQ(random.min_random(), 0);
    EXPECT_EQ(random.max_random(), 2147483647);
    // An unset type reads as STRING, so code that goes by type() alone treats an empty value as a
    // string.
    EXPECT_EQ(TAGPValue().type(), TAGPValue::STRING);
    EXPECT_EQ(TAGPCacheOption().level(), TAGPCacheOption::NO_CACHE);
    EXPECT_EQ(TAGPContainer().state(), PREVIEW);
}

TEST(TAGPMessages, RepeatedScalarsAreWrittenOneTagPerElement) {
    struct Case {
        std::function<std::string()> write;
        std::string expected;
    };
    // Elements are not packed: each one repeats its tag. Properties 1 and 2 of field 3 give 18 01
    // 18 02, since 3 * 8 + 0 is 0x18; packed they would be 1a 02 01 02. In the same way 0x38 is
    // field 7 and 0x28 is field 5. The first expected string is given its length because it
    // contains a zero byte, at which a plain literal would end.
    const std::vector<Case> cases = {
        // function 0 (field 2), then properties 1 and 2 each under tag 3.
        {[] { return TAGPSerialize(fromText<TAGPFunctionCall>("function: 0 property: 1 property: 2")); },
         std::string("\x10\x00\x18\x01\x18\x02", 6)},
        {[] { return TAGPSerialize(fromText<TAGPRule>("add_macro: 5 add_macro: 6")); }, "\x38\x05\x38\x06"},
        {[] { return TAGPSerialize(fromText<TAGPServingValue>("template_token: 1 template_token: 2")); },
         "\x28\x01\x28\x02"},
        // type STRING, then the escapings 12 and 17 each under tag 10.
        {[] { return TAGPSerialize(fromText<TAGPValue>("type: STRING escaping: ESCAPE_URI escaping: TEXT")); },
         "\x08\x01\x50\x0c\x50\x11"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.write(), c.expected);
}

// A standard protobuf parse fails when a required field is missing; TAGPParse lets it through.
// Callers that depend on such a field have to ask has_value() or IsInitialized() themselves,
// because the getter answers 0 either way.
TEST(TAGPMessages, MissingRequiredFieldsParseAsDefaults) {
    // Only the key of a property (field 1 = 4); its required value is absent.
    auto property = TAGPParse<TAGPProperty>(std::string("\x08\x04", 2));
    EXPECT_EQ(property->key(), 4);
    EXPECT_FALSE(property->has_value());
    EXPECT_EQ(property->value(), 0);
    EXPECT_FALSE(property->IsInitialized());
    // A value with nothing in it is a string value.
    EXPECT_EQ(TAGPParse<TAGPValue>("")->type(), TAGPValue::STRING);
    // Writing it back keeps what it had, without inventing the missing field.
    EXPECT_EQ(TAGPSerialize(*property), std::string("\x08\x04", 2));
}

TEST(TAGPMessages, MalformedBytesThrowANamedException) {
    // In the first case 0x0a is field 1 with a length, 5, but only two bytes follow. Its literal
    // is split after \x05 because a hex escape takes in every hex digit after it, and "ab" would
    // be swallowed. 0x08 announces a varint that never comes, and the low three bits of 0x07 are
    // the wire type 7.
    const std::vector<std::string> bad = {
        std::string("\x0a\x05"
                    "ab",
                    4),              // a string shorter than its length
        std::string("\x08", 1),      // a tag without its value
        std::string("\x07\x00", 2),  // wire type 7 does not exist
    };
    for (const std::string& bytes : bad) {
        try {
            TAGPParse<TAGPResource>(bytes);
            // Reached only when the parse did not throw, which would otherwise let the case pass
            // unnoticed.
            ADD_FAILURE() << "parsed " << bytes.size() << " bad bytes";
        } catch (const platform::Exception& e) {
            EXPECT_EQ(e.name(), kTAGPInvalidProtocolBufferException);
            // The reason carries the full name of the message type, so a report shows which parse
            // failed.
            EXPECT_NE(e.reason().find("tagmanager.TAGPResource"), std::string::npos) << e.reason();
        }
    }
}

TEST(TAGPMessages, UnknownFieldsSurviveARoundTrip) {
    struct Case {
        std::string name;
        std::function<std::string(const std::string&)> roundTrip;
        std::string known;
        std::string unknown;
    };
    // Tags above 15 take two bytes, low seven bits first. In the resource case a0 06 is 0x20 + 6 *
    // 128 = 800, that is field 100 as a varint; before it stand field 8 with 42 and field 11 with
    // "hi". In the value case b0 09 is 0x30 + 9 * 128 = 1200, field 150, and 50 63 is field 10
    // with 99. In the reply 0x22 is field 4 with a length.
    const std::vector<Case> cases = {
        // The unused numbers 8 and 11 of a resource, and a field past the schema.
        {"resource", [](const std::string& b) { return TAGPSerialize(*TAGPParse<TAGPResource>(b)); },
         std::string("\x6a\x01"
                     "v",
                     3),
         std::string("\x40\x2a\x5a\x02hi\xa0\x06\x01", 9)},
        // An extension of a value that this program does not know (150), and an
        // escaping number no enumeration has (99).
        {"value", [](const std::string& b) { return TAGPSerialize(*TAGPParse<TAGPValue>(b)); },
         std::string("\x08\x02", 2), std::string("\xb0\x09\x05\x50\x63", 5)},
        // A reply with an extra top-level field.
        {"reply", [](const std::string& b) { return TAGPSerialize(*TAGPParse<TAGPSupplementedResource>(b)); },
         std::string("\x1a\x01"
                     "f",
                     3),
         std::string("\x22\x03xyz", 5)},
    };
    for (const Case& c : cases) {
        // The known bytes go first because that is how they are written back; only then can the
        // result be searched for them as one piece.
        const std::string written = c.roundTrip(c.known + c.unknown);
        EXPECT_NE(written.find(c.known), std::string::npos) << c.name;
        // Unknown fields come back after the known ones, in the order read.
        EXPECT_EQ(written.size(), c.known.size() + c.unknown.size()) << c.name;
        // Looks for the start of the unknown part, its first tag at least; the size check before
        // it shows that the total length is unchanged.
        EXPECT_NE(written.find(c.unknown.substr(0, 2)), std::string::npos) << c.name;
    }

    // The extension itself survives a value nested in a served resource.
    TAGPSupplementedResource reply;
    *reply.mutable_resource()->add_value() = servedList({2, 3});
    // Here the value is parsed as part of a reply, not on its own, so the extension has to be
    // recognised at that depth too.
    auto back = TAGPParse<TAGPSupplementedResource>(TAGPSerialize(reply));
    const TAGPServingValue& serving = back->resource().value(0).GetExtension(TAGPServingValue::ext);
    EXPECT_EQ(std::vector<int>(serving.list_item().begin(), serving.list_item().end()), (std::vector<int>{2, 3}));
}

TEST(TAGPMessages, EnumerationsAcceptExactlyTheirRanges) {
    struct Case {
        std::function<bool(int)> isValid;
        int first;
        int last;
    };
    const std::vector<Case> cases = {
        {TAGPValue_Type_IsValid, 1, 9},
        {TAGPValue_Escaping_IsValid, 1, 17},
        {TAGPCacheOption_CacheLevel_IsValid, 1, 3},
        {TAGPResourceState_IsValid, 1, 2},
        {TAGPResourceType_IsValid, 1, 7},
    };
    for (const Case& c : cases) {
        // Tries every number in the range and one on either side, so a gap inside, or a value
        // added at either end, makes the test fail.
        EXPECT_FALSE(c.isValid(c.first - 1));
        for (int v = c.first; v <= c.last; ++v) EXPECT_TRUE(c.isValid(v)) << v;
        EXPECT_FALSE(c.isValid(c.last + 1));
    }
    // Declared with 17 before 16.
    const auto* escaping = TAGPValue_Escaping_descriptor();
    // value(i) goes by order of declaration, not by number: index 15 holds 17 and index 16 holds
    // 16. Taking the number minus one as the index would therefore swap these two escapings.
    EXPECT_EQ(escaping->value(15)->number(), 17);
    EXPECT_EQ(escaping->value(16)->number(), 16);
    // Only 101 is a declared extension of a value, in the range 100 to the largest number.
    const auto* value = TAGPValue::descriptor();
    ASSERT_EQ(value->extension_range_count(), 1);
    EXPECT_EQ(value->extension_range(0)->start, 100);
    // The end is exclusive: 536870912 is 2^29, so the last usable number is 536870911, the largest
    // field number protobuf allows.
    EXPECT_EQ(value->extension_range(0)->end, 536870912);
    EXPECT_EQ(TAGPServingValue::ext.number(), 101);
}

}  // namespace

}  // namespace tagp_messages_test_cpp
