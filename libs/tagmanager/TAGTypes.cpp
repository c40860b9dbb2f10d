/*
 * Converts between rule-engine objects and TAGPValue messages, and from either to strings, numbers
 * and booleans. Messages become objects first and then share the object conversions; an object not
 * already of the wanted kind is rendered as text and parsed from it. The scalar conversions report
 * failure by returning process-wide default objects that are compared by address, so code here
 * must keep passing those same instances on instead of making equal copies. Conversions of lists
 * and maps recurse in both directions, fail as a whole when one part fails, and stop once the
 * evaluation budget is spent.
 */
#include "tagmanager/TAGTypes.h"

#include <locale.h>
#include <cerrno>
#include <cstdlib>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "tagmanager/util/TAGEvaluationBudget.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

using tagmanager::TAGPValue;

namespace {

bool isWhiteSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The length of a decimal integer at the start of `text` (optional sign,
// digits), or 0.
std::size_t integerLength(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Marks where the digits start, so that a lone sign counts as no number: "-" gives 0, "-12"
    // gives 3, and "12.5" gives 2.
    const std::size_t digits = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i == digits ? 0 : i;
}

// The length of a decimal floating number at the start of `text` (sign,
// digits with an optional point, optional exponent), or 0. No hexadecimal,
// no "inf" or "nan".
std::size_t doubleLength(std::string_view text) {
    std::size_t i = 0;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    // Counts digits on both sides of the point, so "5." and ".5" both pass with length 2 while a
    // lone "." gives 0.
    std::size_t mantissa = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++mantissa;
    if (i < text.size() && text[i] == '.') {
        ++i;
        while (i < text.size() && isDigit(text[i])) ++i, ++mantissa;
    }
    if (mantissa == 0) return 0;
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        // The exponent is scanned with an index of its own and accepted only if it has a digit.
        // "1e5" gives 3, but "1e+" gives 1, which leaves characters over and makes
        // numberWithString refuse the text.
        std::size_t e = i + 1;
        if (e < text.size() && (text[e] == '+' || text[e] == '-')) ++e;
        const std::size_t expDigits = e;
        while (e < text.size() && isDigit(text[e])) ++e;
        if (e > expDigits) i = e;
    }
    return i;
}

// strtod in the C locale, so "1.5" reads the same whatever the user's locale.
double cDouble(const std::string& text) {
    // Created once, on first use, and kept for the life of the process.
    static locale_t c = newlocale(LC_ALL_MASK, "C", nullptr);
    return strtod_l(text.c_str(), nullptr, c);
}

TAGPValuePtr makeValue(TAGPValue value) { return std::make_shared<const TAGPValue>(std::move(value)); }

// The text holds the message's contents, not just its type, so a log line built from it grows with
// the value.
std::string describeType(const TAGPValue& value) { return value.ShortDebugString(); }

// The defaults are read on every thread that evaluates, the program's end
// included: they live as long as the process.
platform::SharedInstance<TAGString> gDefaultString;
// Three number slots rather than one, so that a caller can tell by address which conversion
// failed: to a number, an integer or a double.
platform::SharedInstance<TAGNumber> gDefaultNumber;
platform::SharedInstance<TAGNumber> gDefaultInt64;
platform::SharedInstance<TAGNumber> gDefaultDouble;
platform::SharedInstance<TAGBoolean> gDefaultBoolean;
platform::SharedInstance<TAGArray> gDefaultList;
platform::SharedInstance<TAGDictionary> gDefaultMap;

// A distinct zero of its own for each default number.
TAGNumber* distinctZeroIn(platform::SharedInstance<TAGNumber>& slot) {
    // The zero arrives autoreleased; the Ref takes a hold of its own, so the default outlives the
    // pool it was made in.
    return slot.getMade([] { return platform::Ref<TAGNumber>(TAGDistinctZero::distinctZero()); });
}

}  // namespace

// --- TAGDistinctZero, TAGPValueObject --------------------------------------------------

