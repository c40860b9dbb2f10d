#include "parents/ZOLKParentsSectionLib.h"

#include "parents/ZOLKParentViewController.h"

#include <algorithm>
#include <set>

#include "analytics/PAI.h"
#include "analytics/PAIDictionaryBuilder.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKAPI.h"
#include "parents/ZOLKParentViewController.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/UserDefaults.h"

namespace {

std::mutex gSharedMutex;
platform::SharedInstance<ZOLKParentsSectionLib> gSharedSectionLib;

// Sorting by string attributes: an absent value sorts after every present
// one, whichever the direction.
bool before(const std::optional<std::string>& a, const std::optional<std::string>& b, bool descending) {
    if (a && b) return descending ? *a > *b : *a < *b;
    return a.has_value() && !b.has_value();
}

// The board records of `appID` that the reply no longer lists go, with their
// media: the cache mirrors the last list the back end gave. Called within the
// list's batch, so that the list and what it withdraws are one save; the
// media follow once that save is written.
void pruneBoard(const char* entity, const std::string& appID, const std::set<std::string>& listed) {
    auto* store = ZOLKCoreDataManager::defaultManager();
    auto records = store->objectsForEntity(entity, ZOLKPredicate{"parentApp.objectId", appID}, {});
    if (!records) return;
    bool removed = false;
    for (const auto& record : *records) {
        if (!listed.contains(record->objectId().value_or("")) && record->string("parentApp") == appID) {
            store->deleteObject(record);
            removed = true;
        }
    }
    if (!removed) return;
    store->saveContext();
    store->afterSaves([] { ZOLKBoardRecord::sweepMedia(); });
}

// The first `bound` entries of a reply's "results", with one log line when
// the reply lists more.
std::vector<const platform::Value*> boundedResults(const platform::Value& results, std::size_t bound,
                                                   const char* what) {
    const std::size_t count = results.count();
    if (count > bound)
        platform::log("ZOLKParentsSectionLib: the back end listed %zu %s; the first %zu are kept", count, what, bound);
    std::vector<const platform::Value*> entries;
    entries.reserve(std::min(count, bound));
    for (std::size_t i = 0; i < count && i < bound; ++i) entries.push_back(&results[i]);
    return entries;
}

// The records of a board reply whose "results" entries (the first `bound`)
// all make records; nothing for any other reply. Entries that make no record
// leave the reply unread: nothing parsed is not "everything withdrawn", so
// nothing is pruned for it. The records are saved in one transaction, with
// the withdrawn ones (the caller's batch).
template <class T>
std::optional<std::vector<platform::Ref<T>>> readBoard(const platform::Value* reply, T* (*make)(const platform::Value&),
                                                       std::size_t bound, const char* what) {
    if (!reply || !(*reply)["results"].isArray()) return std::nullopt;
    try {
        const auto entries = boundedResults((*reply)["results"], bound, what);
        std::vector<platform::Ref<T>> records;
        records.reserve(entries.size());
        {
            ZOLKCoreDataManager::Batch batch(ZOLKCoreDataManager::defaultManager());
            for (const auto* entry : entries)
                if (auto record = make(*entry)) records.push_back(record);
        }
        if (records.size() != entries.size()) {
            platform::log("ZOLKParentsSectionLib: %zu of %zu %s could not be read; the cache is kept",
                          entries.size() - records.size(), entries.size(), what);
            return std::nullopt;
        }
        return records;
    } catch (const std::bad_alloc&) {
        platform::log("ZOLKParentsSectionLib: no memory to read the %s; the cache is kept", what);
        return std::nullopt;
    }
}

template <class T>
std::vector<std::string> idsOf(const std::vector<platform::Ref<T>>& records) {
    std::vector<std::string> ids;
    for (const auto& r : records) ids.push_back(r->objectId().value_or(""));
    return ids;
}

template <class T>
std::set<std::string> listedIds(const std::vector<platform::Ref<T>>& records) {
    std::set<std::string> ids;
    for (const auto& r : records)
        if (r) ids.insert(r->objectId().value_or(""));
    return ids;
}

}  // namespace

