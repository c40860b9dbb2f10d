// Decoding of base64 text (the standard alphabet) into a buffer the caller
// frees with free(). Characters outside the alphabet, such as line breaks,
// are skipped; "=" ends the data.
//
//   unsigned char* bytes = nullptr;
//   unsigned int length = base64Decode(text, textLength, &bytes);
//   if (bytes) { use(bytes, length); free(bytes); }
#pragma once

#include <cstdint>

// The number of bytes written; 0 with a null out pointer when the text ends
// in a group too short to hold a byte (a single character before "=").
std::uint32_t base64Decode(const unsigned char* in, std::uint32_t inLength, unsigned char** out);
