// The parents section's handling of the back end's replies, above the JSON
// parser: every entry of a reply's "results" goes through the record classes
// as the section's lists and screens take them (promotion and promoted-app
// board entries, companies, applications) into the section's SQLite cache.
// No reply may crash or throw, a record made from an entry stands for that
// entry's object id, and its fields keep within their bounds. The same bytes
// go through the picture header reader, which the downloads' check uses. The downloads a reply asks for (media, store
// lookups) are queued but never started: their queue is held and cleared
// after every input, so no address from an input is ever contacted.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/TempInput.h"
#include "parents/ZOLKCoreDataManager.h"
#include "parents/ZOLKEntities.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Sandbox.h"
#include "platform/ui/ImageHeader.h"

using namespace platform;

namespace {

template <class Record>
void checkIdentity(const Record* record, const Value& key) {
    if (!record) return;
    if (!key.isDictionary() || record->objectId() != std::optional<std::string>(key["objectId"].string())) std::abort();
}

void checkBounded(const std::optional<std::string>& field, std::size_t bound) {
    if (field && field->size() > bound) std::abort();
}

void removeStore() {
    ZOLKCoreDataManager::purgeDefaultManager();
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        std::filesystem::remove(ZOLKCoreDataManager::storePath() + suffix, ignored);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool ready = [] {
        setLogSink([](const std::string&) {});
        // No configuration: no store lookups.
        Bundle::setMainBundlePath(fuzz_support::makeScratchBundle());
        Sandbox::setHome(fuzz_support::scratchDirectory() + "/home");
        if (Sandbox::createHome()) std::abort();
        ZOLKBoardRecord::operationQueue()->setSuspended(true);
        return true;
    }();
    (void)ready;
    {
        AutoreleasePool pool;
        if (auto header = readImageHeader(bytes, size); header && (header->width == 0 || header->height == 0))
            std::abort();
        const std::optional<Value> reply = jsonParse(Data(bytes, bytes + size));
        if (reply) {
            for (const Value& entry : (*reply)["results"].arrayValue()) {
                if (auto ad = ZOLKAdEntity::adWithDictionary(entry)) {
                    checkIdentity(ad, entry["promotion"]);
                    checkBounded(ad->title(), ZOLKFieldBounds::kMaxNameBytes);
                    checkBounded(ad->featureText(), ZOLKFieldBounds::kMaxTextBytes);
                    checkBounded(ad->outlink(), ZOLKFieldBounds::kMaxAddressBytes);
                    for (const auto& url : ad->mediaURLs()) checkBounded(url, ZOLKFieldBounds::kMaxAddressBytes);
                    (void)(ad->isActive() && !ad->isExpired());
                    (void)ad->isFeaturedValid();
                    (void)ad->imageURLs();
                    (void)ad->mediaURLs();
                    (void)ad->parentApp();
                    (void)ad->parentCompany();
                }
                if (auto app = ZOLKMoreAppsEntity::moreAppsWithDictionary(entry)) {
                    checkIdentity(app, entry["morefunapp"]);
                    checkBounded(app->name(), ZOLKFieldBounds::kMaxNameBytes);
                    checkBounded(app->shortcut(), ZOLKFieldBounds::kMaxAddressBytes);
                    (void)(app->isActive() && app->isMatchTheDevice());
                    (void)ZOLKMoreAppsEntity::appIDWithLinkString(app->appStoreLink().value_or(""));
                    (void)app->mediaURLs();
                }
                checkIdentity(ZOLKCompanyEntity::companyWithDictionary(entry), entry);
                checkIdentity(ZOLKAppEntity::appWithDictionary(entry), entry);
            }
        }
    }
    // The downloads asked for: cancelled before they may start, then let go.
    OperationQueue* downloads = ZOLKBoardRecord::operationQueue();
    downloads->cancelAllOperations();
    downloads->setSuspended(false);
    if (!downloads->waitUntilAllOperationsAreFinished(60)) std::abort();
    downloads->setSuspended(true);
    removeStore();
    return 0;
}
