/*
 * Holds the parameters of one place search and can run that search ahead of time. The prefetch
 * reads only the stored values, so initWithLocationCoordinate() has to come first. The request
 * comes from the picker's own static builder and runs under the picker's cache identity, so that a
 * picker configured from this descriptor can match the stored response.
 */
#include "social/ui/KTPlacePickerCacheDescriptor.h"

#include "social/ui/KTPlacePickerViewController.h"

bool KTPlacePickerCacheDescriptor::initWithLocationCoordinate(KTLocationCoordinate2D coordinate,
                                                              std::int64_t radiusInMeters,
                                                              const std::optional<std::string>& searchText,
                                                              std::int64_t resultsLimit,
                                                              const std::set<std::string>& fieldsForRequest) {
    _locationCoordinate = coordinate;
    // The replaced value is the one stored: a radius of 0 reads back as 1000, and a picker
    // configured from here takes over 1000 too.
    _radiusInMeters = radiusInMeters < 1 ? kDefaultRadiusInMeters : radiusInMeters;
    _resultsLimit = resultsLimit < 1 ? kDefaultResultsLimit : resultsLimit;
    _searchText = searchText;
    _fieldsForRequest = fieldsForRequest;
    resetFetchState();
    return true;
}

void KTPlacePickerCacheDescriptor::prefetchAndCacheForSession(KTSession* session) {
    if (!session) return;
    auto dataSource =
        platform::make<KTGraphObjectTableDataSource>([](KTGraphObjectTableDataSource& s) { return s.init(); });
    platform::Ref<KTRequest> request = KTPlacePickerViewController::requestForPlacesSearchAtCoordinate(
        _locationCoordinate, _radiusInMeters, _resultsLimit, _searchText, _fieldsForRequest, dataSource.get(), session);
    // Only the first page: no table asks for more.
    runPrefetch(session, dataSource.get(), KTGraphObjectPagingModeAsNeeded, request.get(),
                KTPlacePickerViewController::kCacheIdentity);
}
