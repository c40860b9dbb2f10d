/*
 * Encrypts and decrypts whole buffers through libcrypto's EVP calls. The four public functions
 * differ only in direction and padding and share run(), which checks lengths before it touches the
 * library and uses a new context for each call. A failed check or EVP call comes back as nothing,
 * never as partial output.
 */
#include "platform/crypto/Cipher.h"

#include <openssl/evp.h>

#include <memory>

#include "platform/crypto/CryptoLibrary.h"

namespace platform {
namespace {

enum class Padding { PKCS7, None };

std::optional<Data> run(bool encrypt, Padding padding, const Data& key, const Data& iv, const Data& input) {
    if (key.size() != AES256CBC::kKeyLength || iv.size() != AES256CBC::kIVLength) return std::nullopt;
    // Only padded encryption takes any length, since padding fills the last block: 20 bytes become
    // 32, and 16 also become 32.
    const bool wholeBlocksNeeded = !encrypt || padding == Padding::None;
    if (wholeBlocksNeeded && input.size() % AES256CBC::kBlockLength != 0) return std::nullopt;
    if (!encrypt && padding == Padding::PKCS7 && input.empty()) return std::nullopt;
    if (padding == Padding::None && input.empty()) return Data{};
    initializeCryptoLibrary();
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    if (padding == Padding::None) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
    // The spare block leaves room for that padding.
    Data out(input.size() + AES256CBC::kBlockLength);
    std::size_t written = 0;
    int last = 0;
    // EVP takes int lengths; larger inputs go through in pieces.
    std::size_t done = 0;
    // The body runs once even for empty input: it feeds 0 bytes, and the final call then writes a
    // whole block of padding.
    do {
        const int chunk = static_cast<int>(std::min<std::size_t>(input.size() - done, 1 << 30));
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + written, &n, input.data() + done, chunk) != 1) return std::nullopt;
        written += static_cast<std::size_t>(n);
        done += static_cast<std::size_t>(chunk);
    } while (done < input.size());
    // Padded decryption checks the padding here, so the bytes written above count only once this
    // succeeds.
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) return std::nullopt;
    out.resize(written + static_cast<std::size_t>(last));
    return out;
}

}  // namespace

std::optional<Data> AES256CBC::encrypt(const Data& key, const Data& iv, const Data& plaintext) {
    return run(true, Padding::PKCS7, key, iv, plaintext);
}

std::optional<Data> AES256CBC::decrypt(const Data& key, const Data& iv, const Data& ciphertext) {
    return run(false, Padding::PKCS7, key, iv, ciphertext);
}

std::optional<Data> AES256CBC::encryptBlocks(const Data& key, const Data& iv, const Data& plaintext) {
    return run(true, Padding::None, key, iv, plaintext);
}

std::optional<Data> AES256CBC::decryptBlocks(const Data& key, const Data& iv, const Data& ciphertext) {
    return run(false, Padding::None, key, iv, ciphertext);
}

}  // namespace platform
