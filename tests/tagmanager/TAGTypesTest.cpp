/*
 * Checks the conversions between runtime objects (strings, numbers, booleans, lists, maps) and
 * TAGPValue messages, and then the escaping of string values. Many tests run a table of cases:
 * messages are written in text format and built by parsed(), and results are compared as printed
 * text. A failed conversion answers a shared default object, so tests compare pointers to tell a
 * failure from a real zero, false or empty string. Where the error text matters, a LogCollector
 * living for the rest of the test captures it.
 */
#include "tagmanager/TAGTypes.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "TAGPTestText.h"
#include "TAGTestLog.h"
#include "support/TestSupport.h"
#include "support/platform/Autoreleased.h"
#include "tagmanager/TAGDataLayer.h"
#include "tagmanager/TAGExpandedResourceBuilder.h"
#include "tagmanager/TAGValueEscapeUtil.h"
#include "tagmanager/util/TAGPTMStringEncoding.h"

namespace tag_types_test_cpp {

using platform::Object;
using platform::Ref;
using tagmanager::TAGPValue;

namespace {

Ref<TAGString> str(const std::string& s) { return TAGString::stringWithString(s); }

// Each call builds a new message, so two values parsed from the same text are never the same
// pointer. Tests therefore compare them through ShortDebugString and keep pointer comparison for
// shared or passed-through values.
TAGPValuePtr parsed(const std::string& text) {
    return std::make_shared<const TAGPValue>(tag_test::fromText<TAGPValue>(text));
}

// An object with no value form (as a date is).
class Opaque : public Object {};

TEST(TAGTypes, ClassOperationsHandOutAutoreleasedObjects) {
    // The entries are callables, not objects, so that nothing has been created yet when the helper
    // receives them.
    const std::function<Object*()> constructors[] = {
        [] { return TAGString::stringWithString("s"); },
        [] { return TAGNumber::numberWithInt(1); },
        [] { return TAGArray::array(); },
        [] { return TAGDictionary::dictionary(); },
        [] { return TAGBoolean::booleanWithString("TRUE"); },
        [] { return TAGDistinctZero::distinctZero(); },
        [] { return TAGTypes::valueToObject(parsed("type: STRING string: \"x\"")); },
        [] { return TAGTypes::objectToString(TAGNumber::numberWithInt(3)); },
        [] { return TAGPValueAndStatic::valueWithValue(parsed("type: STRING string: \"x\""), true); },
        [] { return TAGKeyValue::keyValue("k", nullptr); },
        [] { return TAGPTMStringEncoding::hexStringEncoding(); },
        [] { return TAGExpandedResourceBuilder::builder(); },
    };
    for (std::size_t i = 0; i < std::size(constructors); ++i) {
        // The lambdas have no names, so the index is what identifies the failing entry.
        SCOPED_TRACE(i);
        knot_test::expectAutoreleased(constructors[i]);
    }
}

TEST(TAGDistinctZero, EachIsItsOwnObjectYetReadsAsZero) {
    auto* a = TAGDistinctZero::distinctZero();
    auto* b = TAGDistinctZero::distinctZero();
    // This compares addresses, while the isEqual checks below compare numeric value. Both objects
    // are held at once, so differing addresses prove that they are separate.
    EXPECT_NE(a, b);
    EXPECT_TRUE(a->isEqual(b));
    EXPECT_TRUE(a->isEqual(TAGNumber::numberWithInt(0)));
    // Equality has to hold from the other side too, and against a floating zero as well as an
    // integer one.
    EXPECT_TRUE(TAGNumber::numberWithDouble(0.0)->isEqual(a));
    EXPECT_EQ(a->type(), TAGNumber::kSInt32Type);
    EXPECT_EQ(a->stringValue(), "0");
    EXPECT_FALSE(a->boolValue());
    EXPECT_EQ(a->doubleValue(), 0.0);
    EXPECT_EQ(a->int64Value(), 0);
}

TEST(TAGTypes, DefaultsAreSharedAndDistinct) {
    EXPECT_EQ(TAGTypes::defaultObject(), nullptr);
    EXPECT_EQ(TAGTypes::defaultString(), TAGTypes::defaultString());
    EXPECT_EQ(TAGTypes::defaultString()->string(), "");
    // The three numeric defaults are equal in value but separate objects, so a caller can tell by
    // pointer which kind of conversion failed.
    EXPECT_NE(TAGTypes::defaultNumber(), TAGTypes::defaultInt64());
    EXPECT_NE(TAGTypes::defaultNumber(), TAGTypes::defaultDouble());
    EXPECT_NE(TAGTypes::defaultInt64(), TAGTypes::defaultDouble());
    EXPECT_TRUE(TAGTypes::defaultNumber()->isEqual(TAGTypes::defaultInt64()));
    EXPECT_FALSE(TAGTypes::defaultBoolean()->boolValue());
    // If the default were the ordinary false object, a successfully read false could not be told
    // from a failure.
    EXPECT_NE(TAGTypes::defaultBoolean(), TAGBoolean::no());
    EXPECT_EQ(TAGTypes::defaultList()->count(), 0u);
    EXPECT_EQ(TAGTypes::defaultMap()->count(), 0u);
    const TAGPValuePtr& value = TAGTypes::defaultValue();
    EXPECT_EQ(value.get(), TAGTypes::defaultValue().get());
    EXPECT_EQ(value->type(), TAGPValue::STRING);
    // The default has its string field set, though empty. A STRING message without that field is a
    // different case, which isValidStringType rejects.
    EXPECT_TRUE(value->has_string());
    EXPECT_EQ(value->string(), "");
}

TEST(TAGTypes, ObjectToStringForms) {
    auto nested = TAGArray::arrayWithObjects({str("b"), TAGNumber::numberWithInt(2)});
    auto map = TAGDictionary::dictionary();
    map->setObject(TAGBoolean::booleanWithBool(true), "k");
    auto outer = TAGArray::arrayWithObjects({str("a"), nested, map});
    auto twoEntries = TAGDictionary::dictionary();
    twoEntries->setObject(str("x"), "b");
    twoEntries->setObject(TAGNumber::numberWithInt(1), "a");
    struct Case {
        Ref<Object> object;
        std::string text;
    };
    // Strings print without quotes or escapes, even inside containers, and map entries keep
    // insertion order: "b" was added before "a" and prints first. The integer -9007199254740993 is
    // one past 2^53 in magnitude, which a double cannot hold, so its digits would change if it
    // were printed by way of a double.
    const std::vector<Case> cases = {
        {outer, "[a, [b, 2], {k=true}]"},
        {TAGArray::array(), "[]"},
        {TAGDictionary::dictionary(), "{}"},
        {twoEntries, "{b=x, a=1}"},
        {TAGNumber::numberWithDouble(3.0), "3"},
        {TAGNumber::numberWithDouble(0.5), "0.5"},
        {TAGNumber::numberWithDouble(0.1), "0.1"},
        {TAGNumber::numberWithDouble(1.0 / 3), "0.3333333333333333"},
        {TAGNumber::numberWithDouble(1e21), "1e+21"},
        {TAGNumber::numberWithLongLong(-9007199254740993), "-9007199254740993"},
        {TAGNumber::numberWithType(TAGNumber::kSInt16Type, std::int64_t{7}), "7"},
        {TAGDistinctZero::distinctZero(), "0"},
        {TAGBoolean::booleanWithBool(false), "false"},
        {str("a \"quoted\", text"), "a \"quoted\", text"},
        {TAGNull::null(), "<null>"},
    };
    for (const Case& c : cases) EXPECT_EQ(TAGTypes::objectToString(c.object.get())->string(), c.text);
    // Null answers the shared default string, whereas an empty string comes back as the very
    // object passed in, so the two stay distinguishable by pointer.
    EXPECT_EQ(TAGTypes::objectToString(nullptr), TAGTypes::defaultString());
    auto empty = str("");
    EXPECT_EQ(TAGTypes::objectToString(empty.get()), empty.get());
}

// The shortest digits that read back, written out in full for ordinary
// magnitudes: 10.0 is "10", never "1e+01", so that it compares equal to '10'.
TEST(TAGTypes, DoublesPrintInPlainDecimalForm) {
    // The rows pin where the exponent form begins: 1e16 is still written out with all its digits
    // and 1e17 is not, while 0.0001 stays plain and 1e-7 becomes "1e-07". The sum 0.1 + 0.2 needs
    // 17 significant digits, because the shorter "0.3" reads back as another double.
    const std::vector<std::pair<double, std::string>> cases = {
        {10, "10"},
        {20, "20"},
        {100, "100"},
        {1500, "1500"},
        {123000, "123000"},
        {1e16, "10000000000000000"},
        {1e17, "1e+17"},
        {1e21, "1e+21"},
        {0.1, "0.1"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.0 / 3, "0.3333333333333333"},
        {123456789.125, "123456789.125"},
        {-10, "-10"},
        {-1500.25, "-1500.25"},
        {0.0001, "0.0001"},
        {0.00012, "0.00012"},
        {1e-7, "1e-07"},
        {-2.5e-10, "-2.5e-10"},
        {5e-324, "5e-324"},
    };
    for (const auto& [number, text] : cases) {
        EXPECT_EQ(TAGTypes::objectToString(TAGNumber::numberWithDouble(number))->string(), text) << text;
        // Reading the text back must give exactly the same double, so no tolerance is allowed.
        // This also guards the expected strings in the table against typing errors.
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), number) << text;
    }
}

