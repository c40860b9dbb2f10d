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

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "parents/ZOLKCoreDataManager.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/MediaUse.h"
#include "platform/foundation/Operation.h"
#include "platform/ui/Image.h"
#include "platform/ui/OutsidePicture.h"

class ZOLKCompanyEntity;
class ZOLKAppEntity;

// The bytes a record's string attribute keeps of what the back end (or the
// store lookup) sends. The screens show a name on one line, a description
// or feature text in a few; real ones are a fraction of these. Text past
// its bound is cut at a character boundary; an address past its bound is
// left out (cut, it would be another); a record whose id is past its bound
// is no record.
struct ZOLKFieldBounds {
    static constexpr std::size_t kMaxIdBytes = 128;
    // Names, titles, types, flags and dates.
    static constexpr std::size_t kMaxNameBytes = 256;
    // Descriptions, feature text, addresses of companies.
    static constexpr std::size_t kMaxTextBytes = 4096;
    // Picture, movie, store and link addresses.
    static constexpr std::size_t kMaxAddressBytes = 2048;

    // `value` within the bound of `attribute`, as a record keeps it: what
    // the back end sends and what the cache file gives back (written by an
    // older version, or by anything that can write the home) pass the same.
    static platform::Value bounded(std::string_view attribute, platform::Value value);
    // An object id that can key a record: not empty and within kMaxIdBytes.
    static bool isUsableId(std::string_view objectId) { return !objectId.empty() && objectId.size() <= kMaxIdBytes; }
};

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
    // The largest picture file kept. What a picture may show is its use's
    // (platform::MediaUse, named by the view that shows it: a carousel page,
    // the banner, a More Apps tile), checked by its header.
    static constexpr std::size_t kMaxPictureBytes = 16 * 1024 * 1024;
    // The media folder's bytes: the media of the bounded lists
    // (ZOLKParentsSectionLib::kMaxAds promotions and kMaxMoreApps
    // applications), with room for a few movies. It counts the downloads
    // under way: each reserves its kind's largest file (kMaxPictureBytes or
    // kMaxMediaBytes) before it starts, and waits while the folder's files
    // and the others' reservations leave no room for it; one that the
    // folder's files alone leave no room for is not started (logged, and
    // failed for the run).
    static constexpr std::uintmax_t kMaxMediaFolderBytes = 256ull * 1024 * 1024;

    using MediaDone = std::function<void(const std::optional<std::string>& path)>;
    // What a download brings: a picture shown as its use, or (nothing) a
    // movie.
    using PictureUse = std::optional<platform::MediaUse>;
    // Fetches `url` into its cache file (GlobalFunctions::cacheFilePathForURL):
    // within the media folder's bound, streamed to disk, checked by its
    // header to be a picture its use shows when `picture` names one, and
    // renamed into place with the bytes as received; failures leave no file. `done` gets the file,
    // or nothing, on the main queue. A second call for an address being
    // downloaded joins the download under way; an address that failed or
    // was refused in this run fails at once, without a request, until
    // forgetFailedDownloads().
    static void downloadMedia(const std::string& url, const PictureUse& picture, MediaDone done = {});
    // Keeps `bytes`, a picture a page fetched from `url` itself, in its
    // cache file as they came, checked like a downloaded picture and within
    // the media folder's bound (not kept when there is no room); written
    // off the main thread.
    static void keepPicture(const std::string& url, platform::Data bytes, const platform::MediaUse& use);
    // Forgets the failures and refusals downloadMedia remembers (a new
    // registration).
    static void forgetFailedDownloads();
    // True when `url` failed or was refused in this run.
    static bool hasFailedDownload(const std::string& url);
    // Refused media are those whose bytes came and are not shown: a picture
    // past what its view shows or no picture at all, a file past its kind's
    // largest, a movie that cannot be played. Asking again would bring the
    // same bytes, so no page asks for them again in this run.
    // refuseMedia remembers one (logged with `reason`), from any thread.
    static void refuseMedia(const std::string& url, const std::string& reason);
    static bool isRefusedMedia(const std::string& url);
    // The media folder's bytes held for the downloads under way.
    static std::uintmax_t reservedMediaBytes();
    // What a file's header says of it for a use.
    enum class PictureCheck {
        Usable,
        Refused,     // no picture the use shows: the bytes' doing (logged)
        Unreadable,  // the file could not be read, which says nothing of its bytes
    };
    // The file's header checked against `use` (platform::OutsidePicture::check:
    // a format the program reads, a size the use can be scaled down to);
    // logs why not, naming `name`.
    static PictureCheck checkPicture(const std::string& path, const std::string& name, const platform::MediaUse& use);
    // What loadPicture brings: the picture, or why there is none. A result
    // whose decoder could not run (couldNotRun) says nothing of the file:
    // its caller keeps it, refuses nothing, and asks again later.
    using PictureDone = std::function<void(const platform::OutsidePicture::Result& result)>;
    // Turns the kept picture of `path` into pixels for `use` through the one
    // place (platform::OutsidePicture: off the main thread, in a bounded
    // child, at most the use's size, at the screen's scale); `done` gets the
    // result (a refusal logged) on the main queue.
    static void loadPicture(const std::string& path, const platform::MediaUse& use, PictureDone done);
    // The wait before a picture or movie whose decoder could not run is
    // asked for again: short at first, doubled at each try that still
    // could not run, up to the longest; no page spins while no helper runs.
    static constexpr double kFirstRetryWait = 1;
    static constexpr double kLongestRetryWait = 30;
    static double nextRetryWait(double wait) {
        return wait < kFirstRetryWait ? kFirstRetryWait : std::min(2 * wait, kLongestRetryWait);
    }
    // loadPicture, asked again after a wait each time its decoder could not
    // run, for as long as `wanted` holds (asked on the main thread). `done`
    // gets the picture or the refusal, or the last could-not-run once
    // `wanted` no longer holds.
    static void loadPictureWhenItRuns(const std::string& path, const platform::MediaUse& use,
                                      std::function<bool()> wanted, PictureDone done);

private:
    // Reserves the download's room in the media folder and starts it, or
    // holds it until room comes back.
    static void startDownload(const std::string& url, const PictureUse& picture);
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
