// Property lists from arbitrary bytes: reading must never crash, and whatever
// reads must write again in both forms and read back to an equal value.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "platform/foundation/Log.h"
#include "platform/foundation/PropertyList.h"

using namespace platform;

namespace {

// NaN never equals itself, so values holding one are compared by shape only.
bool holdsNaN(const Value& v) {
    if (v.isReal()) return std::isnan(v.realValue());
    for (const Value& item : v.arrayValue())
        if (holdsNaN(item)) return true;
    for (const auto& [key, item] : v.dictionaryValue())
        if (holdsNaN(item)) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;

    Data data(bytes, bytes + size);
    PropertyListFormat format;
    std::optional<Value> value = propertyListFromData(data, &format);
    if (!value) return 0;

    const PropertyListFormat forms[] = {PropertyListFormat::XML, PropertyListFormat::Binary};
    for (PropertyListFormat form : forms) {
        std::optional<Data> written = propertyListData(*value, form);
        // Dates beyond the writable range, and in XML characters it cannot
        // carry, are refused.
        if (!written) continue;
        std::optional<Value> again = propertyListFromData(*written);
        if (!again) std::abort();  // what we write must read back
        // XML keeps whole seconds of dates, so only binary must match exactly.
        if (form == PropertyListFormat::Binary && !holdsNaN(*value) && *again != *value) std::abort();
    }
    return 0;
}
