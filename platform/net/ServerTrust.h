// Server trust and the pieces certificate pinning is made of.
//
// A ServerTrust is what a TLS server showed: its certificate chain (leaf
// first, DER bytes) and the host it was asked for. evaluate() checks the
// chain against the system's certificate store and the host name, the way a
// connection does by default. Pinning compares certificates or their public
// keys with ones the program ships. A server can send any certificate it
// likes, the pinned one included, so pinning asks for a verified path from
// the server's certificate to a pinned one (and the host name), never for a
// pinned certificate merely among those sent:
//
//   auto der = platform::certificateDataFromFile(path);      // ".cer": DER or PEM
//   auto key = platform::publicKeyOfCertificate(*der);       // SubjectPublicKeyInfo
//   bool pinned = trust->verifiedChainToAnchors({*der}).has_value();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Object.h"

namespace platform {

// The platform's trust results, by their numbers.
enum class TrustResult : std::int32_t {
    Invalid = 0,
    Proceed = 1,
    Deny = 3,
    Unspecified = 4,
    RecoverableTrustFailure = 5,
    FatalTrustFailure = 6,
    OtherError = 7,
};

class ServerTrust : public Object {
public:
    // `chain` leaf first. `evaluation` is the outcome of checking the chain
    // against the system store and `host` (made by the connection, which has
    // the store at hand; see evaluateCertificateChain).
    bool initWithChain(std::vector<Data> chain, std::string host, TrustResult evaluation);

    std::size_t certificateCount() const { return _chain.size(); }
    const Data& certificateAtIndex(std::size_t i) const { return _chain.at(i); }
    const std::vector<Data>& certificates() const { return _chain; }
    const std::string& host() const { return _host; }
    // Proceed (1) when the system store vouches for the chain and it names
    // the host; RecoverableTrustFailure (5) otherwise.
    TrustResult evaluate() const { return _evaluation; }
    // The path from the server's certificate (leaf first) to one of
    // `anchors` (DER), each of which may end it, leaf, intermediate or root:
    // signatures, validity and the host name checked, the other certificates
    // the server sent usable as intermediates. Nothing when there is none.
    std::optional<std::vector<Data>> verifiedChainToAnchors(const std::vector<Data>& anchors) const;
    // The same against the system's certificate store.
    std::optional<std::vector<Data>> verifiedChainToSystemStore() const;

private:
    std::vector<Data> _chain;
    std::string _host;
    TrustResult _evaluation = TrustResult::Invalid;
};

// A certificate's DER bytes from a ".cer" file, which may hold DER or PEM.
std::optional<Data> certificateDataFromFile(const std::string& path);
std::optional<Data> certificateDataFromBytes(const Data& bytes);
// The certificate's public key as DER SubjectPublicKeyInfo bytes; two keys
// are the same key exactly when these bytes are equal. Nothing for bytes
// that are no certificate.
std::optional<Data> publicKeyOfCertificate(const Data& certificateDER);
// The verified path from the chain's leaf to an anchor (leaf first, DER) of
// the system's store, or of `anchors` when given; `host` is checked when not
// empty. Nothing when the chain does not verify.
std::optional<std::vector<Data>> verifiedCertificateChain(const std::vector<Data>& chain, const std::string& host,
                                                          const std::vector<Data>* anchors);
// Checks a chain (leaf first, DER) against the system's certificate store
// and, when `host` is not empty, the host name or IP address.
TrustResult evaluateCertificateChain(const std::vector<Data>& chain, const std::string& host);

}  // namespace platform
