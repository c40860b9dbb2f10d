#include "platform/crypto/Cipher.h"

#include <openssl/evp.h>

#include <memory>

namespace platform {
namespace {

std::optional<Data> run(bool encrypt, const Data& key, const Data& iv, const Data& input) {
    if (key.size() != AES256CBC::kKeyLength || iv.size() != AES256CBC::kIVLength) return std::nullopt;
    if (!encrypt && (input.empty() || input.size() % AES256CBC::kBlockLength != 0)) return std::nullopt;
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!ctx) return std::nullopt;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return std::nullopt;
    Data out(input.size() + AES256CBC::kBlockLength);
    std::size_t written = 0;
    int last = 0;
    // EVP takes int lengths; larger inputs go through in pieces.
    std::size_t done = 0;
    do {
        const int chunk = static_cast<int>(std::min<std::size_t>(input.size() - done, 1 << 30));
        int n = 0;
        if (EVP_CipherUpdate(ctx.get(), out.data() + written, &n, input.data() + done, chunk) != 1) return std::nullopt;
        written += static_cast<std::size_t>(n);
        done += static_cast<std::size_t>(chunk);
    } while (done < input.size());
    if (EVP_CipherFinal_ex(ctx.get(), out.data() + written, &last) != 1) return std::nullopt;
    out.resize(written + static_cast<std::size_t>(last));
    return out;
}

}  // namespace

std::optional<Data> AES256CBC::encrypt(const Data& key, const Data& iv, const Data& plaintext) {
    return run(true, key, iv, plaintext);
}

std::optional<Data> AES256CBC::decrypt(const Data& key, const Data& iv, const Data& ciphertext) {
    return run(false, key, iv, ciphertext);
}

}  // namespace platform
