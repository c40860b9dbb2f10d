// The one object through which the game talks to the parents section. The
// game registers the application at launch, makes its splash layer the
// delegate, opens the parents screen through it when the lock bar has been
// held long enough, ends it when play begins, and sends every analytics event
// through trackCategory.
//
//   auto* lib = ZOLKParentsSectionLib::sharedInstance();
//   lib->setDelegate(splashLayer);
//   lib->registerApplication();
//   lib->trackCategory("Balloon popped", std::nullopt, "sheep", 1);
//   lib->showParentsSecionWithController(rootViewController);
//   lib->destroy();                                      // when play begins
//
// Registration reads the configuration, sets up the analytics client, fills
// the lists from the local cache at once (posting the notifications below
// when there are promotions) and fetches the promotions and the maker's other
// applications from the back end; a list the back end does not give (no
// answer, an HTTP failure, a reply that is not JSON, has no "results" array
// or entries that cannot be read) stays the cache's. Every list becomes
// final once: its flag is set, and for the promotions, unless the list shown
// from the cache is the final one already, "ZOLKAdDataLoadedNotification"
// and then, with the featured list rebuilt, "ZOLKFeatureDataLoadedNotification"
// are posted (no object, no details). Main thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "parents/ZOLKEntities.h"
#include "platform/foundation/Error.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Value.h"
#include "platform/ui/ViewController.h"

inline constexpr const char* kZOLKAdDataLoadedNotification = "ZOLKAdDataLoadedNotification";
inline constexpr const char* kZOLKFeatureDataLoadedNotification = "ZOLKFeatureDataLoadedNotification";
// The user default whose false value opts the analytics client out.
inline constexpr const char* kZOLKAllowTrackingKey = "allowTracking";

// Told when the parents screen has closed. Optional: a delegate that does not
// implement it answers false to implementsParentsSectionDidDismiss.
class ZOLKParentsSectionDelegate {
public:
    virtual ~ZOLKParentsSectionDelegate() = default;
    virtual bool implementsParentsSectionDidDismiss() const { return false; }
    virtual void parentsSectionDidDismiss() {}
};

class ZOLKParentsSectionLib : public platform::Object {
public:
    using Number = std::optional<double>;
    using OptionalString = std::optional<std::string>;

    // The records a list of the back end gives that are read; past them, the
    // first ones are kept and one line logged. The carousel shows one
    // promotion a page with a dot for each, the more apps page a tile for
    // each application: real lists hold a handful to a few dozen.
    static constexpr std::size_t kMaxAds = 32;
    static constexpr std::size_t kMaxMoreApps = 100;
    static constexpr std::size_t kMaxCompanies = 100;
    static constexpr std::size_t kMaxCompanyApps = 100;

    static ZOLKParentsSectionLib* sharedInstance();
    // Drops the shared instance (tests start afresh with it).
    static void purgeSharedInstance();

    ZOLKParentsSectionLib() = default;
    bool init() { return true; }

    void registerApplication();
    // The same with the given application id; the download starts on a
    // background queue and its results arrive on the main queue.
    void registerApplicationWithID(const std::string& appID);
    void registerPAI();
    void downloadAppData();
    void fetchAdsData();
    void fetchMoreAppsData();
    void readAdCacheData();
    void readMoreAppsCacheData();
    void filterFeatureAds();
    void fetchCompanyListSuccess(std::function<void(const std::vector<platform::Ref<ZOLKCompanyEntity>>&)> success,
                                 std::function<void(const platform::Error&)> failure);
    void fetchCompanyAppListWithID(const std::string& companyID,
                                   std::function<void(const std::vector<platform::Ref<ZOLKAppEntity>>&)> success,
                                   std::function<void(const platform::Error&)> failure);
    // Presents a new parents screen (ZOLKParentViewController) modally from
    // `controller`, animated. The selector's spelling is the one the game
    // calls.
    void showParentsSecionWithController(platform::ViewController* controller);
    // One event hit through the analytics client's default tracker, then a
    // dispatch. Absent arguments are not sent.
    void trackCategory(const OptionalString& category, const OptionalString& action, const OptionalString& label,
                       Number value);
    // Ends the library for the rest of the run; analytics keeps working.
    void destroy();

    ZOLKParentsSectionDelegate* delegate() const { return _delegate; }
    // Not retained: the delegate clears itself before it goes.
    void setDelegate(ZOLKParentsSectionDelegate* delegate) { _delegate = delegate; }
    const platform::Value& configuration() const { return _configuration; }
    const std::optional<std::string>& appID() const { return _appID; }
    bool getAdsFinished() const { return _getAdsFinished; }
    bool getMoreAppsFinished() const { return _getMoreAppsFinished; }
    // Null after destroy.
    const std::vector<platform::Ref<ZOLKAdEntity>>* adList() const { return _adList ? &*_adList : nullptr; }
    const std::vector<platform::Ref<ZOLKAdEntity>>* featureList() const {
        return _featureList ? &*_featureList : nullptr;
    }
    const std::vector<platform::Ref<ZOLKMoreAppsEntity>>* moreAppList() const {
        return _moreAppList ? &*_moreAppList : nullptr;
    }

protected:
    ~ZOLKParentsSectionLib() override;

private:
    void prepareRegistration();
    void finishAds(const platform::Value* reply);
    void finishMoreApps(const platform::Value* reply);
    void sortAds();
    void sortMoreApps();
    void postAdsLoaded();

    ZOLKParentsSectionDelegate* _delegate = nullptr;
    platform::Value _configuration;
    std::optional<std::string> _appID;
    bool _getAdsFinished = false;
    bool _getMoreAppsFinished = false;
    bool _observing = false;
    std::optional<std::vector<platform::Ref<ZOLKAdEntity>>> _adList;
    std::optional<std::vector<platform::Ref<ZOLKAdEntity>>> _featureList;
    std::optional<std::vector<platform::Ref<ZOLKMoreAppsEntity>>> _moreAppList;
};
