// Keyed archives: what is written where, references written as real UIDs,
// and archives that do not hold together refused with a log line.
#include "platform/foundation/KeyedArchive.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "platform/foundation/Log.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "support/platform/Autoreleased.h"

namespace keyed_archive_test_cpp {

using platform::KeyedArchiver;
using platform::KeyedUnarchiver;
using platform::Object;
using platform::Ref;
using platform::Value;

namespace {

// A chain of links, each with a few plain fields.
class Link : public Object, public platform::Coding {
public:
    std::string classNameForCoder() const override { return "KeyedArchiveTest.Link"; }
    void encodeWithCoder(KeyedArchiver& coder) const override {
        coder.encodeValue(Value(label), "label");
        coder.encodeValue(Value(weight), "weight");
        coder.encodeValue(Value(heavy), "heavy");
        coder.encodeObject(next.get(), "next");
    }
    std::string label;
    double weight = 0;
    bool heavy = false;
    Ref<Link> next;
};

class KeyedArchiveTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        platform::registerCodingClass("KeyedArchiveTest.Link", [](KeyedUnarchiver& coder) -> Ref<Object> {
            Ref<Link> link = platform::make<Link>();
            link->label = coder.decodeValue("label").string();
            link->weight = coder.decodeValue("weight").realValue();
            link->heavy = coder.decodeValue("heavy").boolValue();
            Ref<Object> next = coder.decodeObject("next");
            link->next = dynamic_cast<Link*>(next.get());
            if (next && !link->next) coder.fail("the next link is no link");
            return link;
        });
    }

    static Ref<Link> chain(int length) {
        Ref<Link> head;
        for (int i = length; i > 0; --i) {
            Ref<Link> link = platform::make<Link>();
            link->label = "link " + std::to_string(i);
            link->weight = i * 1.5;
            link->heavy = i % 2 == 0;
            link->next = head;
            head = link;
        }
        return head;
    }

    platform::AutoreleasePool pool;
};

TEST_F(KeyedArchiveTest, ValuesInPlaceStringsAndObjectsByReference) {
    Ref<Link> head = chain(2);
    std::optional<platform::Data> data =
        KeyedArchiver::archivedDataWithRootObject(head, platform::PropertyListFormat::XML);
    ASSERT_TRUE(data);
    std::optional<Value> plist = platform::propertyListFromData(*data);
    ASSERT_TRUE(plist);
    const Value& objects = (*plist)["$objects"];
    const Value& first = objects[static_cast<std::size_t>((*plist)["$top"]["root"]["CF$UID"].integerValue())];
    EXPECT_EQ(first["weight"].realValue(), 1.5);
    EXPECT_EQ(first["heavy"].boolValue(), false);
    EXPECT_EQ(objects[static_cast<std::size_t>(first["label"]["CF$UID"].integerValue())].string(), "link 1");
    const Value& klass = objects[static_cast<std::size_t>(first["$class"]["CF$UID"].integerValue())];
    EXPECT_EQ(klass["$classname"].string(), "KeyedArchiveTest.Link");
    EXPECT_EQ(klass["$classes"], (Value(Value::Array{"KeyedArchiveTest.Link", "NSObject"})));
    const Value& second = objects[static_cast<std::size_t>(first["next"]["CF$UID"].integerValue())];
    EXPECT_EQ(second["next"]["CF$UID"].integerValue(), 0) << "no next link: $null";
    EXPECT_EQ(second["$class"], first["$class"]) << "one class entry";

    Ref<Object> back = KeyedUnarchiver::unarchiveObjectWithData(*data);
    auto* link = dynamic_cast<Link*>(back.get());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->label, "link 1");
    ASSERT_TRUE(link->next);
    EXPECT_EQ(link->next->label, "link 2");
    EXPECT_TRUE(link->next->heavy);
    EXPECT_EQ(link->next->weight, 3.0);
    EXPECT_FALSE(link->next->next);
}

// In the binary form a reference is a UID of its own kind, not a dictionary
// with a "CF$UID" key; both read back as that dictionary.
TEST_F(KeyedArchiveTest, TheRootComesBackAutoreleased) {
    std::optional<platform::Data> data = KeyedArchiver::archivedDataWithRootObject(chain(1));
    ASSERT_TRUE(data);
    knot_test::expectAutoreleased([&] { return KeyedUnarchiver::unarchiveObjectWithData(*data); });
}

