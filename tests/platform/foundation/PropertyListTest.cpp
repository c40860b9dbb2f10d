/*
 * Checks the reading and writing of property lists by turning values into bytes in the XML and
 * binary forms, reading them back and comparing the result with the original. Input that must fail
 * comes from three places: values that a form cannot hold, good output that is then damaged, and
 * bytes put together by hand. For binary input, arrayObject builds single objects and binaryList
 * joins them into a complete list, so object graphs can be tested that the writer itself would not
 * produce. Most failures are also matched against the log through a LogCapture, which is created
 * before the call it watches.
 */
#include "platform/foundation/PropertyList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "platform/foundation/Log.h"
#include "support/TestSupport.h"

namespace property_list_test_cpp {

using namespace platform;

namespace {

const PropertyListFormat kBothForms[] = {PropertyListFormat::XML, PropertyListFormat::Binary};

// Used in trace messages and also in file names, so the round trip through files gets a separate
// good- file for each form.
const char* nameOf(PropertyListFormat f) { return f == PropertyListFormat::XML ? "XML" : "binary"; }

// Every kind a property list holds, nested, with the awkward cases of each.
Value everyKind() {
    // Each byte value occurs once, and the length of 256 no longer fits a one-byte count.
    Data bytes;
    for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    // The integers sit on either side of storage widths, such as 255 and 256, and include both
    // ends of the 64-bit range. The dates are all whole seconds, because the XML form drops
    // fractions and the value could then not come back equal.
    return Value::Dictionary{
        {"integers", Value::Array{0, 1, -1, 255, 256, 65536, -129, std::numeric_limits<std::int64_t>::max(),
                                  std::numeric_limits<std::int64_t>::min(), std::int64_t(1) << 40}},
        {"reals", Value::Array{0.0, 0.1, -2.5, 1.0 / 3.0, 1e300, -2.5e-300, 3.0}},
        {"booleans", Value::Array{true, false}},
        {"strings", Value::Array{"", "plain", "a<b>&c\"d'e", "caf\xC3\xA9", "\xE6\x97\xA5\xE6\x9C\xAC",
                                 "\xF0\x9F\x8E\x88 balloon", "  spaced  ", "line\nbreak\ttab"}},
        {"dates", Value::Array{Date::fromReferenceDate(0), Date(1700000000), Date(946684800), Date(-86400)}},
        {"data", Value::Array{Data{}, Data{0}, bytes}},
        {"nested", Value::Dictionary{{"empty array", Value::Array{}},
                                     {"empty dict", Value::Dictionary{}},
                                     {"deep", Value::Array{Value::Array{Value::Dictionary{{"k", "v"}}}}}}},
        {"\xC3\xBC"
         "nicode key",
         1},
        {"", "empty key"},
    };
}

TEST(PropertyListTest, BothFormsRoundTripEveryKind) {
    Value original = everyKind();
    for (PropertyListFormat form : kBothForms) {
        SCOPED_TRACE(nameOf(form));
        LogCapture capture;
        auto data = propertyListData(original, form);
        ASSERT_TRUE(data);
        // Starts as the form that is not expected, so a reader that leaves the variable alone
        // fails the check below.
        PropertyListFormat detected =
            form == PropertyListFormat::XML ? PropertyListFormat::Binary : PropertyListFormat::XML;
        auto back = propertyListFromData(*data, &detected);
        ASSERT_TRUE(back);
        EXPECT_EQ(detected, form);
        EXPECT_EQ(*back, original) << back->description();
        // A successful round trip must leave no trace in the log.
        EXPECT_TRUE(capture.lines().empty());
    }
}

// The top of a list need not be an array or a dictionary; each value here stands alone as the
// root.
TEST(PropertyListTest, ScalarRootsRoundTrip) {
    const Value roots[] = {
        Value(42), Value(-7), Value("text"), Value(true), Value(2.5), Value(Data{1, 2, 3}), Value(Date(1000000000))};
    for (PropertyListFormat form : kBothForms) {
        for (const Value& v : roots) {
            SCOPED_TRACE(std::string(nameOf(form)) + " " + v.description());
            auto data = propertyListData(v, form);
            ASSERT_TRUE(data);
            auto back = propertyListFromData(*data);
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, v);
        }
    }
}

TEST(PropertyListTest, DatesKeepFractionsInBinaryAndWholeSecondsInXML) {
    // Fractions on both sides of the 2001 epoch, including ones before 1970.
    const double times[] = {978307200.5, 978307100.25, 1700000000.75,  -1000.5,       978307199.0,
                            -1e10,       2.5e11,       -30610224000.0, 253402300799.0};
    for (double t : times) {
        SCOPED_TRACE(t);
        Value v = Value::Array{Date(t)};
        auto binary = propertyListFromData(*propertyListData(v, PropertyListFormat::Binary));
        ASSERT_TRUE(binary);
        // Exact comparison is fair here: these fractions are sums of powers of two, so moving
        // between the 1970 and 2001 epochs loses nothing.
        EXPECT_EQ((*binary)[0].dateValue().timeIntervalSince1970(), t);
        auto xml = propertyListFromData(*propertyListData(v, PropertyListFormat::XML));
        ASSERT_TRUE(xml);
        // XML rounds down, not toward zero. The two differ before 1970: -1000.5 must come back as
        // -1001, where cutting off the fraction would give -1000.
        EXPECT_EQ((*xml)[0].dateValue().timeIntervalSince1970(), std::floor(t));
    }
}

TEST(PropertyListTest, NonFiniteRealsRoundTrip) {
    Value v = Value::Array{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()};
    for (PropertyListFormat form : kBothForms) {
        SCOPED_TRACE(nameOf(form));
        auto back = propertyListFromData(*propertyListData(v, form));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, v);
        // NaN is unequal to itself, so it cannot share the equality check above and is tested with
        // isnan.
        auto nan = propertyListFromData(*propertyListData(Value::Array{std::nan("")}, form));
        ASSERT_TRUE(nan);
        EXPECT_TRUE(std::isnan((*nan)[0].realValue()));
    }
}

