// A screen that searches the graph service for places around a coordinate,
// optionally narrowed by a search text, and lets the user pick one. Places
// keep the service's order in one list, with picture, name and a subtitle of
// category and visitor count; further pages come as the user scrolls to the
// end.
//
// Searching while the user types: call loadData() on every change. The
// first call searches at once and starts a 2 s throttle; calls while it runs
// only note that the text changed, and each tick searches again with the
// latest text when it changed, else stops the throttle:
//
//   idle --loadData--> searching --loadData--> changed --tick--> searching --tick--> idle
//
// so at most one search starts per 2 s and the last text is always searched.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "platform/foundation/Timer.h"
#include "social/ui/KTGraphObjectPickerViewController.h"
#include "social/ui/KTPlacePickerCacheDescriptor.h"

class KTPlacePickerViewController;

// All optional; sent to the picker's delegate when it is one of these.
class KTPlacePickerDelegate : public KTViewControllerDelegate {
public:
    virtual void placePickerViewControllerSelectionDidChange(KTPlacePickerViewController*) {}
    // Nothing: not answered, every place is listed.
    virtual std::optional<bool> placePickerViewControllerShouldIncludePlace(KTPlacePickerViewController*,
                                                                            KTGraphObject* place) {
        (void)place;
        return std::nullopt;
    }
    virtual void placePickerViewControllerDataDidChange(KTPlacePickerViewController*) {}
    virtual void placePickerViewControllerHandleError(KTPlacePickerViewController*, const platform::Error& error) {
        (void)error;
    }

protected:
    ~KTPlacePickerDelegate() = default;
};

class KTPlacePickerViewController : public KTGraphObjectPickerViewController {
public:
    static constexpr const char* kCacheIdentity = "KTPlacePicker";
    static constexpr double kSearchThrottleInterval = 2.0;

    bool init() override;

    KTLocationCoordinate2D locationCoordinate() const { return _locationCoordinate; }
    void setLocationCoordinate(KTLocationCoordinate2D coordinate) { _locationCoordinate = coordinate; }
    std::int64_t radiusInMeters() const { return _radiusInMeters; }
    void setRadiusInMeters(std::int64_t radius) { _radiusInMeters = radius; }
    std::int64_t resultsLimit() const { return _resultsLimit; }
    void setResultsLimit(std::int64_t limit) { _resultsLimit = limit; }
    const std::optional<std::string>& searchText() const { return _searchText; }
    void setSearchText(const std::optional<std::string>& text) { _searchText = text; }
    // The one selected place, or null.
    KTGraphObject* selection() const;
    platform::Timer* searchTextChangedTimer() const { return _searchTextChangedTimer.get(); }

    // Raises KTInvalidOperationException() for a descriptor of another kind.
    void configureUsingCachedDescriptor(KTCacheDescriptor* descriptor);
    void loadData();
    void loadDataPostThrottleSkippingRoundTripIfCached(bool skip);
    void createSearchTextChangedTimer();
    void searchTextChangedTimerFired(platform::Timer* timer);
    void logAppEvents(bool cancelled) override;

    // Both autoreleased.
    static KTPlacePickerCacheDescriptor* cacheDescriptorWithLocationCoordinate(
        KTLocationCoordinate2D coordinate, std::int64_t radiusInMeters, const std::optional<std::string>& searchText,
        std::int64_t resultsLimit, const std::set<std::string>& fieldsForRequest);
    static KTRequest* requestForPlacesSearchAtCoordinate(KTLocationCoordinate2D coordinate, std::int64_t radiusInMeters,
                                                         std::int64_t resultsLimit,
                                                         const std::optional<std::string>& searchText,
                                                         const std::set<std::string>& fields,
                                                         KTGraphObjectTableDataSource* dataSource, KTSession* session);

    // The data source's questions.
    std::string graphObjectTableDataSourceTitleOfItem(KTGraphObjectTableDataSource*, KTGraphObject* item) override;
    std::optional<std::string> graphObjectTableDataSourceSubtitleOfItem(KTGraphObjectTableDataSource*,
                                                                        KTGraphObject* item) override;
    std::optional<std::string> graphObjectTableDataSourcePictureUrlOfItem(KTGraphObjectTableDataSource*,
                                                                          KTGraphObject* item) override;
    std::optional<bool> graphObjectTableDataSourceFilterIncludesItem(KTGraphObjectTableDataSource*,
                                                                     KTGraphObject* item) override;
    void graphObjectTableSelectionDidChange(KTGraphObjectTableSelection*) override;
    // The loader's news.
    void pagingLoaderWillLoadURL(KTGraphObjectPagingLoader*, const std::string& url) override;
    void pagingLoaderDidLoadData(KTGraphObjectPagingLoader*, KTGraphObject* page) override;
    void pagingLoaderDidFinishLoading(KTGraphObjectPagingLoader*) override;
    void pagingLoaderHandleError(KTGraphObjectPagingLoader*, const platform::Error& error) override;
    void pagingLoaderWasCancelled(KTGraphObjectPagingLoader*) override;

protected:
    ~KTPlacePickerViewController() override;

private:
    KTPlacePickerDelegate* placeDelegate() const { return dynamic_cast<KTPlacePickerDelegate*>(delegate()); }

    KTLocationCoordinate2D _locationCoordinate;
    std::int64_t _radiusInMeters = KTPlacePickerCacheDescriptor::kDefaultRadiusInMeters;
    std::int64_t _resultsLimit = KTPlacePickerCacheDescriptor::kDefaultResultsLimit;
    std::optional<std::string> _searchText;
    platform::Ref<platform::Timer> _searchTextChangedTimer;
    bool _hasSearchTextChangedSinceLastQuery = false;
};
