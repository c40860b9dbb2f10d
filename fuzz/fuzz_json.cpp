// JSON from arbitrary text: parsing must never crash or throw, and whatever
// parses must write and parse back to an equal value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/foundation/JSON.h"
#include "platform/foundation/Log.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;

    std::string_view text(reinterpret_cast<const char*>(bytes), size);
    std::optional<Value> value = jsonParse(text);
    if (!value) return 0;
    for (JSONWriting style : {JSONWriting::Compact, JSONWriting::Pretty}) {
        std::optional<std::string> written = jsonWrite(*value, style);
        if (!written) std::abort();  // parsed JSON holds nothing unwritable
        std::optional<Value> again = jsonParse(*written);
        if (!again || *again != *value) std::abort();
    }
    return 0;
}
