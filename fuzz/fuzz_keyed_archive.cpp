// Keyed archives from arbitrary bytes, read as engine arrays: a read either
// fails (with its log line) or gives an object; it never loops, overflows the
// stack or reads outside the archive.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "knot2d/support/KNArray.h"
#include "platform/foundation/KeyedArchive.h"
#include "platform/foundation/Log.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        platform::setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    platform::AutoreleasePool pool;
    const platform::Data data(bytes, bytes + size);
    platform::Ref<platform::Object> object = platform::KeyedUnarchiver::unarchiveObjectWithData(data);
    if (auto* array = dynamic_cast<KNArray*>(object.get())) {
        for (platform::Object* element : *array)
            if (!element) std::abort();
        // What was read can be written again.
        if (!platform::KeyedArchiver::archivedDataWithRootObject(array)) std::abort();
    }
    return 0;
}
