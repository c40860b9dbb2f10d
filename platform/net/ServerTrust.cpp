#include "platform/net/ServerTrust.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>

namespace platform {

namespace {

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr parseDER(const Data& der) {
    const unsigned char* p = der.data();
    return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

Data toDER(X509* x) {
    int n = i2d_X509(x, nullptr);
    if (n <= 0) return {};
    Data out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(x, &p);
    return out;
}

// The store of the system's trusted certificates, loaded once.
X509_STORE* systemStore() {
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
    X509_PUBKEY* key = X509_get_X509_PUBKEY(x.get());
    if (!key) return std::nullopt;
    int n = i2d_X509_PUBKEY(key, nullptr);
    if (n <= 0) return std::nullopt;
    Data out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509_PUBKEY(key, &p);
    return out;
}

TrustResult evaluateCertificateChain(const std::vector<Data>& chain, const std::string& host) {
    if (chain.empty()) return TrustResult::Invalid;
    X509Ptr leaf = parseDER(chain.front());
    if (!leaf) return TrustResult::FatalTrustFailure;
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    std::vector<X509Ptr> held;
    for (std::size_t i = 1; i < chain.size(); ++i) {
        if (X509Ptr x = parseDER(chain[i])) {
            sk_X509_push(untrusted, x.get());
            held.push_back(std::move(x));
        }
    }
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    bool ok = false;
    if (ctx && X509_STORE_CTX_init(ctx, systemStore(), leaf.get(), untrusted)) {
        X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx);
        X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
        if (!host.empty() && !X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()))
            X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
        ok = X509_verify_cert(ctx) == 1;
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    return ok ? TrustResult::Proceed : TrustResult::RecoverableTrustFailure;
}

}  // namespace platform