TEST(PropertyListTest, BinaryDatesAreExactAndMustBeFinite) {
    // Far from 2001, just before it, and with fractions finer than a microsecond.
    const double times[] = {-3e9, 3e9, 1e12, -0.25, 978307199.9999999, 1700000000.123456789};
    for (double t : times) {
        SCOPED_TRACE(t);
        Value v = Value::Array{Date(t)};
        auto back = propertyListFromData(*propertyListData(v, PropertyListFormat::Binary));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, v);
    }

    // The reference date is stored as 0 seconds, which makes all eight payload bytes zero and
    // gives the search below a known pattern.
    Data good = *propertyListData(Value::Array{Date::fromReferenceDate(0)}, PropertyListFormat::Binary);
    // The date object: marker 0x33, then a big-endian double of seconds since 2001.
    const std::uint8_t zeroDate[] = {0x33, 0, 0, 0, 0, 0, 0, 0, 0};
    auto at = std::search(good.begin(), good.end(), std::begin(zeroDate), std::end(zeroDate));
    ASSERT_NE(at, good.end());
    for (double seconds : {std::nan(""), std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(seconds);
        // Each bad value goes into a fresh copy. The iterator found above belongs to the good
        // list, so it serves here only as an offset.
        Data bad = good;
        std::uint64_t bits;
        std::memcpy(&bits, &seconds, sizeof bits);
        // Overwrites the payload with the highest byte first: i = 0 shifts by 56 and lands just
        // after the marker, i = 7 shifts by 0 and fills the last byte. The marker stays, so the
        // number is the only thing wrong with the object.
        for (std::size_t i = 0; i < 8; ++i)
            bad[static_cast<std::size_t>(at - good.begin()) + 1 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
        LogCapture capture;
        EXPECT_FALSE(propertyListFromData(bad));
        EXPECT_TRUE(capture.contains("property list: cannot parse data"));
    }
}

TEST(PropertyListTest, ReadsHandWrittenXML) {
    const char* text = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0">
<dict>
	<key>frames</key>
	<dict>
		<key>balloon.png</key>
		<dict>
			<key>frame</key><string>{{2,2},{64,80}}</string>
			<key>rotated</key><false/>
			<key>offset</key><real>-1.5</real>
			<key>count</key><integer>-12</integer>
			<key>when</key><date>2013-05-01T12:30:00Z</date>
			<key>blob</key><data>AAEC/w==</data>
			<key>text</key><string>a &amp; b &lt; c</string>
			<!-- a comment between entries -->
			<key>cdata</key><string><![CDATA[x < y]]></string>
			<key>spaced</key><integer>
				7
			</integer>
		</dict>
	</dict>
</dict>
</plist>
)";
    auto v = propertyListFromData(dataFromString(text));
    ASSERT_TRUE(v);
    // Refers into the parsed value, so v has to stay alive and unchanged while f is used.
    const Value& f = (*v)["frames"]["balloon.png"];
    EXPECT_EQ(f["frame"].string(), "{{2,2},{64,80}}");
    EXPECT_TRUE(f["rotated"].isBoolean());
    // The argument is the opposite of the expected answer, so a call that merely handed it back
    // would fail.
    EXPECT_FALSE(f["rotated"].boolValue(true));
    EXPECT_EQ(f["offset"].realValue(), -1.5);
    EXPECT_EQ(f["count"].integerValue(), -12);
    EXPECT_EQ(f["when"].dateValue().iso8601(), "2013-05-01T12:30:00Z");
    // The base64 text AAEC/w== stands for the four bytes 0, 1, 2 and 255.
    EXPECT_EQ(f["blob"].data(), (Data{0, 1, 2, 255}));
    EXPECT_EQ(f["text"].string(), "a & b < c");
    EXPECT_EQ(f["cdata"].string(), "x < y");
    // White space around the digits is accepted, while an integer with letters after it or with no
    // digits at all is refused in the malformed cases further down.
    EXPECT_EQ(f["spaced"].integerValue(), 7);
}

