#include "parents/ZOLKEntities.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>

#include "netkit/NKHTTPRequestOperation.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKAPI.h"
#include "parents/ZOLKAdsView.h"
#include "parents/ZOLKBoundedOutputStream.h"
#include "parents/ZOLKMoreAppsViewController.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/JSON.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Sandbox.h"
#include "platform/foundation/URL.h"
#include "platform/ui/Application.h"
#include "platform/ui/Image.h"
#include "platform/ui/OutsidePicture.h"
#include "platform/ui/Screen.h"

namespace {

const char* const kDateFormat = "yyyy-MM-dd";
constexpr double kOneDay = 86400;

// A string attribute from a reply member: strings as they are, numbers and
// booleans in their text form, anything else absent.
platform::Value text(const platform::Value& member) {
    if (member.isString()) return member;
    if (member.isNumber()) return member.stringValue();
    return {};
}

// An address cut short would be another address: one past its bound goes.
bool isAddress(std::string_view attribute) {
    static const auto& kAddresses =
        *new std::set<std::string_view>{"iPadFeatureImage", "iPadRetinaFeatureImage", "iPhoneFeatureImage",
                                        "iPadLandscapeH",   "iPadPortraitH",          "iPhoneLandscapeH",
                                        "iPhonePortraitH",  "iPhoneLandscapeWH",      "iPhonePortraitWH",
                                        "outlink",          "appStoreLink",           "shortcut",
                                        "artwork100URL"};

    return kAddresses.contains(attribute);
}

std::size_t boundOf(std::string_view attribute) {
    if (isAddress(attribute)) return ZOLKFieldBounds::kMaxAddressBytes;
    if (attribute == "summary" || attribute == "featureText" || attribute == "address")
        return ZOLKFieldBounds::kMaxTextBytes;
    if (attribute == "objectId" || attribute == "parentApp" || attribute == "parentCompany")
        return ZOLKFieldBounds::kMaxIdBytes;
    return ZOLKFieldBounds::kMaxNameBytes;
}

}  // namespace

// A string attribute within its bound: text cut at the last whole UTF-8
// character that fits, an address past its bound left out.
platform::Value ZOLKFieldBounds::bounded(std::string_view attribute, platform::Value value) {
    if (!value.isString()) return value;
    const std::size_t bound = boundOf(attribute);
    const std::string& s = value.string();
    if (s.size() <= bound) return value;
    if (isAddress(attribute)) return {};
    std::size_t cut = bound;
    while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
    return s.substr(0, cut);
}

namespace {

platform::Value bounded(std::string_view attribute, platform::Value value) {
    return ZOLKFieldBounds::bounded(attribute, std::move(value));
}

platform::Value field(std::string_view attribute, const platform::Value& member) {
    return bounded(attribute, text(member));
}

// The `active` attribute: the member's truth value as a number, or absent.
platform::Value truth(const platform::Value& member) {
    if (member.isNull()) return {};
    return static_cast<long long>(member.boolValue(false));
}

// Flushes a downloaded file to the disk before it is renamed into place, so
// that a power cut leaves the old file or the new one, never an empty one.
bool syncFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = ::fsync(fd) == 0;
    return ::close(fd) == 0 && ok;
}

// Downloads stream into ".<cache name>.part-XXXXXX" beside their file. The
// ones this process is writing, so that a sweep of leftovers spares them.
// Never destroyed: a download may end on a queue's thread while the process
// exits.
std::mutex& partialsMutex() {
    static auto* mutex = new std::mutex;
    return *mutex;
}
std::set<std::string>& partials() {  // file names; guarded by partialsMutex()
    static auto* names = new std::set<std::string>;
    return *names;
}

void setWriting(const std::string& temporary, bool writing) {
    const std::string name = std::filesystem::path(temporary).filename().string();
    std::lock_guard lock(partialsMutex());
    if (writing)
        partials().insert(name);
    else
        partials().erase(name);
}

bool isPartialName(const std::string& name) {
    const std::size_t part = name.rfind(".part-");
    return name.size() > 1 && name[0] == '.' && part != std::string::npos && part > 1 &&
           name.size() - part == std::string_view(".part-XXXXXX").size();
}