TAGDistinctZero* TAGDistinctZero::distinctZero() {
    auto* zero = platform::makeAutoreleased<TAGDistinctZero>();
    zero->setInteger(kSInt32Type, 0);
    return zero;
}

TAGPValueObject* TAGPValueObject::objectWithValue(TAGPValuePtr value) {
    auto* made = platform::makeAutoreleased<TAGPValueObject>();
    made->_value = std::move(value);
    return made;
}

std::string TAGPValueObject::description() const { return _value ? describeType(*_value) : "(null)"; }

// --- Defaults ------------------------------------------------------------------------

TAGString* TAGTypes::defaultString() {
    return gDefaultString.getMade([] { return platform::Ref<TAGString>(TAGString::stringWithString("")); });
}

TAGNumber* TAGTypes::defaultNumber() { return distinctZeroIn(gDefaultNumber); }

TAGNumber* TAGTypes::defaultInt64() { return distinctZeroIn(gDefaultInt64); }

TAGNumber* TAGTypes::defaultDouble() { return distinctZeroIn(gDefaultDouble); }

TAGBoolean* TAGTypes::defaultBoolean() {
    return gDefaultBoolean.getMade([] { return platform::Ref<TAGBoolean>(TAGBoolean::booleanWithBool(false)); });
}

TAGArray* TAGTypes::defaultList() {
    return gDefaultList.getMade([] { return platform::Ref<TAGArray>(TAGArray::array()); });
}

TAGDictionary* TAGTypes::defaultMap() {
    return gDefaultMap.getMade([] { return platform::Ref<TAGDictionary>(TAGDictionary::dictionary()); });
}

const TAGPValuePtr& TAGTypes::defaultValue() {
    // Never destroyed, like the defaults above.
    static const TAGPValuePtr& shared = *new TAGPValuePtr([] {
        TAGPValue value;
        value.set_type(TAGPValue::STRING);
        value.set_string(defaultString()->string());
        return makeValue(std::move(value));
    }());
    return shared;
}

// --- Objects to strings, numbers, booleans ------------------------------------------------

namespace {

// Appends the string form of `object` to `out`: lists and maps write their
// parts into the one string, so that nesting costs nothing more.
void appendString(const platform::Object* object, std::string& out) {
    // Only nulls met inside a list or map, or passed in directly, come this way; objectToString
    // answers a null object before calling.
    if (!object) {
        out += TAGTypes::defaultString()->string();
    } else if (const auto* string = dynamic_cast<const TAGString*>(object)) {
        out += string->string();
    } else if (const auto* array = dynamic_cast<const TAGArray*>(object)) {
        // Strings are written without quotes or escapes, so the text cannot be parsed back
        // reliably: a list of "a" and "b, c" reads [a, b, c], the same as a list of three.
        out += '[';
        for (std::size_t i = 0; i < array->count(); ++i) {
            if (i) out += ", ";
            appendString(array->objectAtIndex(i), out);
        }
        out += ']';
    } else if (const auto* map = dynamic_cast<const TAGDictionary*>(object)) {
        out += '{';
        bool first = true;
        // Entries are written in the order the dictionary yields them, as in {k=v, n=[x, y]}.
        for (const auto& [key, value] : map->entries()) {
            if (!first) out += ", ";
            first = false;
            appendString(key.get(), out);
            out += '=';
            appendString(value.get(), out);
        }
        out += '}';
    } else {
        // Numbers, booleans and carried container values end here, each with its own description.
        out += object->description();
    }
}

}  // namespace

// A string comes back as the very same object, not a copy. That keeps defaultString() recognisable
// when it is passed through, and it means the result may be shared with whoever holds the
// argument.
TAGString* TAGTypes::objectToString(const platform::Object* object) {
    if (!object) return defaultString();
    if (const auto* string = dynamic_cast<const TAGString*>(object)) return const_cast<TAGString*>(string);
    std::string out;
    appendString(object, out);
    return TAGString::stringWithString(std::move(out));
}