TEST(PropertyListTest, FilesRoundTripAndMalformedFilesGiveNothingAndALogLine) {
    knot_test::TempDir dir;
    for (PropertyListFormat form : kBothForms) {
        SCOPED_TRACE(nameOf(form));
        std::string path = dir.file(std::string("good-") + nameOf(form) + ".plist");
        ASSERT_TRUE(writePropertyList(everyKind(), path, form));
        PropertyListFormat detected;
        auto back = propertyListFromFile(path, &detected);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, everyKind());
        EXPECT_EQ(detected, form);
    }

    Data binary = *propertyListData(everyKind(), PropertyListFormat::Binary);
    Data xml = *propertyListData(everyKind(), PropertyListFormat::XML);
    // The fixed seed makes the noise the same on each run, so a failure can be repeated.
    std::mt19937 random(7);
    Data noise(512);
    for (auto& b : noise) b = static_cast<std::uint8_t>(random());
    Data badHeader = binary;
    // In the 32-byte trailer, as binaryList lays it out, the tenth byte from the end is the second
    // lowest of the top object's index. Setting it to 0xff makes that index at least 0xff00, far
    // more than the number of objects in this list.
    badHeader[binary.size() - 10] = 0xff;  // offset table beyond the file

    // The case with a NUL character passes its length of 63 explicitly, since a string made from
    // the bare literal would stop at the NUL and test only truncated text.
    const std::pair<const char*, Data> malformed[] = {
        {"empty", Data{}},
        {"truncated binary", Data(binary.begin(), binary.begin() + static_cast<long>(binary.size() / 2))},
        {"binary magic only", dataFromString("bplist00")},
        {"broken binary trailer", badHeader},
        {"truncated XML", Data(xml.begin(), xml.begin() + static_cast<long>(xml.size() / 2))},
        {"unclosed tag", dataFromString("<plist version=\"1.0\"><dict><key>a</key><string>b</dict></plist>")},
        {"key without value", dataFromString("<plist version=\"1.0\"><dict><key>a</key></dict></plist>")},
        {"not XML", dataFromString("hello, world")},
        {"bad integer", dataFromString("<plist version=\"1.0\"><integer>12abc</integer></plist>")},
        {"empty integer", dataFromString("<plist version=\"1.0\"><integer></integer></plist>")},
        {"bad real", dataFromString("<plist version=\"1.0\"><real>1.5x</real></plist>")},
        {"bad date", dataFromString("<plist version=\"1.0\"><date>garbage</date></plist>")},
        {"bad base64", dataFromString("<plist version=\"1.0\"><data>!!!</data></plist>")},
        {"two keys in a row", dataFromString("<plist version=\"1.0\"><dict><key>a</key><key>b</key></dict></plist>")},
        {"NUL character in XML",
         dataFromString(std::string("<plist version=\"1.0\"><dict><key>a\0b</key><true/></dict></plist>", 63))},
        {"value without key", dataFromString("<plist version=\"1.0\"><dict><string>a</string></dict></plist>")},
        {"random bytes", noise},
    };
    for (const auto& [name, bytes] : malformed) {
        SCOPED_TRACE(name);
        std::string path = dir.file("bad.plist");
        // Every case overwrites the same file, so the write has to succeed or the read would see
        // the bytes of the case before.
        ASSERT_TRUE(writeFile(path, bytes));
        LogCapture capture;
        EXPECT_FALSE(propertyListFromFile(path));
        // Comparing the whole list demands exactly one line, with the path in it. Reading the same
        // bytes from memory below has no path to give and says "data" instead.
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"property list: cannot parse " + path});
        // Without this the line from the file read would still be there when the second read is
        // checked.
        capture.clear();
        EXPECT_FALSE(propertyListFromData(bytes));
        EXPECT_EQ(capture.lines(), std::vector<std::string>{"property list: cannot parse data"});
    }

    LogCapture capture;
    EXPECT_FALSE(propertyListFromFile(dir.file("missing.plist")));
    // A file that cannot be opened is reported as "cannot read", distinct from "cannot parse" for
    // one whose contents are bad.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"property list: cannot read " + dir.file("missing.plist")});
}

