// Random bytes from the system's cryptographic generator, for keys, IVs,
// identifiers and tokens.
//
//   std::optional<platform::Data> nonce = platform::randomBytes(16);
//   if (!nonce) return failure();                  // never fall back to a weaker source
//   std::string state = platform::hexString(*nonce);   // Digest.h
#pragma once

#include <optional>

#include "platform/foundation/Data.h"

namespace platform {

// `count` random bytes; nothing when the generator could not be seeded.
std::optional<Data> randomBytes(std::size_t count);

}  // namespace platform