TEST(TAGTypes, NumberWithStringReadsWholeIntegersThenWholeDoubles) {
    struct Case {
        std::string text;
        bool parses;
        bool floating;
        double value;
    };
    // Leading whitespace is accepted but trailing whitespace is not. Hexadecimal, "inf" and "nan"
    // are refused even though strtod would read them. A text with a point or an exponent is
    // floating even when its value is whole, as "1e3" is.
    const std::vector<Case> cases = {
        {" 12", true, false, 12},
        {"\n\t-7", true, false, -7},
        {"+5", true, false, 5},
        {"1e3", true, true, 1000},
        {"2.5", true, true, 2.5},
        {".5", true, true, 0.5},
        {"-0.25e-2", true, true, -0.0025},
        // An integer too large for 64 bits reads as a double, not as the
        // largest integer.
        {"92233720368547758070", true, true, 92233720368547758070.0},
        {"12 ", false, false, 0},
        {"1 2", false, false, 0},
        {"0x10", false, false, 0},
        {"", false, false, 0},
        {" ", false, false, 0},
        {"abc", false, false, 0},
        {"inf", false, false, 0},
        {"nan", false, false, 0},
        {"1e", false, false, 0},
        {"-", false, false, 0},
        {"1.2.3", false, false, 0},
    };
    for (const Case& c : cases) {
        Ref<TAGNumber> n = TAGTypes::numberWithString(c.text);
        // Stops the test on a mismatch and names the text in quotes, which makes blanks in it
        // visible.
        ASSERT_EQ(n != nullptr, c.parses) << "'" << c.text << "'";
        // A text that was meant to fail has no number to inspect.
        if (!n) continue;
        EXPECT_EQ(n->isFloatingType(), c.floating) << c.text;
        EXPECT_EQ(n->doubleValue(), c.value) << c.text;
    }
}