TEST(PropertyListTest, ValuesWithoutAPropertyListFormAreRefused) {
    // The nulls are placed at the root and at two depths, so the check has to reach nested values.
    // In the bad string, 0xD1 opens a two-byte UTF-8 sequence but 0x0C cannot continue it; 0xFF
    // occurs nowhere in UTF-8.
    const std::pair<const char*, Value> cases[] = {
        {"null root", Value()},
        {"null in an array", Value::Array{1, Value()}},
        {"null in a dictionary", Value::Dictionary{{"a", Value::Dictionary{{"b", Value()}}}}},
        {"date that is not a number", Date(std::nan(""))},
        {"date at infinity", Value::Array{Date(std::numeric_limits<double>::infinity())}},
        {"string not UTF-8", Value::Array{"xQn\xD1\x0CQk"}},
        {"key not UTF-8", Value::Dictionary{{"\xFF", 1}}},
    };
    knot_test::TempDir dir;
    for (PropertyListFormat form : kBothForms) {
        for (const auto& [name, value] : cases) {
            SCOPED_TRACE(std::string(nameOf(form)) + " " + name);
            LogCapture capture;
            EXPECT_FALSE(propertyListData(value, form));
            // Has to stop the test when it fails, because the next check indexes the first line.
            ASSERT_EQ(capture.lines().size(), 1u);
            // rfind with position 0 can match only at the start, so this tests for a prefix and
            // leaves the reason after it open.
            EXPECT_EQ(capture.lines()[0].rfind("property list: cannot write: ", 0), 0u) << capture.lines()[0];
            EXPECT_FALSE(writePropertyList(value, dir.file("out.plist"), form));
            // A refused value must not leave a file behind, not even an empty one. All cases share
            // this path, so a leftover would also fail the cases after it.
            EXPECT_FALSE(readFile(dir.file("out.plist")));
        }
    }
    // The XML form writes four-digit years only.
    for (double t : {1e12, -1e12, -30610224001.0, 253402300800.0}) {
        LogCapture capture;
        // The last two times lie one second outside the accepted range: just before the year 1000
        // and at the start of the year 10000. The seconds just inside, -30610224000 and
        // 253402300799, round-trip in the date test above.
        EXPECT_FALSE(propertyListData(Date(t), PropertyListFormat::XML));
        EXPECT_TRUE(capture.contains("property list: cannot write: a date is out of range"));
    }
    LogCapture capture;
    // The value itself can be written, so the failure comes from the path: the directories do not
    // exist and are not created.
    EXPECT_FALSE(writePropertyList(Value(1), dir.file("no/such/dir/out.plist"), PropertyListFormat::XML));
    EXPECT_TRUE(capture.contains("property list: cannot write " + dir.file("no/such/dir/out.plist")));
}

