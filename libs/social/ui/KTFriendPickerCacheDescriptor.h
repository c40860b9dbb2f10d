// Warms the response cache with a user's friend list (every page) before a
// friend picker shows it (see KTPickerCacheDescriptor.h).
//
//   platform::Ref<KTFriendPickerCacheDescriptor> descriptor = KTFriendPickerViewController::cacheDescriptor();
//   descriptor->prefetchAndCacheForSession(session);
//   ... later: picker->configureUsingCachedDescriptor(descriptor.get()); picker->loadData();
#pragma once

#include <optional>
#include <set>
#include <string>

#include "social/ui/KTPickerCacheDescriptor.h"

class KTFriendPickerCacheDescriptor : public KTPickerCacheDescriptor {
public:
    bool init() { return initWithUserIDFieldsForRequest(std::nullopt, std::nullopt); }
    bool initWithUserID(const std::optional<std::string>& userID) {
        return initWithUserIDFieldsForRequest(userID, std::nullopt);
    }
    bool initWithFieldsForRequest(const std::optional<std::set<std::string>>& fields) {
        return initWithUserIDFieldsForRequest(std::nullopt, fields);
    }
    bool initWithUserIDFieldsForRequest(const std::optional<std::string>& userID,
                                        const std::optional<std::set<std::string>>& fields);

    const std::set<std::string>& fieldsForRequest() const { return _fieldsForRequest; }
    // Nothing: the session's user.
    const std::optional<std::string>& userID() const { return _userID; }
    bool usePageLimitOfOne() const { return _usePageLimitOfOne; }
    void setUsePageLimitOfOne() { _usePageLimitOfOne = true; }

    // Nothing without a session.
    void prefetchAndCacheForSession(KTSession* session) override;

protected:
    ~KTFriendPickerCacheDescriptor() override = default;

private:
    std::set<std::string> _fieldsForRequest;
    std::optional<std::string> _userID;
    bool _usePageLimitOfOne = false;
};