bool isPointer(const platform::Value& dictionary) { return dictionary["__type"].string() == "Pointer"; }

std::optional<platform::Date> date(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    return ZOLKString::dateFromFormat(*value, kDateFormat);
}

// True when now lies between the start day's beginning and the end day's end
// (local time); a missing or unreadable date passes its check.
bool isCurrent(const std::optional<std::string>& start, const std::optional<std::string>& end) {
    auto now = platform::Date::now();
    auto from = date(start);
    auto to = date(end);
    if (from && now < *from) return false;
    if (to && to->addingTimeInterval(kOneDay) < now) return false;
    return true;
}

// The make-or-refresh of every record class: find the record by the key
// dictionary's object id or insert one; rewrite it when "updatedAt" differs
// (also when either is absent), then save. A pointer never clears a record
// that exists: it holds no attributes to copy. The record comes back
// autoreleased, as the class operations hand it out.
template <class T>
T* upsert(const platform::Value& key, const std::function<void(T&)>& update) {
    // An id cannot be cut: a record whose id is past the bound is dropped.
    if (!key.isDictionary() || !key["objectId"].isString() || !ZOLKFieldBounds::isUsableId(key["objectId"].string()))
        return nullptr;
    const std::string objectId = key["objectId"].string();
    auto* store = ZOLKCoreDataManager::defaultManager();
    platform::Ref<ZOLKManagedObject> found =
        store->findObjectForEntityName(T::kEntityName, ZOLKPredicate{"objectId", objectId});
    bool inserted = !found;
    if (inserted) {
        found = store->insertObjectIntoEntityName(T::kEntityName);
        found->setValue("objectId", objectId);
    }
    platform::Ref<T> record(static_cast<T*>(found.get()));
    if (isPointer(key)) {
        if (inserted) {
            if (key.contains("className")) record->setValue("class_Name", field("class_Name", key["className"]));
            store->saveContext();
        }
        return platform::autorelease(record.leak());
    }
    auto updatedAt = key["updatedAt"].isString() ? std::optional<std::string>(key["updatedAt"].string()) : std::nullopt;
    if (!updatedAt || !record->updatedAt() || *updatedAt != *record->updatedAt()) {
        update(*record);
        store->saveContext();
    }
    return platform::autorelease(record.leak());
}

void copyMembers(ZOLKManagedObject& record, const platform::Value& from,
                 std::initializer_list<std::pair<const char*, const char*>> attributes) {
    for (const auto& [attribute, member] : attributes) record.setValue(attribute, field(attribute, from[member]));
}

template <class T>
platform::Ref<T> related(const std::optional<std::string>& objectId) {
    if (!objectId) return nullptr;
    auto found = ZOLKCoreDataManager::defaultManager()->findObjectForEntityName(T::kEntityName,
                                                                                ZOLKPredicate{"objectId", *objectId});
    return platform::Ref<T>(static_cast<T*>(found.get()));
}

platform::Value idOf(const platform::Ref<ZOLKManagedObject>& record) {
    if (!record || !record->objectId()) return {};
    return *record->objectId();
}

}  // namespace

// Board records ---------------------------------------------------------------

platform::Ref<ZOLKAppEntity> ZOLKBoardRecord::parentApp() const { return related<ZOLKAppEntity>(string("parentApp")); }

platform::Ref<ZOLKCompanyEntity> ZOLKBoardRecord::parentCompany() const {
    return related<ZOLKCompanyEntity>(string("parentCompany"));
}

std::optional<std::string> ZOLKBoardRecord::getUrlStringFromDictionary(const platform::Value& dictionary,
                                                                       const std::string& key) {
    const auto& url = dictionary[key]["url"];
    if (url.isString()) return url.string();
    return std::nullopt;
}

namespace {

platform::SharedInstance<platform::OperationQueue> gOperationQueue;

}  // namespace

platform::OperationQueue* ZOLKBoardRecord::operationQueue() { return gOperationQueue.get(); }

