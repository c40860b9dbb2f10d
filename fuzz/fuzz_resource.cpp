// Container resources from arbitrary bytes: expansion either gives a
// resource whose every call is readable or refuses it with the
// invalid-resource exception; nothing else may escape and nothing may crash.
// Seeds: the text fixtures in tests/fixtures/tagmanager/resources, encoded with
//   protoc -I libs/tagmanager --encode=tagmanager.TAGPResource proto/serving.proto < X.txtpb > X.bin
#include <cstdint>
#include <cstdlib>
#include <string>

#include "ResourceInput.h"
#include "tagmanager/util/TAGLog.h"

namespace {

void touch(const TAGExpandedFunctionCalls& calls) {
    for (const auto& call : calls) {
        if (!call) std::abort();
        for (const auto& [key, value] : call->properties())
            if (!value) std::abort();
        (void)call->approximateByteSize();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        TAGLog::setLogger(nullptr);
        return true;
    }();
    (void)quiet;
    // What the expansion hands out autoreleased goes with each input.
    platform::AutoreleasePool pool;

    auto resource = fuzz_support::resourceFromInput(bytes, size);
    if (!resource) return 0;
    auto expanded = fuzz_support::expandedOrRefused(*resource);
    if (!expanded) return 0;
    for (const auto& rule : expanded->rules()) {
        touch(rule->positivePredicates());
        touch(rule->negativePredicates());
        touch(rule->addTags());
        touch(rule->removeTags());
        touch(rule->addMacros());
        touch(rule->removeMacros());
    }
    for (const auto& [name, calls] : expanded->allMacros()) touch(calls);
    (void)expanded->description();
    return 0;
}