// A number is returned as it is, so defaultNumber() keeps its identity. Null becomes
// defaultString(), whose text then goes to parseNumber like any other.
TAGNumber* TAGTypes::objectToNumber(const platform::Object* object) {
    if (const auto* number = dynamic_cast<const TAGNumber*>(object)) return const_cast<TAGNumber*>(number);
    return parseNumber(objectToString(object)->string());
}

// An integral number is wrapped anew, so the result is not the object passed in; compare with a
// default before converting, not after. Floating numbers and other objects go through their text
// and parseInt64.
TAGNumber* TAGTypes::objectToInt64(const platform::Object* object) {
    if (isInt64ableNumber(object))
        return TAGNumber::numberWithLongLong(static_cast<const TAGNumber*>(object)->int64Value());
    return parseInt64(objectToString(object)->string());
}

// The mirror of objectToInt64: floating numbers are wrapped anew, while integral ones take the way
// through text. A string "7" is read by parseNumber as the integer 7 and then rewrapped as the
// double 7.
TAGNumber* TAGTypes::objectToDouble(const platform::Object* object) {
    if (isDoubleableNumber(object))
        return TAGNumber::numberWithDouble(static_cast<const TAGNumber*>(object)->doubleValue());
    return parseDouble(objectToString(object)->string());
}

// Numbers are not tested against zero here: anything but a TAGBoolean is judged by its text, in
// parseBoolean.
TAGBoolean* TAGTypes::objectToBoolean(const platform::Object* object) {
    if (const auto* boolean = dynamic_cast<const TAGBoolean*>(object)) return const_cast<TAGBoolean*>(boolean);
    return parseBoolean(objectToString(object)->string());
}

// A failed valueToObject gives null, which objectToString turns into defaultString(). So a value
// that cannot be converted and a null pointer look the same to the caller.
TAGString* TAGTypes::valueToString(const TAGPValuePtr& value) { return objectToString(valueToObject(value)); }
TAGNumber* TAGTypes::valueToNumber(const TAGPValuePtr& value) { return objectToNumber(valueToObject(value)); }
TAGNumber* TAGTypes::valueToInt64(const TAGPValuePtr& value) { return objectToInt64(valueToObject(value)); }
TAGNumber* TAGTypes::valueToDouble(const TAGPValuePtr& value) { return objectToDouble(valueToObject(value)); }
TAGBoolean* TAGTypes::valueToBoolean(const TAGPValuePtr& value) { return objectToBoolean(valueToObject(value)); }

// --- Objects and values ------------------------------------------------------------------