// A binary property list of 4-byte offsets and references from raw objects;
// object 0 is the top.
Data binaryList(const std::vector<Data>& objects) {
    // Appends v in the given number of bytes, highest first: 0x0102 in four bytes becomes 0, 0, 1,
    // 2.
    auto be = [](Data& out, std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    Data out = dataFromString("bplist00");
    std::vector<std::uint64_t> offsets;
    for (const Data& o : objects) {
        // Taken before the object is appended, so it points at the object's marker byte. The first
        // offset is 8, the length of the magic.
        offsets.push_back(out.size());
        out.insert(out.end(), o.begin(), o.end());
    }
    // The offset table starts right after the last object; its position is needed again at the end
    // of the trailer.
    std::uint64_t table = out.size();
    for (std::uint64_t off : offsets) be(out, off, 4);
    // The trailer is 32 bytes: six unused, two sizes, then three 8-byte numbers for the object
    // count, the top object's index and the table's position. The sizes of 4 must match the widths
    // written for the table above and in arrayObject.
    for (int i = 0; i < 6; ++i) out.push_back(0);
    out.push_back(4);  // offset size
    out.push_back(4);  // reference size
    be(out, objects.size(), 8);
    be(out, 0, 8);
    be(out, table, 8);
    return out;
}

// An array object of `refs.size()` (< 15) references.
Data arrayObject(const std::vector<std::uint32_t>& refs) {
    // The high half of the marker says array and the low half holds the count, so two references
    // give 0xA2. A low half of 15 would mean that the count follows as an object of its own, which
    // is why fewer than 15 are allowed.
    Data o{static_cast<std::uint8_t>(0xA0 | refs.size())};
    for (std::uint32_t r : refs)
        for (int i = 3; i >= 0; --i) o.push_back(static_cast<std::uint8_t>(r >> (8 * i)));
    return o;
}

TEST(PropertyListTest, HostileBinaryObjectGraphsAreRefusedQuickly) {
    const Data trueObject{0x09};
    // A chain of arrays: fine when shallow, refused when deep.
    auto chain = [&](std::uint32_t n) {
        // Object i is an array that refers only to object i + 1, and object n is the value true
        // that ends the chain. chain(2) therefore reads as an array in an array around true.
        std::vector<Data> objects;
        for (std::uint32_t i = 0; i < n; ++i) objects.push_back(arrayObject({i + 1}));
        objects.push_back(trueObject);
        return binaryList(objects);
    };
    auto shallow = propertyListFromData(chain(50));
    ASSERT_TRUE(shallow);
    // Each array in the chain holds a single element, whatever the depth.
    EXPECT_EQ(shallow->count(), 1u);

    // Shared objects: 60 levels of arrays that each hold the next level twice
    // would expand to 2^60 nodes.
    std::vector<Data> shared;
    // Only 61 small objects are stored, so neither the file size nor the depth reveals the
    // expansion; a reader has to count the nodes it produces.
    for (std::uint32_t i = 0; i < 60; ++i) shared.push_back(arrayObject({i + 1, i + 1}));
    shared.push_back(trueObject);
    // A dictionary of one key and one value.
    auto dictionary = [&](const Data& key) {
        // 0xD1 is a dictionary with one pair, followed by the key's reference, 1, and the value's
        // reference, 2.
        return binaryList({Data{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}, key, trueObject});
    };
    // 0x51 is an ASCII string of one character. That this list is read shows that the same list
    // with a number as its key is refused because of the key.
    auto fine = propertyListFromData(dictionary(Data{0x51, 'k'}));
    ASSERT_TRUE(fine);
    EXPECT_EQ(*fine, Value(Value::Dictionary{{"k", true}}));
    const std::pair<const char*, Data> cases[] = {
        {"key that is a number", dictionary(Data{0x10, 7})},
        {"deep chain", chain(100000)},
        {"shared expansion", binaryList(shared)},
        // A reference to itself, and one beyond the object table.
        {"cycle", binaryList({arrayObject({1}), arrayObject({0})})},
        {"dangling reference", binaryList({arrayObject({7})})},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        LogCapture capture;
        EXPECT_FALSE(propertyListFromData(bytes));
        EXPECT_TRUE(capture.contains("property list: cannot parse data"));
    }
}

TEST(PropertyListTest, HostileNestingIsRefusedWithoutCrashing) {
    // The tags are balanced, so the depth of 2000 is the only reason to refuse this text.
    std::string text = "<plist version=\"1.0\">";
    for (int i = 0; i < 2000; ++i) text += "<array>";
    for (int i = 0; i < 2000; ++i) text += "</array>";
    text += "</plist>";
    LogCapture capture;
    EXPECT_FALSE(propertyListFromData(dataFromString(text)));
    EXPECT_TRUE(capture.contains("property list: cannot parse data"));

    // Moderate nesting is fine.
    Value v = 1;
    // Each pass wraps the value so far in another array, ending with 100 arrays around one
    // integer. Any depth limit in the readers or writers has to leave room for this.
    for (int i = 0; i < 100; ++i) v = Value::Array{v};
    for (PropertyListFormat form : kBothForms) {
        auto back = propertyListFromData(*propertyListData(v, form));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, v);
    }
}

