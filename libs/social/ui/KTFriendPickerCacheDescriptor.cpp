/*
 * Fetches a friend list ahead of time by building its request through the picker's own request
 * builder and running it with a data source that has no table. Initialising again resets the fetch
 * state and the page limit.
 */
#include "social/ui/KTFriendPickerCacheDescriptor.h"

#include "social/ui/KTFriendPickerViewController.h"

bool KTFriendPickerCacheDescriptor::initWithUserIDFieldsForRequest(const std::optional<std::string>& userID,
                                                                   const std::optional<std::set<std::string>>& fields) {
    _fieldsForRequest = fields.value_or(std::set<std::string>{});
    _userID = userID;
    resetFetchState();
    _usePageLimitOfOne = false;
    return true;
}

void KTFriendPickerCacheDescriptor::prefetchAndCacheForSession(KTSession* session) {
    if (!session) return;
    auto dataSource =
        platform::make<KTGraphObjectTableDataSource>([](KTGraphObjectTableDataSource& s) { return s.init(); });
    dataSource->setGroupByField("name");
    platform::Ref<KTRequest> request = KTFriendPickerViewController::requestWithUserID(
        _userID.value_or("me"), _fieldsForRequest, dataSource.get(), session);
    if (_usePageLimitOfOne) request->parameters()["limit"] = "1";
    // The picker loads with this same cache identity; under a different one it would not find
    // these pages.
    runPrefetch(session, dataSource.get(), KTGraphObjectPagingModeImmediateViewless, request.get(),
                KTFriendPickerViewController::kCacheIdentity);
}
