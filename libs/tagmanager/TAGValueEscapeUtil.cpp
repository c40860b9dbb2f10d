#include "tagmanager/TAGValueEscapeUtil.h"

#include "platform/foundation/Log.h"
#include "tagmanager/util/TAGLog.h"

using tagmanager::TAGPValue;

namespace {

bool isUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == '.' || c == '~';
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Well-formed UTF-8: no stray continuation bytes, no overlong forms, no
// surrogates, nothing past U+10FFFF.
bool isUTF8(const std::string& bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        std::size_t length = 0;
        std::uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            code = c & 0x07;
        } else {
            return false;
        }
        if (i + length > bytes.size()) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const auto next = static_cast<unsigned char>(bytes[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = (code << 6) | (next & 0x3F);
        }
        if ((length == 3 && code < 0x800) || (length == 4 && code < 0x10000) || code > 0x10FFFF ||
            (code >= 0xD800 && code <= 0xDFFF))
            return false;
        i += length;
    }
    return true;
}

}  // namespace

TAGPValueAndStatic* TAGValueEscapeUtil::applyEscapings(const std::vector<int>& escapings, TAGPValueAndStatic* value) {
    for (int escaping : escapings) value = applyEscaping(escaping, value);
    return value;
}

TAGPValueAndStatic* TAGValueEscapeUtil::applyEscaping(int escaping, TAGPValueAndStatic* value) {
    if (!value || !value->value() || !isValidStringType(*value->value())) {
        TAGLog::error("Escaping can only be applied to strings.");
        return value;
    }
    if (escaping == TAGPValue::ESCAPE_URI) return escapeUri(*value);
    TAGLog::error(platform::format("Unsupported Value Escaping: %d", escaping));
    return value;
}

TAGPValueAndStatic* TAGValueEscapeUtil::escapeUri(const TAGPValueAndStatic& value) {
    const std::string encoded = urlEncode(value.value() ? value.value()->string() : std::string());
    return TAGPValueAndStatic::valueWithValue(TAGTypes::objectToValue(TAGString::stringWithString(encoded)),
                                              value.isStatic());
}

std::string TAGValueEscapeUtil::urlEncode(const std::string& text) {
    static const char* const kHex = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (isUnreserved(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

std::optional<std::string> TAGValueEscapeUtil::urlDecode(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = hexDigit(text[i + 1]);
        const int low = hexDigit(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>((high << 4) | low);
        i += 2;
    }
    if (!isUTF8(out)) return std::nullopt;
    return out;
}

bool TAGValueEscapeUtil::isValidStringType(const TAGPValue& value) {
    return value.has_type() && value.type() == TAGPValue::STRING && value.has_string();
}