TEST(TAGTypes, ParseFailuresAnswerTheirOwnDefaultsAndLog) {
    tag_test::LogCollector log;
    EXPECT_EQ(TAGTypes::parseNumber("abc"), TAGTypes::defaultNumber());
    EXPECT_TRUE(log->has("error Failed to convert abc to a number."));
    // Each parse function answers the default of its own kind, so the int64 failure is checked to
    // be the int64 default and not the general number default, although both equal zero.
    EXPECT_EQ(TAGTypes::parseInt64("abc"), TAGTypes::defaultInt64());
    EXPECT_NE(TAGTypes::parseInt64("abc"), TAGTypes::defaultNumber());
    EXPECT_EQ(TAGTypes::parseDouble("abc"), TAGTypes::defaultDouble());
    // Fractions are cut toward zero, not rounded down: 3.7 gives 3 and -3.7 gives -3, not -4. The
    // result is an int64 number even though the text was read as a double.
    EXPECT_EQ(TAGTypes::parseInt64("3.7")->int64Value(), 3);
    EXPECT_EQ(TAGTypes::parseInt64("-3.7")->int64Value(), -3);
    EXPECT_EQ(TAGTypes::parseInt64("3.7")->type(), TAGNumber::kSInt64Type);
    // The reverse case: a text that reads as an integer is still turned into a floating number.
    EXPECT_EQ(TAGTypes::parseDouble("5")->doubleValue(), 5.0);
    EXPECT_TRUE(TAGTypes::parseDouble("5")->isFloatingType());
    // A real zero is not the failure default.
    Ref<TAGNumber> zero = TAGTypes::parseNumber("0");
    EXPECT_NE(zero.get(), TAGTypes::defaultNumber());
    EXPECT_TRUE(zero->isEqual(TAGTypes::defaultNumber()));
}