// --- Strings that hold NUL characters, marks and characters XML cannot carry ---

std::string withNul(const char* text, std::size_t length) { return std::string(text, length); }

TEST(PropertyListTest, BinaryStringsAndKeysKeepTheirNulCharacters) {
    const Value strings = Value::Array{
        withNul("nul\0inside", 10),
        withNul("\0", 1),
        withNul("trailing\0", 9),
        withNul("caf\xC3\xA9\0au lait", 13),  // not ASCII: written as UTF-16
        withNul("\xE6\x97\xA5\0\xE6\x9C\xAC", 7),
    };
    // If keys were cut at the NUL, "k\0" would collide with "k" and "\0k" would become the empty
    // key, so the dictionary would lose entries or change them.
    const Value keys =
        Value::Dictionary{{withNul("k\0", 2), 1}, {withNul("\0k", 2), 2}, {withNul("\xC3\xBC\0", 3), 3}, {"k", 4}};
    for (const Value& v : {strings, keys, Value(Value::Array{strings, keys})}) {
        SCOPED_TRACE(v.description());
        LogCapture capture;
        auto data = propertyListData(v, PropertyListFormat::Binary);
        ASSERT_TRUE(data);
        auto back = propertyListFromData(*data);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, v);
        EXPECT_TRUE(capture.lines().empty());
    }
    // Written as counted ASCII: the marker of ten characters, then all ten.
    const Data written = *propertyListData(withNul("nul\0inside", 10), PropertyListFormat::Binary);
    const std::string ascii(
        "\x5A"
        "nul\0inside",
        11);
    EXPECT_NE(std::search(written.begin(), written.end(), ascii.begin(), ascii.end()), written.end());

    // Lists written elsewhere: ASCII and UTF-16 strings, as values and keys.
    const Data trueObject{0x09};
    // 0x53 marks three ASCII characters, and 0x63 marks three UTF-16 units of two bytes each, so
    // its count is not in bytes. The units 0x0061, 0x0000 and 0x00E9 become four bytes of UTF-8,
    // since the last one takes two.
    const std::pair<Data, Value> lists[] = {
        {binaryList({Data{0x53, 'a', 0, 'b'}}), withNul("a\0b", 3)},
        {binaryList({Data{0x51, 0}}), withNul("\0", 1)},
        {binaryList({Data{0x63, 0, 'a', 0, 0, 0x00, 0xE9}}), withNul("a\0\xC3\xA9", 4)},
        {binaryList({Data{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}, Data{0x53, 'a', 0, 'b'}, trueObject}),
         Value::Dictionary{{withNul("a\0b", 3), true}}},
        {binaryList({Data{0xD1, 0, 0, 0, 1, 0, 0, 0, 2}, Data{0x62, 0, 'a', 0, 0}, trueObject}),
         Value::Dictionary{{withNul("a\0", 2), true}}},
    };
    for (const auto& [bytes, expected] : lists) {
        SCOPED_TRACE(expected.description());
        auto back = propertyListFromData(bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, expected);
    }
}

TEST(PropertyListTest, XMLMayStartWithAByteOrderMark) {
    const std::string bom = "\xEF\xBB\xBF";
    auto v = propertyListFromData(dataFromString(
        bom + "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><string>bom</string></plist>"));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Value("bom"));

    // A whole written document behind the mark reads as it would without it.
    Data written = *propertyListData(everyKind(), PropertyListFormat::XML);
    written.insert(written.begin(), bom.begin(), bom.end());
    // Begins as the wrong form, so the final check proves that the reader recognised XML behind
    // the mark.
    PropertyListFormat detected = PropertyListFormat::Binary;
    auto back = propertyListFromData(written, &detected);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, everyKind());
    EXPECT_EQ(detected, PropertyListFormat::XML);

    // Only one mark, and only at the start.
    LogCapture capture;
    // The reader may skip one mark; the second is then stray text ahead of the root element, as is
    // the one placed inside plist in the next check.
    EXPECT_FALSE(propertyListFromData(dataFromString(bom + bom + "<plist version=\"1.0\"><true/></plist>")));
    EXPECT_FALSE(propertyListFromData(dataFromString("<plist version=\"1.0\">" + bom + "<true/></plist>")));
}

