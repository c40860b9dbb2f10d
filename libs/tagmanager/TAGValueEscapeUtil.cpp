/*
 * Runs a value through a list of escapings, each step taking the holder that the step before
 * returned, and wraps the platform's percent-escaping for other callers.
 */
#include "tagmanager/TAGValueEscapeUtil.h"

#include "platform/foundation/Log.h"
#include "platform/foundation/URL.h"
#include "tagmanager/util/TAGLog.h"

using tagmanager::TAGPValue;

TAGPValueAndStatic* TAGValueEscapeUtil::applyEscapings(const std::vector<int>& escapings, TAGPValueAndStatic* value) {
    // An empty list gives back the holder it was passed. Two URI escapings stack: "%" becomes
    // "%25" and then "%2525".
    for (int escaping : escapings) value = applyEscaping(escaping, value);
    return value;
}

TAGPValueAndStatic* TAGValueEscapeUtil::applyEscaping(int escaping, TAGPValueAndStatic* value) {
    // The order matters: the holder is checked before its value is read, and the value before its
    // type.
    if (!value || !value->value() || !isValidStringType(*value->value())) {
        TAGLog::error("Escaping can only be applied to strings.");
        return value;
    }
    if (escaping == TAGPValue::ESCAPE_URI) return escapeUri(*value);
    TAGLog::error(platform::format("Unsupported Value Escaping: %d", escaping));
    return value;
}

TAGPValueAndStatic* TAGValueEscapeUtil::escapeUri(const TAGPValueAndStatic& value) {
    // A holder without a value is encoded as empty text; applyEscaping stops that case earlier, a
    // direct caller does not.
    const std::string encoded = urlEncode(value.value() ? value.value()->string() : std::string());
    return TAGPValueAndStatic::valueWithValue(TAGTypes::objectToValue(TAGString::stringWithString(encoded)),
                                              value.isStatic());
}

std::string TAGValueEscapeUtil::urlEncode(const std::string& text) { return platform::percentEscape(text); }

std::optional<std::string> TAGValueEscapeUtil::urlDecode(const std::string& text) {
    return platform::percentUnescape(text, platform::PlusSign::Keep);
}

bool TAGValueEscapeUtil::isValidStringType(const TAGPValue& value) {
    return value.has_type() && value.type() == TAGPValue::STRING && value.has_string();
}