TEST(TAGTypes, BooleansAreTheWordsTrueAndFalseOnly) {
    tag_test::LogCollector log;
    // Letter case does not matter.
    for (const char* yes : {"true", "TRUE", "True"}) EXPECT_TRUE(TAGTypes::parseBoolean(yes)->boolValue()) << yes;
    for (const char* no : {"false", "False"}) {
        Ref<TAGBoolean> b = TAGTypes::parseBoolean(no);
        EXPECT_FALSE(b->boolValue());
        // A parsed false must not be the default object, or it would look like a failure.
        EXPECT_NE(b.get(), TAGTypes::defaultBoolean()) << no;
    }
    // Only the whole word counts: "true " fails because of its trailing space, which is not
    // trimmed.
    for (const char* bad : {"1", "yes", "", "true "}) {
        // Emptied for each word, so that the line found below comes from this word and not from an
        // earlier one.
        log->clear();
        EXPECT_EQ(TAGTypes::parseBoolean(bad), TAGTypes::defaultBoolean()) << bad;
        EXPECT_TRUE(log->has(std::string("error Failed to parse an invalid boolean: ") + bad));
    }
    // The number 1 is no boolean.
    EXPECT_EQ(TAGTypes::objectToBoolean(TAGNumber::numberWithInt(1)), TAGTypes::defaultBoolean());
    // An object that is already a boolean is handed back itself, not copied.
    auto* held = TAGBoolean::booleanWithBool(true);
    EXPECT_EQ(TAGTypes::objectToBoolean(held), held);
}

TEST(TAGTypes, ObjectToNumbersByKind) {
    tag_test::LogCollector log;
    auto* zero = TAGDistinctZero::distinctZero();
    // A number passes through as the same object, so a distinct zero keeps its identity.
    EXPECT_EQ(TAGTypes::objectToNumber(zero), zero);
    EXPECT_EQ(TAGTypes::objectToNumber(str("4").get())->int64Value(), 4);
    // Truncates as parsing does, so 3.7 becomes 3.
    EXPECT_EQ(TAGTypes::objectToInt64(TAGNumber::numberWithDouble(3.7))->int64Value(), 3);
    EXPECT_EQ(TAGTypes::objectToInt64(str("abc").get()), TAGTypes::defaultInt64());
    // A kind that is neither integral nor floating still converts through
    // its string form.
    auto* shortNumber = TAGNumber::numberWithType(TAGNumber::kSInt16Type, std::int64_t{12});
    EXPECT_EQ(TAGTypes::objectToInt64(shortNumber)->int64Value(), 12);
    Ref<TAGNumber> five = TAGTypes::objectToDouble(TAGNumber::numberWithInt(5));
    EXPECT_TRUE(five->isFloatingType());
    EXPECT_EQ(five->doubleValue(), 5.0);
    // Null is converted through its string form, so the failure is reported as a parse error with
    // nothing between the two spaces of the message.
    EXPECT_EQ(TAGTypes::objectToDouble(nullptr), TAGTypes::defaultDouble());
    EXPECT_TRUE(log->has("error Failed to convert  to a number."));
}

TEST(TAGTypes, NumberKinds) {
    // Goes through every kind code from 1 to 16. Five are floating, 2 and 14 belong to neither
    // group, and the other nine are integral, so for 2 and 14 both predicates must answer false.
    for (int code = 1; code <= 16; ++code) {
        auto* n = TAGNumber::numberWithType(static_cast<TAGNumber::Type>(code), std::int64_t{1});
        const bool floating = code == 5 || code == 6 || code == 12 || code == 13 || code == 16;
        const bool integral = !floating && code != 2 && code != 14;
        EXPECT_EQ(TAGTypes::isDoubleableNumber(n), floating) << code;
        EXPECT_EQ(TAGTypes::isInt64ableNumber(n), integral) << code;
    }
    // The predicates look at the object's class, not its text: a string of digits is not a number,
    // and null answers false.
    EXPECT_FALSE(TAGTypes::isInt64ableNumber(str("1").get()));
    EXPECT_FALSE(TAGTypes::isDoubleableNumber(nullptr));
    tag_test::LogCollector log;
    // Unlike objectToDouble and objectToInt64, these getters do not parse strings. The string "2"
    // gives 0.0 and an error line, while a real number of the other kind is converted, with 2.9
    // cut to 2.
    EXPECT_EQ(TAGTypes::getDouble(TAGNumber::numberWithInt(2)), 2.0);
    EXPECT_EQ(TAGTypes::getInt64(TAGNumber::numberWithDouble(2.9)), 2);
    EXPECT_EQ(TAGTypes::getDouble(str("2").get()), 0.0);
    EXPECT_EQ(TAGTypes::getInt64(nullptr), 0);
    // Comparing the whole list also proves that the two successful calls above logged nothing.
    EXPECT_EQ(log->lines(), (std::vector<std::string>{"error getDouble did not receive NSNumber",
                                                      "error getInt64 did not receive NSNumber"}));
}

