/*
 * Converts between bytes and Base64 text, three bytes to four characters of six bits each.
 * Encoding looks characters up in kAlphabet; decoding uses the inverse table built from it at
 * compile time. The decoder gathers sextets in an accumulator, writes out full groups, and settles
 * the leftover and the padding after the loop.
 */
#include "platform/foundation/Base64.h"

#include <array>

namespace platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> decodingTable() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

bool isBase64Space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t' || c == '\f' || c == '\v'; }

}  // namespace

std::string base64Encode(const std::uint8_t* bytes, std::size_t size) {
    std::string out;
    // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < size; i += 3) {
        const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (std::uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (i < size) {
        const bool two = i + 1 < size;
        // One or two bytes are left; the missing ones count as zero bits. A lone "M" (0x4D) gives
        // sextets 19 and 16, so "TQ==".
        const std::uint32_t n = (std::uint32_t(bytes[i]) << 16) | (two ? std::uint32_t(bytes[i + 1]) << 8 : 0);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += two ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Data> base64Decode(std::string_view text) {
    static constexpr auto kTable = decodingTable();
    Data out;
    out.reserve(text.size() / 4 * 3);
    std::uint32_t bits = 0;
    int count = 0;  // sextets in the current group
    int padding = 0;
    for (char c : text) {
        if (isBase64Space(c)) continue;
        if (c == '=') {
            ++padding;
            continue;
        }
        const std::int8_t v = kTable[static_cast<unsigned char>(c)];
        // Data after a "=" is refused here, since padding may only end the text.
        if (v < 0 || padding > 0) return std::nullopt;
        bits = (bits << 6) | static_cast<std::uint32_t>(v);
        if (++count == 4) {
            out.push_back(static_cast<std::uint8_t>(bits >> 16));
            out.push_back(static_cast<std::uint8_t>(bits >> 8));
            out.push_back(static_cast<std::uint8_t>(bits));
            bits = 0;
            count = 0;
        }
    }
    if (count == 1) return std::nullopt;
    // Padding must complete the group exactly: "TQ==" has 2 + 2, while "TQ=" and a "=" after a
    // full group fail.
    if (padding > 0 && (count == 0 || count + padding != 4)) return std::nullopt;
    // Two sextets hold 12 bits, of which the top 8 are the byte; three hold 18 bits, for two
    // bytes.
    if (count == 2) out.push_back(static_cast<std::uint8_t>(bits >> 4));
    if (count == 3) {
        out.push_back(static_cast<std::uint8_t>(bits >> 10));
        out.push_back(static_cast<std::uint8_t>(bits >> 2));
    }
    return out;
}

}  // namespace platform