TEST(PropertyListTest, XMLRefusesCharactersThatXMLCannotCarry) {
    // XML 1.0 has no form for these, not even a character reference.
    const std::string forbidden[] = {"\x01", "\x08",           "\x0B",         "\x0C",
                                     "\x1F", withNul("\0", 1), "\xEF\xBF\xBE", "\xEF\xBF\xBF"};
    knot_test::TempDir dir;
    for (const std::string& ch : forbidden) {
        // The character is tried inside a string, at the end of a key, and as a whole string below
        // an array and a dictionary, so both keys and nested values have to be checked.
        for (const Value& v : {Value("a" + ch + "b"), Value(Value::Dictionary{{"a" + ch, 1}}),
                               Value(Value::Array{1, Value::Dictionary{{"k", Value::Array{ch}}}})}) {
            SCOPED_TRACE(v.description());
            LogCapture capture;
            EXPECT_FALSE(propertyListData(v, PropertyListFormat::XML));
            EXPECT_EQ(capture.lines(),
                      std::vector<std::string>{"property list: cannot write: a string or key holds a character "
                                               "that XML cannot carry"});
            EXPECT_FALSE(writePropertyList(v, dir.file("out.plist"), PropertyListFormat::XML));
            EXPECT_FALSE(readFile(dir.file("out.plist")));
            // The binary form carries them.
            auto back = propertyListFromData(*propertyListData(v, PropertyListFormat::Binary));
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, v);
        }
    }

    // Tab, line feed and carriage return are fine; the carriage return goes
    // out as a reference, since XML readers turn a raw one into a line feed.
    const Value controls = Value::Dictionary{{"k\r\n\t", "a\tb\nc\rd\r\ne\x7F"}};
    auto xml = propertyListData(controls, PropertyListFormat::XML);
    ASSERT_TRUE(xml);
    // Looks for the raw byte in the entire output, so the writer's own line ends may not contain
    // one either.
    EXPECT_EQ(std::find(xml->begin(), xml->end(), '\r'), xml->end());
    auto back = propertyListFromData(*xml);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, controls);
}

TEST(PropertyListTest, XMLKeepsTheSignOfNegativeZero) {
    // Every real here is a negative zero. The second value mixes in positive zeros and a string
    // that looks like a real element, which must come back as the same text.
    const Value v = Value::Array{-0.0, Value::Dictionary{{"k", -0.0}}};
    // Mixed with other reals, so that each zero keeps its own sign.
    const Value mixed = Value::Array{0.0,
                                     -0.0,
                                     1.5,
                                     Value::Dictionary{{"a", -0.0}, {"b", 0.0}, {"c", -2.0}},
                                     Value::Array{-0.0},
                                     0.0,
                                     "<real>0.0</real>"};
    for (const Value& value : {v, mixed}) {
        SCOPED_TRACE(value.description());
        auto data = propertyListData(value, PropertyListFormat::XML);
        ASSERT_TRUE(data);
        // Checks the written text itself, so that a sign lost in writing is told apart from one
        // lost in reading.
        EXPECT_NE(stringFromData(*data).find("<real>-0.0</real>"), std::string::npos) << stringFromData(*data);
        auto back = propertyListFromData(*data);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, value);
        EXPECT_TRUE(std::signbit((*back)[0].realValue()) == std::signbit(value[0].realValue()));
        // Value equality does not see the sign of zero: compare the bits.
        std::vector<bool> expectedSigns, signs;
        // A lambda cannot call itself by name, so it receives itself as its first argument and
        // passes that on. It appends one sign for each real, depth first, and skips other kinds;
        // the value v above gives true, true.
        auto collect = [](auto& self, const Value& x, std::vector<bool>& out) -> void {
            if (x.isArray()) {
                for (const Value& item : x.arrayValue()) self(self, item, out);
            } else if (x.isDictionary()) {
                for (const auto& [key, item] : x.dictionaryValue()) self(self, item, out);
            } else if (x.type() == Value::Type::Real) {
                out.push_back(std::signbit(x.realValue()));
            }
        };
        collect(collect, value, expectedSigns);
        collect(collect, *back, signs);
        // Comparing the lists also compares their lengths, so a real that came back as another
        // kind would show up as a missing sign.
        EXPECT_EQ(signs, expectedSigns);
    }
}

}  // namespace

}  // namespace property_list_test_cpp