TEST(TAGTypes, ObjectToValueForms) {
    auto* map = TAGDictionary::dictionary();
    map->setObject(TAGNumber::numberWithInt(1), "k");
    // Keys need not be strings. This numeric key must come out as an INTEGER map_key, not as text.
    map->setObject(TAGBoolean::booleanWithBool(true), TAGNumber::numberWithLongLong(2));
    struct Case {
        Ref<Object> object;
        std::string value;  // text format
    };
    // Integral numbers become INTEGER, so the char kind holding 65 gives 65 and not a letter,
    // while a floating number becomes a STRING holding its printed form. A map is written as two
    // parallel lists, where the key at one position belongs to the value at the same position.
    const std::vector<Case> cases = {
        {str("s"), "type: STRING string: \"s\""},
        {TAGNumber::numberWithDouble(2.5), "type: STRING string: \"2.5\""},
        {TAGNumber::numberWithLongLong(-9), "type: INTEGER integer: -9"},
        {TAGNumber::numberWithType(TAGNumber::kCharType, std::int64_t{65}), "type: INTEGER integer: 65"},
        {TAGBoolean::booleanWithBool(false), "type: BOOLEAN boolean: false"},
        {TAGArray::arrayWithObjects({str("a"), TAGNumber::numberWithInt(1)}),
         "type: LIST list_item { type: STRING string: \"a\" } list_item { type: INTEGER integer: 1 }"},
        {map,
         "type: MAP map_key { type: STRING string: \"k\" } map_key { type: INTEGER integer: 2 } "
         "map_value { type: INTEGER integer: 1 } map_value { type: BOOLEAN boolean: true }"},
    };
    for (const Case& c : cases) {
        TAGPValuePtr value = TAGTypes::objectToValue(c.object.get());
        EXPECT_EQ(value->ShortDebugString(), parsed(c.value)->ShortDebugString()) << c.value;
    }
    // A value carried as an object comes back as the same value.
    TAGPValuePtr reference = TAGTypes::macroReferenceToValue("m");
    // Compares pointers: the wrapped message itself is returned, not an equal copy.
    EXPECT_EQ(TAGTypes::objectToValue(TAGPValueObject::objectWithValue(reference)).get(), reference.get());
    // ... and marks the list holding it as containing references.
    auto* withReference = TAGArray::arrayWithObjects({str("a"), TAGPValueObject::objectWithValue(reference)});
    // The flag has to rise from the element to the enclosing list, while a map of plain entries
    // leaves it unset.
    EXPECT_TRUE(TAGTypes::objectToValue(withReference)->contains_references());
    EXPECT_FALSE(TAGTypes::objectToValue(map)->contains_references());
}

TEST(TAGTypes, ObjectsWithoutAValueFormGiveTheDefaultValueWhole) {
    tag_test::LogCollector log;
    EXPECT_EQ(TAGTypes::objectToValue(nullptr).get(), TAGTypes::defaultValue().get());
    EXPECT_TRUE(log->has("error Converting to Value from unknown object type: nil"));
    // This kind is neither integral nor floating, so it has no value form, although objectToInt64
    // can still convert it through its string.
    auto* shortNumber = TAGNumber::numberWithType(TAGNumber::kSInt16Type, std::int64_t{3});
    EXPECT_EQ(TAGTypes::objectToValue(shortNumber).get(), TAGTypes::defaultValue().get());
    EXPECT_TRUE(log->has("error Converting to Value from unknown object type: TAGNumber"));
    EXPECT_EQ(TAGTypes::objectToValue(TAGNull::null()).get(), TAGTypes::defaultValue().get());
    // One entry without a value form spoils the whole map or list.
    auto* map = TAGDictionary::dictionary();
    map->setObject(str("fine"), "a");
    // The entry before this one converts well, which shows that a later failure discards what was
    // already built.
    map->setObject(platform::make<Opaque>(), "when");
    EXPECT_EQ(TAGTypes::objectToValue(map).get(), TAGTypes::defaultValue().get());
    auto* keyed = TAGDictionary::dictionary();
    // A key without a value form spoils the map just as a value does.
    keyed->setObject(str("fine"), platform::make<Opaque>());
    EXPECT_EQ(TAGTypes::objectToValue(keyed).get(), TAGTypes::defaultValue().get());
    // The null sits in an inner list, so the failure has to pass through two levels before the
    // outer result becomes the default.
    auto* list = TAGArray::arrayWithObjects({str("a"), TAGArray::arrayWithObjects({TAGNull::null()})});
    EXPECT_EQ(TAGTypes::objectToValue(list).get(), TAGTypes::defaultValue().get());
    // An empty string converts to a new value, not to the default.
    TAGPValuePtr empty = TAGTypes::objectToValue(str("").get());
    // Callers recognise failure by the default's address, so a successful empty string needs a
    // message of its own even though both print the same.
    EXPECT_NE(empty.get(), TAGTypes::defaultValue().get());
    EXPECT_EQ(empty->ShortDebugString(), TAGTypes::defaultValue()->ShortDebugString());
}