namespace {

// What the registry remembers of an address for the run.
enum class Outcome { Failed, Refused };

// Downloads under way, each with the callers waiting for it; the addresses
// that failed or were refused in this run; and the media folder's bytes
// held for the downloads under way. Never destroyed, like the partials.
//
// The folder's bound holds while downloads run: each download reserves its
// kind's largest file before it starts, against the folder's files plus the
// reservations of the others, and gives its reservation back when it ends,
// whichever way (the kept file then counts as a file of the folder). One
// that does not fit beside the others waits for one of them to end; one
// that does not fit even in the folder alone is not started.
struct DownloadBook {
    std::mutex mutex;
    std::map<std::string, std::vector<ZOLKBoardRecord::MediaDone>> waiting;  // by address
    std::map<std::string, Outcome> ended;                                    // by address
    std::uintmax_t reserved = 0;
    // The downloads waiting for room, in the order they were asked for.
    std::deque<std::function<void()>> held;
};

DownloadBook& downloads() {
    static auto* book = new DownloadBook;
    return *book;
}

// Bytes of the regular files in the media folder, leftovers of killed
// downloads included; the temporary files of the downloads under way are
// left out, their reservations stand for them.
std::uintmax_t mediaFolderBytes() {
    std::set<std::string> writing;
    {
        std::lock_guard lock(partialsMutex());
        writing = partials();
    }
    std::uintmax_t total = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(GlobalFunctions::cachePath(), ec)) {
        std::error_code sized;
        if (!entry.is_regular_file(sized) || writing.contains(entry.path().filename().string())) continue;
        auto bytes = entry.file_size(sized);
        if (!sized) total += bytes;
    }
    return total;
}

enum class Kept { Yes, Refused, Failed };

// Puts a finished download, written to `temporary` (a file of the writing
// set), in its place at `path`, or removes it. A picture is checked by its
// header alone: its format, and a size a promotion can use, so that no
// hostile picture is ever decoded whole to find out.
Kept keepFile(const std::string& temporary, const std::string& path, const ZOLKBoardRecord::PictureUse& picture) {
    Kept kept = Kept::Yes;
    // A file that could not be read to check it is kept as it came: that
    // says nothing of its bytes, and every decode checks the header again
    // before anything is sized from it.
    if (picture && ZOLKBoardRecord::checkPicture(temporary, path, *picture) == ZOLKBoardRecord::PictureCheck::Refused)
        kept = Kept::Refused;
    if (kept == Kept::Yes) {
        // The folder's bytes, this file's included (a guard: the
        // reservation kept room for it).
        std::error_code sized;
        const std::uintmax_t bytes = std::filesystem::file_size(temporary, sized);
        if (sized || mediaFolderBytes() + bytes > ZOLKBoardRecord::kMaxMediaFolderBytes) {
            platform::log("ZOLK: the media cache holds %llu bytes already; %s not kept",
                          static_cast<unsigned long long>(ZOLKBoardRecord::kMaxMediaFolderBytes), path.c_str());
            kept = Kept::Failed;
        }
    }
    if (kept == Kept::Yes && !(syncFile(temporary) && ::rename(temporary.c_str(), path.c_str()) == 0))
        kept = Kept::Failed;
    if (kept != Kept::Yes) ::unlink(temporary.c_str());
    setWriting(temporary, false);
    return kept;
}

// A temporary file beside `path` for its new bytes, in the writing set; or
// nothing (logged).
std::optional<std::string> temporaryFileFor(const std::string& path) {
    const std::filesystem::path target(path);
    std::string temporary =
        (target.parent_path() / std::string(".").append(target.filename().string()).append(".part-XXXXXX")).string();
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0) {
        platform::log("Could not write %s", path.c_str());
        return std::nullopt;
    }
    ::close(fd);
    setWriting(temporary, true);
    return temporary;
}

// Gives a download's reservation back and starts the held downloads, which
// each try again in turn (outside the lock: starting one takes it).
void release(std::uintmax_t bytes) {
    std::deque<std::function<void()>> retry;
    {
        std::lock_guard lock(downloads().mutex);
        downloads().reserved -= std::min(bytes, downloads().reserved);
        retry.swap(downloads().held);
    }
    for (auto& start : retry) start();
}

