// Sets up the system's crypto library for the whole process. Every platform
// function that calls into the library calls this first, so the library never
// sets itself up on its own.
//
//   platform::initializeCryptoLibrary();   // before the first digest, cipher, certificate or transfer
//
// Left to itself, the library registers an at-exit handler when first used
// and frees its tables in it: a thread that still hashes, encrypts or talks
// TLS while a returning program's exit runs would then use freed state. Set
// up here, the library keeps its state to the very end of the process.
#pragma once

namespace platform {

// Cheap after the first call, and safe from any thread.
void initializeCryptoLibrary();

}  // namespace platform