namespace {

// Writes the value form of `object` into `into`: lists and maps write their
// parts in place, so that nesting copies nothing. False (logged) for an
// object without a value form, or one that holds one, and once the
// evaluation budget is spent (its own line).
bool writeValue(const platform::Object* object, TAGPValue& into) {
    // A carrier holding a null pointer does not match here and falls through to the error at the
    // end.
    if (const auto* held = dynamic_cast<const TAGPValueObject*>(object); held && held->value()) {
        // The shared default marks an earlier failure, so inside a list or map it fails the whole
        // conversion instead of passing for a real string.
        if (held->value() == TAGTypes::defaultValue()) return false;
        into = *held->value();
        return true;
    }
    if (const auto* string = dynamic_cast<const TAGString*>(object)) {
        into.set_type(TAGPValue::STRING);
        into.set_string(string->string());
        return true;
    }
    if (const auto* array = dynamic_cast<const TAGArray*>(object)) {
        into.set_type(TAGPValue::LIST);
        bool references = false;
        for (const auto& element : array->objects()) {
            // The slot is added before it is filled, so a false return leaves `into` partly
            // written. The caller must then discard it, as objectToValue does.
            TAGPValue* item = into.add_list_item();
            if (TAGEvaluationBudget::isSpent() || !writeValue(element.get(), *item)) return false;
            // Freshly written scalars hold no references; the flag comes in with carried values
            // and is passed up level by level, so the outermost message shows whether anything
            // inside it refers to a macro.
            references = references || item->contains_references();
        }
        if (references) into.set_contains_references(true);
        return true;
    }
    if (const auto* map = dynamic_cast<const TAGDictionary*>(object)) {
        into.set_type(TAGPValue::MAP);
        bool references = false;
        for (const auto& [key, entry] : map->entries()) {
            // Key and value slots are added together, which keeps the two lists equally long;
            // valueToObject refuses a map where they differ.
            TAGPValue* keyValue = into.add_map_key();
            TAGPValue* entryValue = into.add_map_value();
            if (TAGEvaluationBudget::isSpent() || !writeValue(key.get(), *keyValue) ||
                !writeValue(entry.get(), *entryValue))
                return false;
            references = references || keyValue->contains_references() || entryValue->contains_references();
        }
        if (references) into.set_contains_references(true);
        return true;
    }
    // A floating number is stored as its text, so converting the message back yields a TAGString,
    // not a number. objectToDouble can still read that text.
    if (TAGTypes::isDoubleableNumber(object)) {
        into.set_type(TAGPValue::STRING);
        into.set_string(TAGTypes::objectToString(object)->string());
        return true;
    }
    // The width of the integer is not kept: it comes back from valueToObject as a long long
    // number.
    if (TAGTypes::isInt64ableNumber(object)) {
        into.set_type(TAGPValue::INTEGER);
        into.set_integer(static_cast<const TAGNumber*>(object)->int64Value());
        return true;
    }
    if (const auto* boolean = dynamic_cast<const TAGBoolean*>(object)) {
        into.set_type(TAGPValue::BOOLEAN);
        into.set_boolean(boolean->boolValue());
        return true;
    }
    // Null gets here too, since the casts above all yield null for it, and is logged as "nil".
    TAGLog::error(platform::format("Converting to Value from unknown object type: %s",
                                   object ? object->className().c_str() : "nil"));
    return false;
}

}  // namespace

// A carried value is handed back as the same shared pointer, without a copy, even if it is the
// default itself.
TAGPValuePtr TAGTypes::objectToValue(const platform::Object* object) {
    if (const auto* held = dynamic_cast<const TAGPValueObject*>(object); held && held->value()) return held->value();
    TAGPValue value;
    // Whatever was written before the failure is dropped with the local message; the caller sees
    // the whole value or the shared default.
    if (!writeValue(object, value)) return defaultValue();
    return makeValue(std::move(value));
}

platform::Object* TAGTypes::valueToObject(const TAGPValuePtr& pointer) {
    // Null stands for a failure that has already been reported, so nothing is logged again.
    if (!pointer) return nullptr;
    // The parts of a value are messages inside it, not shared pointers; an
    // aliasing pointer hands each one on without copying.
    auto part = [&pointer](const TAGPValue& item) { return TAGPValuePtr(pointer, &item); };
    const TAGPValue& value = *pointer;
    switch (value.type()) {
        case TAGPValue::STRING: return TAGString::stringWithString(value.string());
        case TAGPValue::LIST: {
            auto array = TAGArray::array();
            for (const TAGPValue& item : value.list_item()) {
                // A value as large as a container may serve: once the
                // budget is spent, no more of it is built.
                if (TAGEvaluationBudget::isSpent()) return nullptr;
                // The Ref keeps the converted part alive until the list takes it over.
                platform::Ref<platform::Object> object = valueToObject(part(item));
                if (!object) return nullptr;
                array->addObject(std::move(object));
            }
            return array;
        }
        case TAGPValue::MAP: {
            // Entry i belongs to key i, so with unequal counts the pairing cannot be trusted and
            // the whole map is refused.
            if (value.map_key_size() != value.map_value_size()) {
                TAGLog::error(
                    platform::format("Converting an invalid value to object: %s", describeType(value).c_str()));
                return nullptr;
            }
            auto map = TAGDictionary::dictionary();
            for (int i = 0; i < value.map_key_size(); ++i) {
                if (TAGEvaluationBudget::isSpent()) return nullptr;
                platform::Ref<platform::Object> key = valueToObject(part(value.map_key(i)));
                platform::Ref<platform::Object> entry = valueToObject(part(value.map_value(i)));
                if (!key || !entry) return nullptr;
                map->setObject(std::move(entry), std::move(key));
            }
            return map;
        }
        // References and function IDs have no object form; a macro reference has to be replaced by
        // its result before a value comes here.
        case TAGPValue::MACRO_REFERENCE: TAGLog::error("Trying to convert a macro reference to object"); return nullptr;
        case TAGPValue::FUNCTION_ID: TAGLog::error("Trying to convert a function ID to object"); return nullptr;
        case TAGPValue::INTEGER: return TAGNumber::numberWithLongLong(value.integer());
        case TAGPValue::TEMPLATE: {
            std::string out;
            // Tokens are turned into text and joined with nothing between them: "ab" and "cd" give
            // "abcd".
            for (const TAGPValue& token : value.template_token()) {
                platform::Ref<TAGString> text = valueToString(part(token));
                // Compared by address, not by content: a token whose text is really empty is a
                // different object and is accepted, while a failed one voids the whole template.
                if (text.get() == defaultString()) return nullptr;
                out += text->string();
            }
            return TAGString::stringWithString(out);
        }
        case TAGPValue::BOOLEAN: return TAGBoolean::booleanWithBool(value.boolean());
        default:
            TAGLog::error(platform::format("Failed to convert a value of type: %d", static_cast<int>(value.type())));
            return nullptr;
    }
}