// A download's reservation, given back once whichever way the download
// ends: by its callbacks, or when the operation holding them goes.
class Reservation {
public:
    explicit Reservation(std::uintmax_t bytes) : _bytes(bytes) {}
    Reservation(const Reservation&) = delete;
    Reservation& operator=(const Reservation&) = delete;
    ~Reservation() { end(); }
    void end() {
        if (!_ended.exchange(true)) release(_bytes);
    }

private:
    std::uintmax_t _bytes;
    std::atomic<bool> _ended{false};
};

}  // namespace

ZOLKBoardRecord::PictureCheck ZOLKBoardRecord::checkPicture(const std::string& path, const std::string& name,
                                                            const platform::MediaUse& use) {
    // The file is at most kMaxPictureBytes: its download or its page's
    // request stopped there.
    const std::optional<platform::Data> bytes = platform::readFile(path);
    if (!bytes) {
        platform::log("ZOLK: %s could not be read to check it", name.c_str());
        return PictureCheck::Unreadable;
    }
    const std::string why = platform::OutsidePicture::check(bytes->data(), bytes->size(), use);
    if (why.empty()) return PictureCheck::Usable;
    platform::log("ZOLK: %s is not kept: it %s", name.c_str(), why.c_str());
    return PictureCheck::Refused;
}

void ZOLKBoardRecord::loadPicture(const std::string& path, const platform::MediaUse& use, PictureDone done) {
    platform::OutsidePicture::decodeFileAsync(path, use, platform::Screen::mainScreen()->scale(),
                                              [done = std::move(done)](platform::OutsidePicture::Result result) {
                                                  if (result.unread)
                                                      platform::log(
                                                          "ZOLK: the picture's file could not be read; tried again "
                                                          "later");
                                                  else if (result.couldNotRun)
                                                      platform::log(
                                                          "ZOLK: the picture's decoder could not run (%s); "
                                                          "kept, and tried again later",
                                                          result.refusal.c_str());
                                                  done(result);
                                              });
}

namespace {

void loadPictureAfter(double wait, const std::string& path, const platform::MediaUse& use, std::function<bool()> wanted,
                      ZOLKBoardRecord::PictureDone done) {
    ZOLKBoardRecord::loadPicture(path, use, [=](const platform::OutsidePicture::Result& result) {
        if (!result.couldNotRun || !wanted()) return done(result);
        const double next = ZOLKBoardRecord::nextRetryWait(wait);
        platform::DispatchQueue::main()->after(next, [=] {
            if (!wanted()) return done(result);
            loadPictureAfter(next, path, use, wanted, done);
        });
    });
}

}  // namespace

void ZOLKBoardRecord::loadPictureWhenItRuns(const std::string& path, const platform::MediaUse& use,
                                            std::function<bool()> wanted, PictureDone done) {
    loadPictureAfter(0, path, use, std::move(wanted), std::move(done));
}

void ZOLKBoardRecord::forgetFailedDownloads() {
    std::lock_guard lock(downloads().mutex);
    downloads().ended.clear();
}

bool ZOLKBoardRecord::hasFailedDownload(const std::string& url) {
    std::lock_guard lock(downloads().mutex);
    return downloads().ended.contains(url);
}

bool ZOLKBoardRecord::isRefusedMedia(const std::string& url) {
    std::lock_guard lock(downloads().mutex);
    auto it = downloads().ended.find(url);
    return it != downloads().ended.end() && it->second == Outcome::Refused;
}

void ZOLKBoardRecord::refuseMedia(const std::string& url, const std::string& reason) {
    platform::log("ZOLK: %s is refused (%s); not asked for again in this run", url.c_str(), reason.c_str());
    std::lock_guard lock(downloads().mutex);
    downloads().ended[url] = Outcome::Refused;
}

std::uintmax_t ZOLKBoardRecord::reservedMediaBytes() {
    std::lock_guard lock(downloads().mutex);
    return downloads().reserved;
}

