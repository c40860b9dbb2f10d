/*
 * Converts certificates between bytes and OpenSSL objects and verifies server chains. The checks
 * all meet in verifiedCertificateChain(): ServerTrust passes it the chain and host it stores, and
 * evaluateCertificateChain() turns its answer into a TrustResult. ServerTrust only keeps the
 * evaluation it was given, while its two verifiedChain methods verify anew on each call.
 */
#include "platform/net/ServerTrust.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

#include "platform/crypto/CryptoLibrary.h"

namespace platform {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Every use of the certificate functions starts with a parse, so the library
// is set up here before its first use.
X509Ptr parseDER(const Data& der) {
    initializeCryptoLibrary();
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Data toDER(X509* x) {
    // Called with null, i2d_X509 only returns the length. The second call writes the bytes and
    // advances `p`, which is why it gets a pointer of its own.
    int n = i2d_X509(x, nullptr);
    if (n <= 0) return {};
    Data out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
    return out;
}

// The store of the system's trusted certificates, loaded once.
X509_STORE* systemStore() {
    // Initialization of a local static runs once even when threads race for it. The store is never
    // freed, so callers must not free it either.
    static X509_STORE* const store = [] {
        X509_STORE* s = X509_STORE_new();
        X509_STORE_set_default_paths(s);
        return s;
    }();
    return store;
}

}  // namespace

bool ServerTrust::initWithChain(std::vector<Data> chain, std::string host, TrustResult evaluation) {
    _chain = std::move(chain);
    _host = std::move(host);
    _evaluation = evaluation;
    return true;
}

std::optional<Data> certificateDataFromBytes(const Data& bytes) {
    if (bytes.empty()) return std::nullopt;
    // DER is tried first, then PEM. Either way the certificate is encoded again, so that a DER and
    // a PEM file of the same certificate give equal bytes.
    if (X509Ptr x = parseDER(bytes)) return toDER(x.get());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())),
                                                  BIO_free);
    if (!bio) return std::nullopt;
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) return std::nullopt;
    return toDER(x.get());
}

std::optional<Data> certificateDataFromFile(const std::string& path) {
    auto bytes = readFile(path);
    if (!bytes) return std::nullopt;
    return certificateDataFromBytes(*bytes);
}

std::optional<Data> publicKeyOfCertificate(const Data& certificateDER) {
    X509Ptr x = parseDER(certificateDER);
    if (!x) return std::nullopt;
    // Points into the certificate: it is not freed here and is valid only as long as `x` lives.
    X509_PUBKEY* key = X509_get_X509_PUBKEY(x.get());
    if (!key) return std::nullopt;
    int n = i2d_X509_PUBKEY(key, nullptr);
    if (n <= 0) return std::nullopt;
    Data out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509_PUBKEY(key, &p);
    return out;
}

std::optional<std::vector<Data>> verifiedCertificateChain(const std::vector<Data>& chain, const std::string& host,
                                                          const std::vector<Data>* anchors) {
    if (chain.empty()) return std::nullopt;
    X509Ptr leaf = parseDER(chain.front());
    if (!leaf) return std::nullopt;
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(sk_X509_new_null(),
                                                                         [](STACK_OF(X509) * s) { sk_X509_free(s); });
    // The stack holds bare pointers and frees only itself; these own the certificates. The context
    // is declared later, so it is destroyed before them.
    std::vector<X509Ptr> held;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        // A certificate that does not parse is left out rather than failing the chain; only the
        // leaf has to parse. The path is then sought without it.
        if (X509Ptr x = parseDER(chain[i])) {
            sk_X509_push(untrusted.get(), x.get());
            held.push_back(std::move(x));
        }
    }
    // The given anchors are the only ones trusted; any of them may end the
    // path, a leaf or an intermediate as well as a root.
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> own(nullptr, X509_STORE_free);
    X509_STORE* store = systemStore();
    if (anchors) {
        own.reset(X509_STORE_new());
        // The store takes its own reference, so `x` may go after each turn. Anchors that do not
        // parse are skipped; if none is left the store is empty and no chain verifies.
        for (const auto& der : *anchors)
            if (X509Ptr x = parseDER(der)) X509_STORE_add_cert(own.get(), x.get());
        store = own.get();
    }
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    if (!ctx || !X509_STORE_CTX_init(ctx.get(), store, leaf.get(), untrusted.get())) return std::nullopt;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    // Without this flag a path has to end at a self-signed root, and an anchor that is a leaf or
    // an intermediate could not end it.
    if (anchors) X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
    // The first call accepts only the text of an IP address. For any other host it fails, and the
    // text is set as a DNS name to match instead. An empty host sets neither, so no name is
    // checked.
    if (!host.empty() && !X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()))
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (X509_verify_cert(ctx.get()) != 1) return std::nullopt;
    std::vector<Data> verified;
    STACK_OF(X509)* path = X509_STORE_CTX_get0_chain(ctx.get());
    // The path belongs to the context, so each certificate is copied out as DER before the context
    // is freed.
    for (int i = 0; path && i < sk_X509_num(path); ++i) verified.push_back(toDER(sk_X509_value(path, i)));
    return verified;
}

TrustResult evaluateCertificateChain(const std::vector<Data>& chain, const std::string& host) {
    if (chain.empty()) return TrustResult::Invalid;
    // Tested apart because verifiedCertificateChain() returns nothing both for a leaf that does
    // not parse and for a chain that does not verify; only the second is recoverable.
    if (!parseDER(chain.front())) return TrustResult::FatalTrustFailure;
    return verifiedCertificateChain(chain, host, nullptr) ? TrustResult::Proceed : TrustResult::RecoverableTrustFailure;
}

std::optional<std::vector<Data>> ServerTrust::verifiedChainToAnchors(const std::vector<Data>& anchors) const {
    return verifiedCertificateChain(_chain, _host, &anchors);
}

std::optional<std::vector<Data>> ServerTrust::verifiedChainToSystemStore() const {
    return verifiedCertificateChain(_chain, _host, nullptr);
}

}  // namespace platform
