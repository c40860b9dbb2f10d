// Random bytes from the system's cryptographic generator, for keys, IVs,
// identifiers and tokens.
#pragma once

#include <optional>

#include "platform/foundation/Data.h"

namespace platform {

// `count` random bytes; nothing when the generator could not be seeded.
std::optional<Data> randomBytes(std::size_t count);

}  // namespace platform