void ZOLKBoardRecord::downloadMedia(const std::string& url, const PictureUse& picture, MediaDone done) {
    {
        // One download per address: a caller that comes while it is under way
        // (or held for room) waits for it; an address that failed or was
        // refused in this run is not asked for again until the next
        // registration.
        std::lock_guard lock(downloads().mutex);
        bool ended = downloads().ended.contains(url);
        if (!ended) {
            auto [it, first] = downloads().waiting.try_emplace(url);
            if (done) it->second.push_back(std::move(done));
            if (!first) return;
        } else if (done) {
            platform::DispatchQueue::main()->async([done] { done(std::nullopt); });
            return;
        } else {
            return;
        }
    }
    startDownload(url, picture);
}

void ZOLKBoardRecord::startDownload(const std::string& url, const PictureUse& picture) {
    // Every way out tells each waiting caller once, on the main queue.
    auto finish = [url](std::optional<std::string> file, Outcome outcome = Outcome::Failed) {
        std::vector<MediaDone> callers;
        {
            std::lock_guard lock(downloads().mutex);
            auto it = downloads().waiting.find(url);
            if (it != downloads().waiting.end()) {
                callers = std::move(it->second);
                downloads().waiting.erase(it);
            }
            if (!file) downloads().ended[url] = outcome;
        }
        if (!callers.empty())
            platform::DispatchQueue::main()->async([callers = std::move(callers), file] {
                for (const auto& c : callers) c(file);
            });
    };
    auto path = GlobalFunctions::cacheFilePathForURL(url);
    platform::Ref<platform::URLRequest> request;
    if (path && platform::URL::parse(url)) request = platform::URLRequest::requestWithURL(url);
    if (!request) return finish(std::nullopt);

    // The room this download may take in the media folder: its kind's
    // largest file, reserved before a byte is asked for.
    const std::uintmax_t bound = picture ? kMaxPictureBytes : kMaxMediaBytes;
    {
        std::unique_lock lock(downloads().mutex);
        const std::uintmax_t folder = mediaFolderBytes();
        if (folder + bound > kMaxMediaFolderBytes) {
            lock.unlock();
            platform::log("ZOLK: the media cache holds %llu of its %llu bytes, no room for %s; not downloaded",
                          static_cast<unsigned long long>(folder),
                          static_cast<unsigned long long>(kMaxMediaFolderBytes), url.c_str());
            return finish(std::nullopt);
        }
        if (folder + downloads().reserved + bound > kMaxMediaFolderBytes) {
            // Room comes back when a download under way ends.
            downloads().held.push_back([url, picture] { startDownload(url, picture); });
            return;
        }
        downloads().reserved += bound;
    }
    auto reservation = std::make_shared<Reservation>(bound);
    request->setTimeoutInterval(ZOLKAPI::sharedInstance()->timeoutInterval());
    // Streamed to a temporary file beside the cache file (a dot name, which
    // the media sweep leaves alone), so that memory stays flat whatever the
    // size; the bytes are kept as they came, never decoded and re-encoded.
    const std::optional<std::string> written = temporaryFileFor(*path);
    if (!written) {
        reservation->end();
        return finish(std::nullopt);
    }
    const std::string temporary = *written;
    auto op = platform::make<NKHTTPRequestOperation>([&](auto& o) { return o.initWithRequest(request); });
    platform::Ref<ZOLKBoundedOutputStream> body =
        ZOLKBoundedOutputStream::make(platform::OutputStream::outputStreamToFileAtPath(temporary, false), bound, url);
    op->setOutputStream(body.get());
    // The check of a picture reads the file: off the main thread.
    op->setSuccessCallbackQueue(platform::DispatchQueue::global());
    op->setFailureCallbackQueue(platform::DispatchQueue::global());
    op->setCompletionBlockWithSuccess(
        [temporary, path = *path, picture, finish, reservation](NKHTTPRequestOperation*, const platform::Data&) {
            const Kept kept = keepFile(temporary, path, picture);
            // The kept file counts as the folder's from here on.
            reservation->end();
            finish(kept == Kept::Yes ? std::optional<std::string>(path) : std::nullopt,
                   kept == Kept::Refused ? Outcome::Refused : Outcome::Failed);
        },
        [temporary, finish, reservation, body](NKHTTPRequestOperation*, const platform::Error&) {
            ::unlink(temporary.c_str());
            setWriting(temporary, false);
            reservation->end();
            // A reply past its kind's largest file is refused: it would be
            // again.
            finish(std::nullopt, body->exceeded() ? Outcome::Refused : Outcome::Failed);
        });
    operationQueue()->addOperation(op);
}

