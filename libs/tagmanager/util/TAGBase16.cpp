/*
 * Converts bytes to hexadecimal text and back, two digits a byte with the high half first;
 * decoding gives all the bytes or throws.
 */
#include "tagmanager/util/TAGBase16.h"

#include "platform/foundation/Exception.h"

namespace {

// Gives 0 to 15, so -1 can mark a character that is no digit; 'b' gives 1 + 10 = 11.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

}  // namespace

std::string TAGBase16::encode(const platform::Data& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0f]);
    }
    return out;
}

platform::Data TAGBase16::decode(const std::string& text) {
    // Checked before the loop, this also keeps text[i + 1] in range. Empty text passes and decodes
    // to no bytes.
    if (text.size() % 2 != 0)
        throw platform::Exception(kTAGIllegalArgumentException, "Purported base16 string has odd number of characters");
    platform::Data out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int high = digitValue(text[i]);
        const int low = digitValue(text[i + 1]);
        if (high < 0 || low < 0)
            throw platform::Exception(kTAGIllegalArgumentException, "Purported base16 string has illegal char");
        // The shift binds before the or: "f0" gives 15 << 4 | 0 = 240.
        out.push_back(static_cast<uint8_t>(high << 4 | low));
    }
    return out;
}