TEST(TAGTypes, ValueToObjectForms) {
    tag_test::LogCollector log;
    struct Case {
        std::string value;
        std::string object;  // string form, or "nil"
        std::string logged;  // an error line it logs, or ""
    };
    // A failure inside a container makes the whole result null, as the list holding a function ID
    // shows. With a repeated map key the later value wins, giving {k=2}, and a map with one key
    // but no values is invalid because the two lists must have equal length. Template tokens are
    // joined by their string forms, so "a", 1 and true give "a1true". For a type with no
    // conversion the log carries its number, not its name.
    const std::vector<Case> cases = {
        {"type: STRING string: \"x\"", "x", ""},
        {"type: INTEGER integer: 42", "42", ""},
        {"type: BOOLEAN boolean: true", "true", ""},
        {"type: LIST list_item { type: STRING string: \"a\" } list_item { type: INTEGER integer: 1 }", "[a, 1]", ""},
        {"type: LIST list_item { type: FUNCTION_ID function_id: \"_f\" }", "nil",
         "error Trying to convert a function ID to object"},
        {"type: MAP map_key { type: STRING string: \"k\" } map_key { type: STRING string: \"k\" } "
         "map_value { type: INTEGER integer: 1 } map_value { type: INTEGER integer: 2 }",
         "{k=2}", ""},
        {"type: MAP map_key { type: STRING string: \"k\" }", "nil",
         "error Converting an invalid value to object: type: MAP map_key { type: STRING string: \"k\" }"},
        {"type: MACRO_REFERENCE macro_reference: \"m\"", "nil", "error Trying to convert a macro reference to object"},
        {"type: TEMPLATE template_token { type: STRING string: \"a\" } template_token { type: INTEGER integer: 1 } "
         "template_token { type: BOOLEAN boolean: true }",
         "a1true", ""},
        {"type: TEMPLATE template_token { type: STRING string: \"a\" } "
         "template_token { type: MACRO_REFERENCE macro_reference: \"m\" }",
         "nil", ""},
        // An empty token is a real empty string, not a failure.
        {"type: TEMPLATE template_token { type: STRING string: \"\" } template_token { type: STRING string: \"b\" }",
         "b", ""},
        {"type: TAG_REFERENCE tag_reference: \"t\"", "nil", "error Failed to convert a value of type: 9"},
    };
    for (const Case& c : cases) {
        // Keeps one case's error line from satisfying the check of a later case.
        log->clear();
        Ref<Object> object = TAGTypes::valueToObject(parsed(c.value));
        // A null result is written as "nil" here, because objectToString would turn it into the
        // default empty string and hide the failure.
        EXPECT_EQ(object ? TAGTypes::objectToString(object.get())->string() : "nil", c.object) << c.value;
        // An empty `logged` only skips this check. It does not claim that the case logs nothing.
        if (!c.logged.empty()) {
            EXPECT_TRUE(log->has(c.logged)) << c.value;
        }
    }
    EXPECT_EQ(TAGTypes::valueToObject(nullptr), nullptr);
    // Escapings are not applied here.
    EXPECT_EQ(TAGTypes::valueToString(parsed("type: STRING string: \"a b\" escaping: ESCAPE_URI"))->string(), "a b");
}

TEST(TAGTypes, RoundTripsKeepKindsAndFloatingNumbersBecomeStrings) {
    auto* map = TAGDictionary::dictionary();
    map->setObject(TAGArray::arrayWithObjects({TAGNumber::numberWithLongLong(1), TAGBoolean::booleanWithBool(true)}),
                   "l");
    map->setObject(str("v"), "s");
    Ref<Object> back = TAGTypes::valueToObject(TAGTypes::objectToValue(map));
    ASSERT_TRUE(back);
    // Compares contents, so the nested list has to return with its integer and boolean kinds
    // intact.
    EXPECT_TRUE(back->isEqual(map));
    Ref<Object> half = TAGTypes::valueToObject(TAGTypes::objectToValue(TAGNumber::numberWithDouble(2.5)));
    // The way back yields a string, not a number: 2.5 was stored as a STRING value, and nothing in
    // that value records that it was once numeric.
    ASSERT_TRUE(dynamic_cast<TAGString*>(half.get()));
    EXPECT_EQ(TAGTypes::objectToString(half.get())->string(), "2.5");
}