void ZOLKBoardRecord::keepPicture(const std::string& url, platform::Data bytes, const platform::MediaUse& use) {
    const std::optional<std::string> path = GlobalFunctions::cacheFilePathForURL(url);
    if (!path || bytes.size() > kMaxPictureBytes) return;
    // Off the main thread: the header check and the write read and sync the
    // file.
    platform::DispatchQueue::global()->async([url, path = *path, bytes = std::move(bytes), use] {
        {
            // Room for it now, or it is not kept: the page shows it anyway.
            std::lock_guard lock(downloads().mutex);
            if (mediaFolderBytes() + downloads().reserved + bytes.size() > kMaxMediaFolderBytes) {
                platform::log("ZOLK: the media cache has no room for %s; not kept", url.c_str());
                return;
            }
            downloads().reserved += bytes.size();
        }
        Reservation reservation(bytes.size());
        const std::optional<std::string> temporary = temporaryFileFor(path);
        if (!temporary) return;
        std::ofstream out(*temporary, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        out.close();
        if (!out) {
            ::unlink(temporary->c_str());
            setWriting(*temporary, false);
            platform::log("ZOLK: could not keep the picture in %s", path.c_str());
            return;
        }
        if (keepFile(*temporary, path, use) == Kept::Refused) refuseMedia(url, "its header");
    });
}

void ZOLKBoardRecord::sweepPartialDownloads() {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(GlobalFunctions::cachePath(), ec)) {
        const std::string name = entry.path().filename().string();
        if (!isPartialName(name) || !entry.is_regular_file(ec)) continue;
        {
            std::lock_guard lock(partialsMutex());
            if (partials().contains(name)) continue;
        }
        std::error_code removed;
        if (std::filesystem::remove(entry.path(), removed))
            platform::log("ZOLK: removed %s, left by a download that never finished", name.c_str());
    }
}

void ZOLKBoardRecord::sweepMedia() {
    std::set<std::string> kept;
    auto* store = ZOLKCoreDataManager::defaultManager();
    for (const char* entity : {"ZOLKAdEntity", "ZOLKMoreAppsEntity"}) {
        auto records = store->objectsForEntity(entity, std::nullopt, {});
        if (!records) continue;
        for (const auto& r : *records)
            for (const auto& url : static_cast<ZOLKBoardRecord*>(r.get())->mediaURLs())
                if (auto name = GlobalFunctions::cacheFileNameForURL(url)) kept.insert(*name);
    }
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(GlobalFunctions::cachePath(), ec)) {
        std::string name = entry.path().filename().string();
        // Files being written carry a temporary name of their own; leave them.
        if (entry.is_regular_file(ec) && !kept.contains(name) && platform::Sandbox::isSafeFileName(name))
            std::filesystem::remove(entry.path(), ec);
    }
}

// Companies and applications ------------------------------------------------------

ZOLKCompanyEntity* ZOLKCompanyEntity::companyWithDictionary(const platform::Value& dictionary) {
    return upsert<ZOLKCompanyEntity>(dictionary, [&](ZOLKCompanyEntity& c) { c.updateWithDictionary(dictionary); });
}

void ZOLKCompanyEntity::updateWithDictionary(const platform::Value& d) {
    copyMembers(*this, d,
                {{"objectId", "objectId"},
                 {"class_Name", "className"},
                 {"type", "type"},
                 {"address", "address"},
                 {"created", "created"},
                 {"updatedAt", "updatedAt"},
                 {"companyName", "companyName"}});
    setValue("active", truth(d["active"]));
}

ZOLKAppEntity* ZOLKAppEntity::appWithDictionary(const platform::Value& dictionary) {
    return upsert<ZOLKAppEntity>(dictionary, [&](ZOLKAppEntity& a) { a.updateWithDictionary(dictionary); });
}

