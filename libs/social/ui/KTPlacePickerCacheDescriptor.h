// Warms the response cache with the first page of a place search before a
// place picker shows it (see KTPickerCacheDescriptor.h).
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>

#include "social/ui/KTPickerCacheDescriptor.h"

// A point on the earth, in degrees.
struct KTLocationCoordinate2D {
    double latitude = 0;
    double longitude = 0;
    bool operator==(const KTLocationCoordinate2D&) const = default;
};

class KTPlacePickerCacheDescriptor : public KTPickerCacheDescriptor {
public:
    static constexpr std::int64_t kDefaultRadiusInMeters = 1000;
    static constexpr std::int64_t kDefaultResultsLimit = 100;

    // A radius below 1 searches 1000 m, a limit below 1 asks for 100.
    bool initWithLocationCoordinate(KTLocationCoordinate2D coordinate, std::int64_t radiusInMeters,
                                    const std::optional<std::string>& searchText, std::int64_t resultsLimit,
                                    const std::set<std::string>& fieldsForRequest);

    KTLocationCoordinate2D locationCoordinate() const { return _locationCoordinate; }
    std::int64_t radiusInMeters() const { return _radiusInMeters; }
    std::int64_t resultsLimit() const { return _resultsLimit; }
    const std::optional<std::string>& searchText() const { return _searchText; }
    const std::set<std::string>& fieldsForRequest() const { return _fieldsForRequest; }

    // Nothing without a session.
    void prefetchAndCacheForSession(KTSession* session) override;

protected:
    ~KTPlacePickerCacheDescriptor() override = default;

private:
    KTLocationCoordinate2D _locationCoordinate;
    std::int64_t _radiusInMeters = kDefaultRadiusInMeters;
    std::int64_t _resultsLimit = kDefaultResultsLimit;
    std::optional<std::string> _searchText;
    std::set<std::string> _fieldsForRequest;
};
