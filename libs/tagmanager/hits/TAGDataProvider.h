// The hit store: the URLs of image-pixel hits, kept in a SQLite file
// ("PTM.sql" in the Library folder) until they were sent or given up, so
// that hits survive the process.
//
// Delivery promise: every operation is one transaction committed before it
// is done, in write-ahead-log mode with full sync, so a hit whose
// addHitWithURLString: has run on the tag thread survives a killed process
// and a power cut; a hit leaves the file only when deleteHits: ran for it
// (it was sent, or given up). A process killed after a hit was sent and
// before its deletion sends it again at the next start: at least once,
// never lost.
//
// All file work runs on the tag thread (TAGDispatchUtil), one operation at a
// time in the order called; every operation but onExit returns at once.
//
//   auto store = platform::make<TAGDataProvider>([](TAGDataProvider& p) { return p.init(); });
//   store->addHitWithURLString("https://pixel.example/p?x=1");
//   store->fetchHitsWithLimit(40, [](std::vector<TAGHit> hits) { ... });   // oldest first, on the tag thread
//
// Limits, applied at every change: at most maxHitCount hits and maxHitBytes
// bytes of URLs (the oldest go first), and none older than maxHitAge; 0
// turns a limit off. A URL longer than TAGLimits::kHitUrlBytes is refused
// (one line), and so is a stored one at the next start. A file that
// cannot be read as the store is set aside (renamed, logged) and a new one
// started; a file that cannot be opened at all leaves the store without a
// file, so every operation does nothing, logged once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/ObserverToken.h"
#include "platform/store/Database.h"
#include "tagmanager/hits/TAGDispatchClock.h"
#include "tagmanager/util/TAGLimits.h"

// One stored hit.
struct TAGHit {
    std::int64_t objectID = 0;  // the row id
    std::string dispatchURL;
    platform::Date timestamp;                    // when it was stored
    std::optional<platform::Date> dispatchTime;  // its first failed send
    std::optional<std::int64_t> retryCount;      // never written; kept for the file's layout
};

class TAGDataProvider : public platform::Object {
public:
    static constexpr const char* kStoreFileName = "PTM.sql";
    static constexpr std::uint64_t kDefaultMaxHitCount = 2000;
    static constexpr double kDefaultMaxHitAge = 2592000;  // 30 days
    static constexpr std::uint64_t kDefaultMaxHitBytes = TAGLimits::kHitStoreBytes.value;

    // The store over "PTM.sql" in the Library folder, on the system clock.
    bool init();
    // Another file, or another clock (tests).
    bool initWithPath(std::string path, platform::Ref<TAGDispatchClock> clock);

    // `stored` (optional) hears on the tag thread whether the hit was committed.
    void addHitWithURLString(const std::string& url, std::function<void(bool stored)> stored = nullptr);
    // Up to `limit` hits (0: all), oldest first; sets hasHits to whether any
    // came back. The completion runs on the tag thread.
    void fetchHitsWithLimit(std::uint64_t limit, std::function<void(std::vector<TAGHit>)> completion);
    void deleteHits(std::vector<TAGHit> hits);
    // Sets the first-failure time of the hits that have none yet.
    void updateFailedHits(std::vector<TAGHit> hits);
    // Waits until the work asked for so far reached the file (called when the
    // application resigns active or terminates).
    void onExit();

    // Whether the store is believed to hold hits; true until the first count.
    bool hasHits() const { return _hasHits.load(); }
    // Called on the tag thread every time hasHits is set, also when the value
    // stays the same.
    void setHasHitsObserver(std::function<void(bool)> observer);

    std::uint64_t maxHitCount() const { return _maxHitCount.load(); }
    void setMaxHitCount(std::uint64_t count) { _maxHitCount.store(count); }
    double maxHitAge() const { return _maxHitAge.load(); }
    void setMaxHitAge(double seconds) { _maxHitAge.store(seconds); }
    std::uint64_t maxHitBytes() const { return _maxHitBytes.load(); }
    void setMaxHitBytes(std::uint64_t bytes) { _maxHitBytes.store(bytes); }

    const std::string& path() const { return _path; }
    TAGDispatchClock* clock() const { return _clock.get(); }
    // Whether the file is open (asks the tag thread and waits).
    bool isOpen();

protected:
    ~TAGDataProvider() override;

private:
    // Tag thread only from here on.
    void open();
    // Runs `change` in one transaction with the trim (as of `now`, when the
    // operation was asked for), commits, recounts.
    // Whether the change was committed.
    bool change(const char* what, platform::Date now, const std::function<bool(platform::Database&)>& change);
    bool deleteExcessHits(platform::Database& db, platform::Date now);
    bool deleteHitsPastBytes(platform::Database& db, std::uint64_t maxBytes);
    // Drops stored hits whose URL is past the limit (an older program kept
    // them), once, when the file opens.
    void dropOverlongHits();
    void countHits();
    void setHasHits(bool hasHits);
    // Runs `work` on the tag thread, logging what it throws.
    void onTagThread(const char* what, std::function<void()> work);

    std::string _path;
    platform::Ref<TAGDispatchClock> _clock;
    std::unique_ptr<platform::Database> _db;  // tag thread only
    // Tag thread only: the bytes of stored URLs by row id, as far as known;
    // the file is asked for the others.
    std::unordered_map<std::int64_t, std::size_t> _urlBytes;
    std::atomic<bool> _hasHits{true};
    std::atomic<std::uint64_t> _maxHitCount{kDefaultMaxHitCount};
    std::atomic<double> _maxHitAge{kDefaultMaxHitAge};
    std::atomic<std::uint64_t> _maxHitBytes{kDefaultMaxHitBytes};
    std::mutex _observerMutex;
    std::function<void(bool)> _hasHitsObserver;  // guarded by _observerMutex
    platform::ObserverToken _resignObserver;
    platform::ObserverToken _terminateObserver;
};
