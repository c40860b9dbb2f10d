// An account store as a device whose settings hold the network's account
// would have: the account type known and granted, one account whose
// credential holds a token. It answers on the global queue, as a platform's
// store answers on threads of its own; what it was asked is counted on the
// main thread, where the adapter asks.
//
//   auto store = platform::make<social_test::TestAccountStore>();
//   store->renewResult = KTSystemAccountCredentialRenewResultRejected;
//   social_test::useAccountStore(store.get());   // the shared adapter's
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/DispatchQueue.h"
#include "social/session/KTSystemAccountStoreAdapter.h"

namespace social_test {

class TestAccountStore : public KTSystemAccountStore {
public:
    bool typeExists = true;
    bool granted = true;
    std::vector<std::optional<std::string>> tokens{"system-token"};
    // How a renewal ends; a renewal that ends "renewed" puts renewedToken in
    // the first account, when one is given.
    KTSystemAccountCredentialRenewResult renewResult = KTSystemAccountCredentialRenewResultRenewed;
    std::optional<platform::Error> renewError;
    std::optional<std::string> renewedToken;
    // How an access request ends.
    bool grantAccess = true;
    std::optional<platform::Error> accessError;

    int renewals = 0;
    std::vector<AccessOptions> accessRequests;

    bool hasAccountType() const override { return typeExists; }
    bool accessGranted() const override { return granted; }
    std::vector<std::optional<std::string>> accountTokens() const override { return tokens; }
    void requestAccess(const AccessOptions& options, AccessCompletion completion) override {
        accessRequests.push_back(options);
        if (grantAccess) granted = true;
        platform::DispatchQueue::global()->async(
            [completion, granting = grantAccess, error = accessError] { completion(granting, error); });
    }
    void renewCredentials(RenewCompletion completion) override {
        ++renewals;
        if (renewResult == KTSystemAccountCredentialRenewResultRenewed && renewedToken && !tokens.empty())
            tokens.front() = renewedToken;
        platform::DispatchQueue::global()->async(
            [completion, result = renewResult, error = renewError] { completion(result, error); });
    }
};

// Makes an adapter over `store` the shared one (null: the platform's, which
// has no store).
inline void useAccountStore(KTSystemAccountStore* store) {
    if (!store) return KTSystemAccountStoreAdapter::setSharedInstance(nullptr);
    auto adapter = platform::make<KTSystemAccountStoreAdapter>(
        [&](KTSystemAccountStoreAdapter& a) { return a.initWithAccountStore(store); });
    KTSystemAccountStoreAdapter::setSharedInstance(adapter.get());
}

}  // namespace social_test