void ZOLKAppEntity::updateWithDictionary(const platform::Value& d) {
    copyMembers(*this, d,
                {{"objectId", "objectId"},
                 {"createdAt", "createdAt"},
                 {"summary", "description"},
                 {"mediaType", "mediaType"},
                 {"name", "name"},
                 {"storeIdentifier", "storeIdentifier"},
                 {"updatedAt", "updatedAt"}});
    setValue("active", truth(d["active"]));
}

// Promotions -----------------------------------------------------------------

ZOLKAdEntity* ZOLKAdEntity::adWithDictionary(const platform::Value& entry) {
    return upsert<ZOLKAdEntity>(entry["promotion"], [&](ZOLKAdEntity& ad) { ad.updateWithDictionary(entry); });
}

void ZOLKAdEntity::updateWithDictionary(const platform::Value& entry) {
    const platform::Value& p = entry["promotion"];
    setValue("parentApp", idOf(ZOLKAppEntity::appWithDictionary(entry["application"])));
    setValue("parentCompany", idOf(ZOLKCompanyEntity::companyWithDictionary(p["company"])));
    copyMembers(*this, p,
                {{"objectId", "objectId"},
                 {"createdAt", "createdAt"},
                 {"updatedAt", "updatedAt"},
                 {"type", "type"},
                 {"class_Name", "className"},
                 {"title", "title"},
                 {"startDate", "startDate"},
                 {"endDate", "endDate"},
                 {"featured", "featured"},
                 {"featureStartDate", "featureStartDate"},
                 {"featureEndDate", "featureEndDate"},
                 {"featureText", "featureText"},
                 {"linkType", "linkType"},
                 {"mediaType", "mediaType"},
                 {"outlink", "outlink"}});
    setValue("active", truth(p["active"]));
    for (const char* key :
         {"iPadFeatureImage", "iPadRetinaFeatureImage", "iPhoneFeatureImage", "iPadLandscapeH", "iPadPortraitH",
          "iPhoneLandscapeH", "iPhonePortraitH", "iPhoneLandscapeWH", "iPhonePortraitWH"}) {
        auto url = getUrlStringFromDictionary(p, key);
        setValue(key, url ? bounded(key, *url) : platform::Value());
    }
    downloadResources();
}

bool ZOLKAdEntity::isExpired() const { return !isCurrent(startDate(), endDate()); }

bool ZOLKAdEntity::isFeaturedValid() const {
    return truthValue(featured()) && isCurrent(string("featureStartDate"), string("featureEndDate"));
}

std::vector<std::string> ZOLKAdEntity::imageURLs() const {
    const char* landscape = "iPhoneLandscapeH";
    const char* portrait = "iPhonePortraitH";
    if (GlobalFunctions::isIPAD()) {
        landscape = "iPadLandscapeH";
        portrait = "iPadPortraitH";
    } else if (GlobalFunctions::is4InchScreen()) {
        landscape = "iPhoneLandscapeWH";
        portrait = "iPhonePortraitWH";
    }
    std::vector<std::string> urls;
    for (const char* key : {landscape, portrait})
        if (auto url = string(key)) urls.push_back(*url);
    return urls;
}

void ZOLKAdEntity::downloadResources() {
    const bool image = mediaType() == std::optional<std::string>("image");
    for (const auto& url : imageURLs()) downloadMedia(url, image ? PictureUse(ZOLKAdsView::pageUse()) : std::nullopt);
}

std::vector<std::string> ZOLKAdEntity::mediaURLs() const {
    std::vector<std::string> urls;
    for (const char* key :
         {"iPadFeatureImage", "iPadRetinaFeatureImage", "iPhoneFeatureImage", "iPadLandscapeH", "iPadPortraitH",
          "iPhoneLandscapeH", "iPhonePortraitH", "iPhoneLandscapeWH", "iPhonePortraitWH"})
        if (auto url = string(key)) urls.push_back(*url);
    return urls;
}

// Promoted applications ------------------------------------------------------------

ZOLKMoreAppsEntity* ZOLKMoreAppsEntity::moreAppsWithDictionary(const platform::Value& entry) {
    return upsert<ZOLKMoreAppsEntity>(entry["morefunapp"],
                                      [&](ZOLKMoreAppsEntity& app) { app.updateWithDictionary(entry); });
}

