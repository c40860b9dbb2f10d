// For the tag manager's fuzz targets: the container resource a fuzz input's
// bytes encode, and its expansion, which may refuse it by name and no other
// way.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/foundation/Exception.h"
#include "tagmanager/TAGExpandedResource.h"
#include "tagmanager/proto/TAGPMessages.h"

namespace fuzz_support {

// Null for bytes that are no message.
inline std::unique_ptr<tagmanager::TAGPResource> resourceFromInput(const std::uint8_t* bytes, std::size_t size) {
    try {
        return TAGPParse<tagmanager::TAGPResource>(std::string(reinterpret_cast<const char*>(bytes), size));
    } catch (const platform::Exception&) {
        return nullptr;
    }
}

// Null for a resource refused as invalid; any other exception passes.
inline platform::Ref<TAGExpandedResource> expandedOrRefused(const tagmanager::TAGPResource& resource) {
    try {
        return TAGResourceUtil::expandResource(resource);
    } catch (const platform::Exception& e) {
        if (e.name() != kTAGInvalidResourceException) throw;
        return nullptr;
    }
}

}  // namespace fuzz_support