TAGPValuePtr TAGTypes::functionIdToValue(const std::string& functionId) {
    TAGPValue value;
    value.set_type(TAGPValue::FUNCTION_ID);
    value.set_function_id(functionId);
    return makeValue(std::move(value));
}

// The empty braces become an empty list of escapings, which picks the overload below.
TAGPValuePtr TAGTypes::macroReferenceToValue(const std::string& macroName) {
    return macroReferenceToValue(macroName, {});
}

TAGPValuePtr TAGTypes::macroReferenceToValue(const std::string& macroName, const std::vector<int>& escapings) {
    TAGPValue value;
    value.set_type(TAGPValue::MACRO_REFERENCE);
    value.set_macro_reference(macroName);
    // The flag starts here, at the reference itself; writeValue and templateToValue copy it up
    // into the lists, maps and templates around it. Without it an enclosing value would look
    // constant.
    value.set_contains_references(true);
    for (int escaping : escapings) {
        // The field takes only the schema's codes; an unknown one would be
        // dropped silently on the wire, so it is kept out here too, loudly.
        platform::assertion(TAGPValue::Escaping_IsValid(escaping), platform::format("Unknown escaping: %d", escaping));
        // Appended in the caller's order, repeats included.
        value.add_escaping(static_cast<TAGPValue::Escaping>(escaping));
    }
    return makeValue(std::move(value));
}

// Tokens are copied into the message, so the result does not depend on the pointers passed in. The
// flag for references is gathered from all tokens, and the null check must stay ahead of the first
// use of each.
TAGPValuePtr TAGTypes::templateToValue(const std::vector<TAGPValuePtr>& tokens) {
    platform::assertion(!tokens.empty() && tokens.front(), "A template needs a first token");
    TAGPValue value;
    value.set_type(TAGPValue::TEMPLATE);
    bool references = false;
    for (const TAGPValuePtr& token : tokens) {
        platform::assertion(token != nullptr, "A template token must not be null");
        references = references || token->contains_references();
        *value.add_template_token() = *token;
    }
    if (references) value.set_contains_references(true);
    return makeValue(std::move(value));
}

// --- Numbers ------------------------------------------------------------------------------

bool TAGTypes::isDoubleableNumber(const platform::Object* object) {
    // The cast gives null both for a null object and for one of another class, so either is simply
    // not a number.
    const auto* number = dynamic_cast<const TAGNumber*>(object);
    return number && number->isFloatingType();
}