TEST(TAGTypes, ValueToTypedForms) {
    tag_test::LogCollector log;
    // A value that cannot become an object ends as the default of the requested kind, here the
    // shared default string.
    EXPECT_EQ(TAGTypes::valueToString(parsed("type: MACRO_REFERENCE macro_reference: \"m\"")),
              TAGTypes::defaultString());
    EXPECT_EQ(TAGTypes::valueToString(parsed("type: LIST list_item { type: INTEGER integer: 3 }"))->string(), "[3]");
    EXPECT_EQ(TAGTypes::valueToNumber(parsed("type: STRING string: \"12\""))->int64Value(), 12);
    // The text is read as the double 2.9 and then cut to 2.
    EXPECT_EQ(TAGTypes::valueToInt64(parsed("type: STRING string: \"2.9\""))->int64Value(), 2);
    EXPECT_EQ(TAGTypes::valueToDouble(parsed("type: INTEGER integer: 2"))->doubleValue(), 2.0);
    EXPECT_EQ(TAGTypes::valueToBoolean(parsed("type: STRING string: \"TRUE\""))->boolValue(), true);
    // Integers are not read as truth values, so 1 gives the default boolean, whereas the word
    // "TRUE" above is accepted.
    EXPECT_EQ(TAGTypes::valueToBoolean(parsed("type: INTEGER integer: 1")), TAGTypes::defaultBoolean());
    EXPECT_EQ(TAGTypes::valueToNumber(parsed("type: FUNCTION_ID function_id: \"_f\"")), TAGTypes::defaultNumber());
}

TEST(TAGTypes, Constructors) {
    EXPECT_EQ(TAGTypes::functionIdToValue("_eq")->ShortDebugString(), "type: FUNCTION_ID function_id: \"_eq\"");
    // A macro reference sets contains_references on itself, and this is the flag that lists and
    // templates take over from their parts.
    EXPECT_EQ(TAGTypes::macroReferenceToValue("m")->ShortDebugString(),
              "type: MACRO_REFERENCE macro_reference: \"m\" contains_references: true");
    // Escapings are stored in the order given, which matters because they are applied one after
    // another.
    EXPECT_EQ(TAGTypes::macroReferenceToValue("m", {TAGPValue::ESCAPE_URI, TAGPValue::ESCAPE_HTML})->ShortDebugString(),
              "type: MACRO_REFERENCE macro_reference: \"m\" contains_references: true escaping: ESCAPE_URI "
              "escaping: ESCAPE_HTML");
    TAGPValuePtr plain = TAGTypes::templateToValue({TAGTypes::objectToValue(str("a").get())});
    // No contains_references appears in this text, since the only token is a plain string.
    EXPECT_EQ(plain->ShortDebugString(), "type: TEMPLATE template_token { type: STRING string: \"a\" }");
    TAGPValuePtr withReference =
        TAGTypes::templateToValue({TAGTypes::objectToValue(str("a").get()), TAGTypes::macroReferenceToValue("m")});
    // One referencing token among plain ones is enough to mark the template.
    EXPECT_TRUE(withReference->contains_references());
    EXPECT_EQ(withReference->template_token_size(), 2);
    // A template needs at least one token. An empty list raises an assertion, and a non-empty
    // reason shows that it did.
    EXPECT_NE(knot_test::assertionReason([] { TAGTypes::templateToValue({}); }), "");
}

// --- Escaping ----------------------------------------------------------------------------

Ref<TAGPValueAndStatic> held(const std::string& text, bool isStatic) {
    // The static flag travels beside the value, which lets the tests check that escaping preserves
    // it.
    return TAGPValueAndStatic::valueWithValue(parsed(text), isStatic);
}

