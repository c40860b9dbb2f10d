// The friends to whom the user lets the application's requests go without
// showing the request dialog ("frictionless" recipients). The web dialog asks
// it whether all of a request's recipients are allowed, so as to load that
// dialog invisibly; the list comes from the graph path
// "me/apprequestformerrecipients" or from a finished dialog's final address.
//
//   auto settings = platform::make<KTFrictionlessRequestSettings>();
//   settings->enableWithKith(&legacySession);          // fetches the list
//   if (settings->isFrictionlessEnabledForRecipients({"12", 34})) ...
//
// Main thread only.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "social/session/KTRequest.h"

// What the settings need of the legacy session object: a legacy request for
// a graph path that reports to a delegate. The request starts at once.
class KTLegacyGraphRequesting {
public:
    virtual platform::Ref<KTRequest> requestWithGraphPath(const std::string& graphPath,
                                                          KTRequestDelegate* delegate) = 0;

protected:
    ~KTLegacyGraphRequesting() = default;
};

class KTFrictionlessRequestSettings : public platform::Object, public KTRequestDelegate {
public:
    // Enables the settings once; with a session, fetches the list.
    void enableWithKith(KTLegacyGraphRequesting* kith);
    void reloadRecipientCacheWithKith(KTLegacyGraphRequesting* kith);
    // The list becomes `recipients` (empty for nothing).
    void updateRecipientCacheWithRecipients(const std::optional<std::vector<std::string>>& recipients);
    // The list becomes the "recipient_id" of each element of the answer's "data".
    void updateRecipientCacheWithRequestResult(const platform::Value& result);
    // White space around the id does not count.
    bool isFrictionlessEnabledForRecipient(const std::string& recipient) const;
    // Strings and numbers; any other element raises
    // "NSInvalidArgumentException". True for an empty list.
    bool isFrictionlessEnabledForRecipients(const platform::Value::Array& recipients) const;

    bool enabled() const { return _enabled; }
    const std::vector<std::string>& allowedRecipients() const { return _allowedRecipients; }
    const std::vector<std::string>& recipientIDs() const { return _allowedRecipients; }
    KTRequest* activeRequest() const { return _activeRequest.get(); }

    // The answer of the list's request.
    void requestDidLoad(KTRequest* request, const KTGraphValue& result) override;
    void requestDidFailWithError(KTRequest* request, const platform::Error& error) override;

protected:
    ~KTFrictionlessRequestSettings() override;

private:
    // Replacing the request in flight stops its answer from reaching here.
    void setActiveRequest(platform::Ref<KTRequest> request);

    bool _enabled = false;
    std::vector<std::string> _allowedRecipients;
    platform::Ref<KTRequest> _activeRequest;
};