ZOLKParentsSectionLib* ZOLKParentsSectionLib::sharedInstance() {
    std::lock_guard lock(gSharedMutex);
    return gSharedSectionLib.get();
}

void ZOLKParentsSectionLib::purgeSharedInstance() {
    std::lock_guard lock(gSharedMutex);
    gSharedSectionLib.purge();
}

ZOLKParentsSectionLib::~ZOLKParentsSectionLib() {
    if (_observing) platform::NotificationCenter::defaultCenter()->removeObserver(this);
}

void ZOLKParentsSectionLib::prepareRegistration() {
    _getAdsFinished = false;
    _getMoreAppsFinished = false;
    // A download killed with the program left its temporary file.
    ZOLKBoardRecord::sweepPartialDownloads();
    // A new registration asks again for the media that failed before.
    ZOLKBoardRecord::forgetFailedDownloads();
    registerPAI();
}

void ZOLKParentsSectionLib::registerApplication() {
    _configuration = GlobalFunctions::getConfiguration();
    const auto& id = _configuration["Server"]["AppObjectID"];
    _appID = id.isString() ? std::optional<std::string>(id.string()) : std::nullopt;
    prepareRegistration();
    downloadAppData();
}

void ZOLKParentsSectionLib::registerApplicationWithID(const std::string& appID) {
    _configuration = GlobalFunctions::getConfiguration();
    _appID = appID;
    prepareRegistration();
    // The lists and the records belong to the main thread: the download is
    // started from the background queue, and its work is handed back here.
    platform::Ref<ZOLKParentsSectionLib> self(this);
    platform::DispatchQueue::global()->async(
        [self] { platform::DispatchQueue::main()->async([self] { self->downloadAppData(); }); });
}

void ZOLKParentsSectionLib::registerPAI() {
    std::string trackingId = _configuration["PAID"].string();
    auto* defaults = platform::UserDefaults::standardUserDefaults();
    defaults->registerDefaults(platform::Value::Dictionary{{kZOLKAllowTrackingKey, true}});
    auto* pai = PAI::sharedInstance();
    pai->setOptOut(!defaults->boolForKey(kZOLKAllowTrackingKey));
    pai->setTrackUncaughtExceptions(true);
    pai->setDispatchInterval(30);
    (void)pai->trackerWithTrackingId(trackingId);
}

void ZOLKParentsSectionLib::downloadAppData() {
    if (!_observing) {
        platform::NotificationCenter::defaultCenter()->addObserver(
            this, PF_SEL(ZOLKParentsSectionLib::filterFeatureAds), kZOLKAdDataLoadedNotification, nullptr);
        _observing = true;
    }
    // What the cache holds is shown at once; the back end's lists replace
    // it when they have been read, however long that takes.
    _adList.emplace();
    _moreAppList.emplace();
    readAdCacheData();
    readMoreAppsCacheData();
    sortAds();
    sortMoreApps();
    if (!_adList->empty()) postAdsLoaded();
    fetchAdsData();
    fetchMoreAppsData();
}

void ZOLKParentsSectionLib::fetchAdsData() {
    platform::Ref<ZOLKParentsSectionLib> self(this);
    ZOLKAPI::sharedInstance()->getAdListWithAppID(
        _appID.value_or(""), [self](const platform::Value& reply) { self->finishAds(&reply); },
        [self](const platform::Error&) { self->finishAds(nullptr); });
}

void ZOLKParentsSectionLib::fetchMoreAppsData() {
    platform::Ref<ZOLKParentsSectionLib> self(this);
    ZOLKAPI::sharedInstance()->getMoreFunAppListWithAppID(
        _appID.value_or(""), [self](const platform::Value& reply) { self->finishMoreApps(&reply); },
        [self](const platform::Error&) { self->finishMoreApps(nullptr); });
}