TEST_F(KeyedArchiveTest, BinaryArchivesHoldRealReferences) {
    std::optional<platform::Data> data = KeyedArchiver::archivedDataWithRootObject(chain(3));
    ASSERT_TRUE(data);
    const std::string bytes(data->begin(), data->end());
    EXPECT_EQ(bytes.rfind("bplist00", 0), 0u);
    EXPECT_EQ(bytes.find("CF$UID"), std::string::npos);
    Ref<Object> back = KeyedUnarchiver::unarchiveObjectWithData(*data);
    auto* link = dynamic_cast<Link*>(back.get());
    ASSERT_NE(link, nullptr);
    EXPECT_EQ(link->next->next->label, "link 3");

    const Value reference = Value::Dictionary{{"CF$UID", Value(7)}};
    std::optional<platform::Data> single =
        platform::propertyListData(Value(Value::Array{reference}), platform::PropertyListFormat::Binary);
    ASSERT_TRUE(single);
    EXPECT_EQ(platform::propertyListFromData(*single), Value(Value::Array{reference}));
}

TEST_F(KeyedArchiveTest, ArchivesThatDoNotHoldTogetherAreRefused) {
    // Deeper than any real archive: refused before the stack runs out.
    std::optional<platform::Data> deep = KeyedArchiver::archivedDataWithRootObject(chain(400));
    ASSERT_TRUE(deep);
    {
        platform::LogCapture log;
        EXPECT_EQ(KeyedUnarchiver::unarchiveObjectWithData(*deep), nullptr);
        EXPECT_TRUE(log.contains("objects nest too deeply"));
    }
    EXPECT_NE(KeyedUnarchiver::unarchiveObjectWithData(*KeyedArchiver::archivedDataWithRootObject(chain(200))),
              nullptr);

    // A field that is not what the decoder asks for.
    std::optional<platform::Data> data =
        KeyedArchiver::archivedDataWithRootObject(chain(1), platform::PropertyListFormat::XML);
    std::optional<Value> plist = platform::propertyListFromData(*data);
    Value broken = *plist;
    Value::Array objects = broken["$objects"].arrayValue();
    for (Value& object : objects)
        if (object.isDictionary() && object.contains("next"))
            object.set("next", Value::Dictionary{{"CF$UID", Value(0)}, {"x", Value(1)}});
    broken.set("$objects", Value(objects));
    platform::LogCapture log;
    EXPECT_EQ(KeyedUnarchiver::unarchiveObjectWithData(
                  *platform::propertyListData(broken, platform::PropertyListFormat::XML)),
              nullptr);
    EXPECT_TRUE(log.contains("a field is no reference"));

    // Archiving a value that is no plain value fails too.
    class Odd : public Object, public platform::Coding {
    public:
        std::string classNameForCoder() const override { return "Odd"; }
        void encodeWithCoder(KeyedArchiver& coder) const override { coder.encodeValue(Value(Value::Array{}), "list"); }
    };
    EXPECT_FALSE(KeyedArchiver::archivedDataWithRootObject(platform::make<Odd>()));
}

// Run only by the case below, in a process of its own: threads read archives
// without end, looking up the registered class of every link, and main
// returns while they do. An archive that does not come back ends the program
// with a failure.
TEST_F(KeyedArchiveTest, DISABLED_ReturnsFromMainWhileThreadsUnarchive) {
    static std::atomic<long> reads{0};
    static const platform::Data& archive = *new platform::Data(*KeyedArchiver::archivedDataWithRootObject(chain(3)));
    for (int i = 0; i < 4; ++i) {
        std::thread([] {
            for (;;) {
                platform::AutoreleasePool pool;
                Ref<Object> back = KeyedUnarchiver::unarchiveObjectWithData(archive);
                auto* link = dynamic_cast<Link*>(back.get());
                if (!link || link->label != "link 1") std::abort();
                ++reads;
            }
        }).detach();
    }
    ASSERT_TRUE(knot_test::waitUntil([] { return reads.load() > 100; }));
}

// The class registry lives for the whole process, as the threads that read
// archives may.
TEST(KeyedArchiveAtExit, AProgramThatReturnsFromMainWhileThreadsUnarchiveEndsCleanly) {
    for (int run = 0; run < 8; ++run) {
        auto child =
            knot_test::ChildProcess::start("KeyedArchiveTest.DISABLED_ReturnsFromMainWhileThreadsUnarchive", {});
        ASSERT_TRUE(child.started());
        EXPECT_EQ(child.wait(), std::optional<int>(0)) << "run " << run;
    }
}

}  // namespace

}  // namespace keyed_archive_test_cpp
