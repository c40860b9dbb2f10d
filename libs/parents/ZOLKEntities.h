// The records of the parents section's cache: promotions (ZOLKAdEntity), the
// maker's other applications (ZOLKMoreAppsEntity), companies and the maker's
// applications. Each is made or refreshed from a back-end dictionary by its
// class operation, which looks the record up by its object id, rewrites it
// only when the reply's "updatedAt" differs from the stored one, saves, and
// for promotions and promoted applications downloads the media again.
//
//   platform::Ref<ZOLKAdEntity> ad = ZOLKAdEntity::adWithDictionary(boardEntry);
//   if (ad->isActive() && !ad->isExpired()) list.push_back(ad);
//
// A dictionary that stands for another object may be a pointer ("__type",
// "className", "objectId" only): a record that exists keeps its attributes
// then, and a new one holds only its id until a full object arrives.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "parents/ZOLKCoreDataManager.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/Operation.h"

class ZOLKCompanyEntity;
class ZOLKAppEntity;

// Relations shared by promotions and promoted applications.
class ZOLKBoardRecord : public ZOLKManagedObject {
public:
    platform::Ref<ZOLKAppEntity> parentApp() const;
    platform::Ref<ZOLKCompanyEntity> parentCompany() const;
    // The "url" member of the dictionary's member `key`, or nothing.
    static std::optional<std::string> getUrlStringFromDictionary(const platform::Value& dictionary,
                                                                 const std::string& key);
    // The media addresses of this record, for the media sweep.
    virtual std::vector<std::string> mediaURLs() const = 0;

    // Deletes the files of the media folder that no stored promotion or
    // promoted application refers to any more.
    static void sweepMedia();
    // Deletes the temporary files of downloads that were cut short (the
    // program killed mid-download), sparing the ones being written now.
    static void sweepPartialDownloads();
    // The queue of the parents section's requests and downloads.
    static platform::OperationQueue* operationQueue();

    // The largest media file kept; a longer download fails (logged).
    static constexpr std::size_t kMaxMediaBytes = 64 * 1024 * 1024;
    using MediaDone = std::function<void(const std::optional<std::string>& path)>;
    // Fetches `url` into its cache file (GlobalFunctions::cacheFilePathForURL):
    // streamed to disk, checked to be a picture when `image`, and renamed
    // into place with the bytes as received; failures leave no file. `done`
    // gets the file, or nothing, on the main queue.
    static void downloadMedia(const std::string& url, bool image, MediaDone done = {});
};

class ZOLKCompanyEntity : public ZOLKManagedObject {
public:
    static constexpr const char* kEntityName = "ZOLKCompanyEntity";
    const char* entityName() const override { return kEntityName; }
    static ZOLKCompanyEntity* companyWithDictionary(const platform::Value& dictionary);
    void updateWithDictionary(const platform::Value& dictionary);

    std::optional<std::string> companyName() const { return string("companyName"); }
    std::optional<std::string> class_Name() const { return string("class_Name"); }
};

class ZOLKAppEntity : public ZOLKManagedObject {
public:
    static constexpr const char* kEntityName = "ZOLKAppEntity";
    const char* entityName() const override { return kEntityName; }
    static ZOLKAppEntity* appWithDictionary(const platform::Value& dictionary);
    void updateWithDictionary(const platform::Value& dictionary);

    std::optional<std::string> name() const { return string("name"); }
    std::optional<std::string> summary() const { return string("summary"); }
    std::optional<std::string> storeIdentifier() const { return string("storeIdentifier"); }
};

class ZOLKAdEntity : public ZOLKBoardRecord {
public:
    static constexpr const char* kEntityName = "ZOLKAdEntity";
    const char* entityName() const override { return kEntityName; }
    // From a board entry: {"promotion": {...}, "application": {...}}.
    static ZOLKAdEntity* adWithDictionary(const platform::Value& boardEntry);
    void updateWithDictionary(const platform::Value& boardEntry);

    // Not yet begun, or past the end day.
    bool isExpired() const;
    bool isFeaturedValid() const;
    // The two carousel media of this device, landscape first (absent ones
    // are left out).
    std::vector<std::string> imageURLs() const;
    void downloadResources();
    std::vector<std::string> mediaURLs() const override;

    std::optional<std::string> title() const { return string("title"); }
    std::optional<std::string> featured() const { return string("featured"); }
    std::optional<std::string> featureText() const { return string("featureText"); }
    std::optional<std::string> mediaType() const { return string("mediaType"); }
    std::optional<std::string> outlink() const { return string("outlink"); }
    std::optional<std::string> linkType() const { return string("linkType"); }
    std::optional<std::string> iPadFeatureImage() const { return string("iPadFeatureImage"); }
    std::optional<std::string> iPadRetinaFeatureImage() const { return string("iPadRetinaFeatureImage"); }
    std::optional<std::string> iPhoneFeatureImage() const { return string("iPhoneFeatureImage"); }
    std::optional<std::string> startDate() const { return string("startDate"); }
    std::optional<std::string> endDate() const { return string("endDate"); }
};

class ZOLKMoreAppsEntity : public ZOLKBoardRecord {
public:
    static constexpr const char* kEntityName = "ZOLKMoreAppsEntity";
    const char* entityName() const override { return kEntityName; }
    // From a board entry: {"morefunapp": {...}, "application": {...}}.
    static ZOLKMoreAppsEntity* moreAppsWithDictionary(const platform::Value& boardEntry);
    void updateWithDictionary(const platform::Value& boardEntry);

    bool isOnAppStore() const { return truthValue(ioas()); }
    bool isMatchTheDevice() const;
    // The part after the last "/id", cut at the first "?" after it.
    static std::string appIDWithLinkString(const std::string& link);
    // The store lookup address of a store id: the configuration's
    // "StoreLookup" with "?id=" and the id. Nothing unless the id is all
    // digits and the address is HTTPS (plain HTTP only to this machine).
    static std::optional<std::string> lookupURLForStoreID(const std::string& storeID);
    void downloadImages();
    std::vector<std::string> mediaURLs() const override;

    std::optional<std::string> name() const { return string("name"); }
    std::optional<std::string> ioas() const { return string("ioas"); }
    std::optional<std::string> appStoreLink() const { return string("appStoreLink"); }
    std::optional<std::string> outlink() const { return string("outlink"); }
    std::optional<std::string> platForm() const { return string("platForm"); }
    std::optional<std::string> shortcut() const { return string("shortcut"); }
    std::optional<std::string> artwork100URL() const { return string("artwork100URL"); }
};