void ZOLKParentsSectionLib::finishAds(const platform::Value* reply) {
    if (!_adList) return;  // ended meanwhile
    const std::vector<std::string> shown = idsOf(*_adList);
    _adList->clear();
    std::optional<std::vector<platform::Ref<ZOLKAdEntity>>> records;
    {
        // One save for the list and what it withdraws, written off the main
        // thread once the batch ends.
        ZOLKCoreDataManager::Batch batch(ZOLKCoreDataManager::defaultManager());
        records = readBoard<ZOLKAdEntity>(reply, ZOLKAdEntity::adWithDictionary, kMaxAds, "promotions");
        if (records && _appID) pruneBoard(ZOLKAdEntity::kEntityName, *_appID, listedIds(*records));
    }
    if (records) {
        for (const auto& ad : *records)
            if (ad->isActive() && !ad->isExpired()) _adList->push_back(ad);
    } else {
        readAdCacheData();
    }
    sortAds();
    const bool wasFinished = _getAdsFinished;
    _getAdsFinished = true;
    // Screens showing the cache's list are told only when the list changed.
    if (!wasFinished && (shown.empty() || shown != idsOf(*_adList))) postAdsLoaded();
}

void ZOLKParentsSectionLib::finishMoreApps(const platform::Value* reply) {
    if (!_moreAppList) return;
    _moreAppList->clear();
    std::optional<std::vector<platform::Ref<ZOLKMoreAppsEntity>>> records;
    {
        ZOLKCoreDataManager::Batch batch(ZOLKCoreDataManager::defaultManager());
        records = readBoard<ZOLKMoreAppsEntity>(reply, ZOLKMoreAppsEntity::moreAppsWithDictionary, kMaxMoreApps,
                                                "applications");
        if (records && _appID) pruneBoard(ZOLKMoreAppsEntity::kEntityName, *_appID, listedIds(*records));
    }
    if (records) {
        for (const auto& app : *records)
            if (app->isActive() && app->isMatchTheDevice()) _moreAppList->push_back(app);
    } else {
        readMoreAppsCacheData();
    }
    sortMoreApps();
    _getMoreAppsFinished = true;
}

void ZOLKParentsSectionLib::sortAds() {
    if (_adList)
        std::stable_sort(_adList->begin(), _adList->end(),
                         [](const auto& a, const auto& b) { return before(a->featured(), b->featured(), true); });
}

void ZOLKParentsSectionLib::sortMoreApps() {
    if (_moreAppList)
        std::stable_sort(_moreAppList->begin(), _moreAppList->end(), [](const auto& a, const auto& b) {
            if (a->ioas() != b->ioas()) return before(a->ioas(), b->ioas(), true);
            return before(a->name(), b->name(), false);
        });
}

void ZOLKParentsSectionLib::postAdsLoaded() {
    platform::NotificationCenter::defaultCenter()->postNotification(kZOLKAdDataLoadedNotification, nullptr);
}

void ZOLKParentsSectionLib::readAdCacheData() {
    if (!_adList || !_appID) return;
    // No more than a list of the back end holds: the file is trusted no more.
    auto records = ZOLKCoreDataManager::defaultManager()->objectsForEntity(
        ZOLKAdEntity::kEntityName, ZOLKPredicate{"parentApp.objectId", *_appID}, {}, static_cast<int>(kMaxAds));
    if (!records) return;
    for (const auto& r : *records) {
        platform::Ref<ZOLKAdEntity> ad(static_cast<ZOLKAdEntity*>(r.get()));
        if (ad->isActive() && !ad->isExpired()) _adList->push_back(ad);
    }
}