TEST(TAGValueEscapeUtil, EscapesUriOnStringsOnly) {
    tag_test::LogCollector log;
    Ref<TAGPValueAndStatic> escaped =
        TAGValueEscapeUtil::applyEscapings({TAGPValue::ESCAPE_URI}, held("type: STRING string: \"a b&c\"", true));
    EXPECT_EQ(escaped->value()->string(), "a%20b%26c");
    EXPECT_TRUE(escaped->isStatic());
    EXPECT_TRUE(log->lines().empty());

    // Applied in order, each to the result of the one before.
    Ref<TAGPValueAndStatic> twice = TAGValueEscapeUtil::applyEscapings({TAGPValue::ESCAPE_URI, TAGPValue::ESCAPE_URI},
                                                                       held("type: STRING string: \"%\"", false));
    // The first pass turns "%" into "%25", and the second escapes the percent sign of that result,
    // giving "%2525".
    EXPECT_EQ(twice->value()->string(), "%2525");
    EXPECT_FALSE(twice->isStatic());

    Ref<TAGPValueAndStatic> string = held("type: STRING string: \"a b\"", true);
    // An unsupported escaping logs an error and returns the same object, so the value stays usable
    // but unescaped.
    EXPECT_EQ(TAGValueEscapeUtil::applyEscaping(1, string), string.get());
    EXPECT_TRUE(log->has("error Unsupported Value Escaping: 1"));

    Ref<TAGPValueAndStatic> integer = held("type: INTEGER integer: 3", true);
    EXPECT_EQ(TAGValueEscapeUtil::applyEscaping(TAGPValue::ESCAPE_URI, integer), integer.get());
    EXPECT_TRUE(log->has("error Escaping can only be applied to strings."));
    // The type says STRING but the string field is not set, so this is treated like a non-string
    // and returned as it is.
    Ref<TAGPValueAndStatic> noString = held("type: STRING", true);
    EXPECT_EQ(TAGValueEscapeUtil::applyEscaping(TAGPValue::ESCAPE_URI, noString), noString.get());

    // The shared default passes through unchanged without escapings, and is
    // rebuilt (no longer the default) by the URI escaping.
    auto* failure = TAGPValueAndStatic::valueWithValue(TAGTypes::defaultValue(), false);
    EXPECT_EQ(TAGValueEscapeUtil::applyEscapings({}, failure), failure);
    // After this step a failed value can no longer be recognised by comparing it with the default,
    // so such a check has to come before escaping.
    Ref<TAGPValueAndStatic> rebuilt = TAGValueEscapeUtil::applyEscapings({TAGPValue::ESCAPE_URI}, failure);
    EXPECT_NE(rebuilt->value().get(), TAGTypes::defaultValue().get());
    EXPECT_EQ(rebuilt->value()->string(), "");
}

TEST(TAGValueEscapeUtil, ValidStringTypes) {
    // The type must be STRING and the string field must be present. An empty string passes, while
    // a message with only the type set, or with nothing set, does not.
    EXPECT_TRUE(TAGValueEscapeUtil::isValidStringType(*parsed("type: STRING string: \"\"")));
    EXPECT_FALSE(TAGValueEscapeUtil::isValidStringType(*parsed("type: STRING")));
    EXPECT_FALSE(TAGValueEscapeUtil::isValidStringType(*parsed("type: LIST")));
    EXPECT_FALSE(TAGValueEscapeUtil::isValidStringType(TAGPValue()));
}

TEST(TAGValueEscapeUtil, UrlEncodingAndDecoding) {
    struct Case {
        std::string plain;
        std::string encoded;
    };
    // Letters, digits and the four marks - _ . ~ stay as they are, and every other byte becomes a
    // percent sign with two upper-case hex digits. Encoding works on UTF-8 bytes, so é becomes two
    // escapes and € three. Each row is checked in both directions.
    const std::vector<Case> cases = {
        {"a b", "a%20b"},
        {"AZaz09-_.~", "AZaz09-_.~"},
        {"!*'();:@&=+$,/?%#[]", "%21%2A%27%28%29%3B%3A%40%26%3D%2B%24%2C%2F%3F%25%23%5B%5D"},
        {"\"<>\\^`{|}", "%22%3C%3E%5C%5E%60%7B%7C%7D"},
        {"é€", "%C3%A9%E2%82%AC"},
        {"", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TAGValueEscapeUtil::urlEncode(c.plain), c.encoded);
        EXPECT_EQ(TAGValueEscapeUtil::urlDecode(c.encoded), c.plain);
    }
    // A plus sign stays a plus and is not read as a space, which is consistent with the encoder
    // writing spaces as %20. Lower-case hex digits are accepted when decoding.
    EXPECT_EQ(TAGValueEscapeUtil::urlDecode("a+b%2b"), "a+b+");
    EXPECT_EQ(TAGValueEscapeUtil::urlDecode("%c3%a9"), "é");
    // The first three are broken escapes: cut short or not hex. The others are well-formed escapes
    // whose bytes are not valid UTF-8: FF never occurs in it, C3 lacks its second byte, C0 80 is
    // an overlong form of zero, and ED A0 80 encodes a surrogate, U+D800. The answer is nullopt,
    // not a partly decoded text.
    for (const char* bad : {"%", "%4", "%zz", "%FF", "%C3", "%C0%80", "%ED%A0%80"})
        EXPECT_EQ(TAGValueEscapeUtil::urlDecode(bad), std::nullopt) << bad;
}

}  // namespace

}  // namespace tag_types_test_cpp
