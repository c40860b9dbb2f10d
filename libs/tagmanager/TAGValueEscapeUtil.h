// The escapings a macro reference may carry, applied to what the macro gave
// (URI escaping is the one supported), and URL encoding for the rest of the
// tag manager.
//
//   auto escaped = TAGValueEscapeUtil::applyEscapings({tagmanager::TAGPValue::ESCAPE_URI}, result);
//   TAGValueEscapeUtil::urlEncode("a b&c");   // "a%20b%26c"
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tagmanager/TAGObjectAndStatic.h"
#include "tagmanager/TAGTypes.h"
#include "tagmanager/util/TAGLimits.h"

class TAGValueEscapeUtil {
public:
    // The most escapings one macro reference may carry. A container needs one
    // or two; each URI escaping of a text of "%" makes it three times longer,
    // so a thousand of them would make megabytes of a few bytes. The runtime
    // fails the evaluation of a reference that carries more.
    static constexpr std::size_t kMaxEscapings = TAGLimits::kEscapings.value;

    // Each code in order, each applied to the result of the one before.
    static TAGPValueAndStatic* applyEscapings(const std::vector<int>& escapings, TAGPValueAndStatic* value);
    // Anything but a string value, and any code but ESCAPE_URI, is logged
    // and passes unchanged (the same holder, which the caller keeps alive).
    static TAGPValueAndStatic* applyEscaping(int escaping, TAGPValueAndStatic* value);
    // A new holder of the URL-encoded string, with the old static flag.
    static TAGPValueAndStatic* escapeUri(const TAGPValueAndStatic& value);

    // The platform's percent-escaping, named as the rest of the tag manager
    // knows it: every byte but ASCII letters, digits and "-_.~" as "%XX".
    static std::string urlEncode(const std::string& text);
    // The platform's unescaping with "+" kept as it is: nothing when an
    // escape is malformed or the bytes are no UTF-8.
    static std::optional<std::string> urlDecode(const std::string& text);

    // Has a type, the type is STRING, and it has a string.
    static bool isValidStringType(const tagmanager::TAGPValue& value);

    TAGValueEscapeUtil() = delete;
};
