// The HTTP server library under these loopback servers sets the crypto
// library up from its own load-time constructor, before main, and so has the
// crypto library tear its state down from an at-exit handler. The program
// proper loads no such library: it sets the crypto library up on first use,
// to last for the whole process. A test program that links these servers
// does the same here, before any library's constructor runs, so that its
// threads may hash and talk TLS while it exits, as the program's may.
#include "platform/crypto/CryptoLibrary.h"

namespace {

void setUpCryptoBeforeServers(int, char**, char**) { platform::initializeCryptoLibrary(); }

// Functions in this section run before the constructors of every library the
// program loads.
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kSetUpCryptoBeforeServers)(int, char**, char**) = setUpCryptoBeforeServers;

}  // namespace
