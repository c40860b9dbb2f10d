// URL references and query strings from arbitrary text: parsing must never
// crash, a parsed reference keeps its text, its parts are pieces of that text,
// and escaping then unescaping gives the bytes back.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/foundation/URL.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(bytes), size);
    if (auto url = URL::parse(text)) {
        if (url->string() != text) std::abort();
        for (const std::string* part : {&url->user(), &url->path(), &url->query(), &url->fragment()})
            if (text.find(*part) == std::string_view::npos) std::abort();
        if (url->hasQuery()) {
            (void)url->queryParameters();
            (void)url->queryParameters(PlusSign::Space);
        }
        // Parsing the same text again gives the same reference.
        auto again = URL::parse(url->string());
        if (!again || !(*again == *url) || again->scheme() != url->scheme() || again->port() != url->port())
            std::abort();
    }
    const std::string escaped = percentEscape(text);
    if (escaped.find_first_not_of(std::string(kURLUnreservedCharacters) + "%") != std::string::npos) std::abort();
    // Unescaping refuses bytes that are not UTF-8; what it accepts comes back whole.
    const auto unescaped = percentUnescape(escaped);
    if (unescaped && *unescaped != text) std::abort();
    const Value::Dictionary parameters = parseQueryString(text);
    // From UTF-8 text every key and value is UTF-8 too, and what queryString
    // writes of them reads back the same.
    if (unescaped && parseQueryString(queryString(parameters)) != parameters) std::abort();
    (void)percentUnescape(text, PlusSign::Space);
    return 0;
}