bool TAGTypes::isInt64ableNumber(const platform::Object* object) {
    const auto* number = dynamic_cast<const TAGNumber*>(object);
    if (!number) return false;
    switch (number->type()) {
        case TAGNumber::kSInt8Type:
        case TAGNumber::kSInt32Type:
        case TAGNumber::kSInt64Type:
        case TAGNumber::kCharType:
        case TAGNumber::kShortType:
        case TAGNumber::kIntType:
        case TAGNumber::kLongType:
        case TAGNumber::kLongLongType:
        case TAGNumber::kNSIntegerType: return true;
        // Floating kinds and any kind not listed above are refused; objectToInt64 then reads them
        // through their text.
        default: return false;
    }
}

// Unlike objectToDouble this parses nothing: a string "5" gives 0. A returned 0 cannot be told
// from a real zero, so callers who care must check the object first.
double TAGTypes::getDouble(const platform::Object* object) {
    const auto* number = dynamic_cast<const TAGNumber*>(object);
    if (number) return number->doubleValue();
    TAGLog::error("getDouble did not receive NSNumber");
    return 0;
}

std::int64_t TAGTypes::getInt64(const platform::Object* object) {
    const auto* number = dynamic_cast<const TAGNumber*>(object);
    if (number) return number->int64Value();
    TAGLog::error("getInt64 did not receive NSNumber");
    return 0;
}

TAGNumber* TAGTypes::numberWithString(const std::string& text) {
    if (text.empty()) return nullptr;
    // Only leading white space is skipped. " 42" is read as 42, but "42 " is refused, because
    // neither scan reaches the end of the text.
    std::size_t start = 0;
    while (start < text.size() && isWhiteSpace(text[start])) ++start;
    const std::string_view rest = std::string_view(text).substr(start);
    // The test for 0 matters when the text was all white space: `rest` is then empty and a length
    // of 0 would equal its size.
    if (const std::size_t n = integerLength(rest); n != 0 && n == rest.size()) {
        // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE from
        // an earlier call would be taken for this one's.
        errno = 0;
        // strtoll needs a terminated string, which the view does not promise, hence the copy. The
        // largest value kept as an integer is 9223372036854775807; one more sets ERANGE, and the
        // text is read below as a double, with a double's precision.
        const long long integer = std::strtoll(std::string(rest).c_str(), nullptr, 10);
        // Out of range as an integer: read on as a double rather than clamp.
        if (errno != ERANGE) return TAGNumber::numberWithLongLong(integer);
    }
    if (const std::size_t n = doubleLength(rest); n != 0 && n == rest.size())
        return TAGNumber::numberWithDouble(cDouble(std::string(rest)));
    // Nothing is logged here; parseNumber does that, so this method suits callers for whom text
    // that is no number is an ordinary case.
    return nullptr;
}

// The log line carries only an excerpt, since the text may be the rendering of a large list or
// map.
TAGNumber* TAGTypes::parseNumber(const std::string& text) {
    TAGNumber* number = numberWithString(text);
    if (number) return number;
    TAGLog::error(platform::format("Failed to convert %s to a number.", TAGLimits::excerpt(text).c_str()));
    return defaultNumber();
}

TAGNumber* TAGTypes::parseInt64(const std::string& text) {
    TAGNumber* number = parseNumber(text);
    // Swaps the general failure mark for this conversion's own; without this step the failure
    // would be rewrapped below as an ordinary zero. A real "0" is a different object and passes
    // on.
    if (number == defaultNumber()) return defaultInt64();
    return TAGNumber::numberWithLongLong(number->int64Value());
}

TAGNumber* TAGTypes::parseDouble(const std::string& text) {
    TAGNumber* number = parseNumber(text);
    // The same exchange as in parseInt64, with the double's own mark.
    if (number == defaultNumber()) return defaultDouble();
    return TAGNumber::numberWithDouble(number->doubleValue());
}

// Which spellings count is left to booleanWithString; its null is the sign that the text is
// neither true nor false.
TAGBoolean* TAGTypes::parseBoolean(const std::string& text) {
    TAGBoolean* boolean = TAGBoolean::booleanWithString(text);
    if (boolean) return boolean;
    TAGLog::error(platform::format("Failed to parse an invalid boolean: %s", TAGLimits::excerpt(text).c_str()));
    return defaultBoolean();
}
