/*
 * Fills a buffer through OpenSSL's RAND_bytes and returns all `count` bytes or nothing.
 */
#include "platform/crypto/Random.h"

#include <openssl/rand.h>

#include <climits>

#include "platform/crypto/CryptoLibrary.h"
#include "platform/foundation/Log.h"

namespace platform {

std::optional<Data> randomBytes(std::size_t count) {
    initializeCryptoLibrary();
    Data out(count);
    for (std::size_t done = 0; done < count;) {
        // RAND_bytes takes its length as an int, so a larger request is split into calls of at
        // most INT_MAX.
        const int chunk = static_cast<int>(std::min<std::size_t>(count - done, INT_MAX));
        if (RAND_bytes(out.data() + done, chunk) != 1) {
            log("The random generator failed; no random bytes");
            return std::nullopt;
        }
        done += static_cast<std::size_t>(chunk);
    }
    return out;
}

}  // namespace platform