void ZOLKParentsSectionLib::readMoreAppsCacheData() {
    if (!_moreAppList || !_appID) return;
    auto records = ZOLKCoreDataManager::defaultManager()->objectsForEntity(ZOLKMoreAppsEntity::kEntityName,
                                                                           ZOLKPredicate{"parentApp.objectId", *_appID},
                                                                           {}, static_cast<int>(kMaxMoreApps));
    if (!records) return;
    for (const auto& r : *records) {
        platform::Ref<ZOLKMoreAppsEntity> app(static_cast<ZOLKMoreAppsEntity*>(r.get()));
        if (app->isActive() && app->isMatchTheDevice()) _moreAppList->push_back(app);
    }
}

void ZOLKParentsSectionLib::filterFeatureAds() {
    if (!_adList) return;
    _featureList.emplace();
    if (_adList)
        for (const auto& ad : *_adList)
            if (ad->isFeaturedValid()) _featureList->push_back(ad);
    platform::NotificationCenter::defaultCenter()->postNotification(kZOLKFeatureDataLoadedNotification, nullptr);
}

void ZOLKParentsSectionLib::fetchCompanyListSuccess(
    std::function<void(const std::vector<platform::Ref<ZOLKCompanyEntity>>&)> success,
    std::function<void(const platform::Error&)> failure) {
    ZOLKAPI::sharedInstance()->getCompanyListOnSuccess(
        [success](const platform::Value& reply) {
            std::vector<platform::Ref<ZOLKCompanyEntity>> companies;
            ZOLKCoreDataManager::Batch batch(ZOLKCoreDataManager::defaultManager());
            for (const auto* entry : boundedResults(reply["results"], kMaxCompanies, "companies"))
                if (auto company = ZOLKCompanyEntity::companyWithDictionary(*entry); company && company->isActive())
                    companies.push_back(company);
            if (success) success(companies);
        },
        [failure](const platform::Error& error) {
            if (failure) failure(error);
        });
}

void ZOLKParentsSectionLib::fetchCompanyAppListWithID(
    const std::string& companyID, std::function<void(const std::vector<platform::Ref<ZOLKAppEntity>>&)> success,
    std::function<void(const platform::Error&)> failure) {
    ZOLKAPI::sharedInstance()->getAppListWithCompanyID(
        companyID,
        [success](const platform::Value& reply) {
            std::vector<platform::Ref<ZOLKAppEntity>> apps;
            ZOLKCoreDataManager::Batch batch(ZOLKCoreDataManager::defaultManager());
            for (const auto* entry : boundedResults(reply["results"], kMaxCompanyApps, "applications"))
                if (auto app = ZOLKAppEntity::appWithDictionary(*entry); app && app->isActive()) apps.push_back(app);
            if (success) success(apps);
        },
        [failure](const platform::Error& error) {
            if (failure) failure(error);
        });
}

void ZOLKParentsSectionLib::showParentsSecionWithController(platform::ViewController* controller) {
    if (!controller) return;
    // One screen at a time: a second hold while one is up opens no other.
    if (controller->presentedViewController()) return;
    auto screen = platform::make<ZOLKParentViewController>();
    controller->presentViewController(screen.get(), true);
}

void ZOLKParentsSectionLib::trackCategory(const OptionalString& category, const OptionalString& action,
                                          const OptionalString& label, Number value) {
    platform::Value number = value ? platform::Value(*value) : platform::Value();
    // Whole numbers go as integers ("1", not "1.0").
    if (value && *value == static_cast<double>(static_cast<long long>(*value))) number = static_cast<long long>(*value);
    auto hit = PAIDictionaryBuilder::createEventWithCategory(category, action, label, number)->build();
    auto* pai = PAI::sharedInstance();
    if (auto tracker = pai->defaultTracker()) tracker->send(hit);
    pai->dispatch();
}

void ZOLKParentsSectionLib::destroy() {
    _delegate = nullptr;
    _configuration = platform::Value();
    _appID.reset();
    if (_observing) platform::NotificationCenter::defaultCenter()->removeObserver(this);
    _observing = false;
    _adList.reset();
    _featureList.reset();
    _moreAppList.reset();
}
