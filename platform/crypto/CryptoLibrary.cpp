#include "platform/crypto/CryptoLibrary.h"

#include <openssl/crypto.h>

namespace platform {

void initializeCryptoLibrary() {
    // The first call wins: a library that had set itself up before would
    // already have registered its at-exit handler.
    [[maybe_unused]] static const bool initialized = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace platform