void ZOLKMoreAppsEntity::updateWithDictionary(const platform::Value& entry) {
    const platform::Value& m = entry["morefunapp"];
    setValue("parentApp", idOf(ZOLKAppEntity::appWithDictionary(entry["application"])));
    setValue("parentCompany", idOf(ZOLKCompanyEntity::companyWithDictionary(m["company"])));
    copyMembers(*this, m,
                {{"objectId", "objectId"},
                 {"createdAt", "createdAt"},
                 {"updatedAt", "updatedAt"},
                 {"type", "__type"},
                 {"class_Name", "class_Name"},
                 {"name", "name"},
                 {"ioas", "ioas"},
                 {"appStoreLink", "appStoreLink"},
                 {"outlink", "outlink"},
                 {"platForm", "platForm"}});
    setValue("active", truth(m["active"]));
    auto shortcutURL = getUrlStringFromDictionary(m, "shortcut");
    setValue("shortcut", shortcutURL ? bounded("shortcut", *shortcutURL) : platform::Value());
    downloadImages();
}

bool ZOLKMoreAppsEntity::isMatchTheDevice() const {
    auto platform = platForm();
    if (!platform) return false;
    if (*platform == "universal") return true;
    if (*platform == "iphone") return !GlobalFunctions::isIPAD();
    if (*platform == "ipad") return GlobalFunctions::isIPAD();
    return false;
}

std::string ZOLKMoreAppsEntity::appIDWithLinkString(const std::string& link) {
    auto at = link.rfind("/id");
    if (at == std::string::npos) return "";
    std::string id = link.substr(at + 3);
    return id.substr(0, id.find('?'));
}

std::optional<std::string> ZOLKMoreAppsEntity::lookupURLForStoreID(const std::string& storeID) {
    if (storeID.empty() || storeID.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    const platform::Value base = GlobalFunctions::getConfiguration()["StoreLookup"];
    auto url = platform::URL::parse(base.string());
    if (!url || url->hasQuery() || url->hasFragment()) return std::nullopt;
    bool loopback = url->host() == "127.0.0.1" || url->host() == "localhost" || url->host() == "::1";
    if (url->scheme() != "https" && !(url->scheme() == "http" && loopback)) return std::nullopt;
    return base.string() + "?id=" + storeID;
}

void ZOLKMoreAppsEntity::downloadImages() {
    if (auto url = shortcut()) downloadMedia(*url, ZOLKMoreAppsViewController::tileUse());
    if (!isOnAppStore()) return;
    auto lookup = lookupURLForStoreID(appIDWithLinkString(appStoreLink().value_or("")));
    if (!lookup || !platform::Application::sharedApplication()->canOpenURL(*lookup)) return;
    platform::Ref<platform::URLRequest> request(platform::URLRequest::requestWithURL(*lookup));
    request->setTimeoutInterval(ZOLKAPI::sharedInstance()->timeoutInterval());
    auto op = platform::make<NKHTTPRequestOperation>([&](auto& o) { return o.initWithRequest(request); });
    op->setOutputStream(ZOLKBoundedOutputStream::make(platform::OutputStream::outputStreamToMemory(),
                                                      ZOLKAPI::kMaxReplyBytes, *lookup));
    platform::Ref<ZOLKMoreAppsEntity> self(this);
    op->setCompletionBlockWithSuccess(
        [self](NKHTTPRequestOperation*, const platform::Data& body) {
            auto reply = platform::jsonParse(body);
            if (!reply || !(*reply)["results"].isArray() || (*reply)["results"].count() == 0) return;
            const platform::Value& first = (*reply)["results"][0];
            self->setValue("name", field("name", first["trackName"]));
            self->setValue("artwork100URL", field("artwork100URL", first["artworkUrl100"]));
            ZOLKCoreDataManager::defaultManager()->saveContext();
        },
        [](NKHTTPRequestOperation*, const platform::Error&) {});
    operationQueue()->addOperation(op);
}

std::vector<std::string> ZOLKMoreAppsEntity::mediaURLs() const {
    std::vector<std::string> urls;
    if (auto url = shortcut()) urls.push_back(*url);
    return urls;
}
