/*
 * Keeps hits, each a URL with the time it was asked for, in one SQLite table until they are
 * deleted, and hands them out oldest first. Calls from outside take the time at once and post
 * their work to the tag thread, where _db and _urlBytes are used without a lock. Additions,
 * deletions and failure marks go through change(), which runs the work and the trimming to the
 * age, count and byte limits in one transaction, then recounts the rows for the has-hits observer.
 * Initialise before any other call: that sets the clock and queues the opening ahead of later
 * work. Without a database, changes fail and fetches give an empty list.
 */
#include "tagmanager/hits/TAGDataProvider.h"

#include <algorithm>
#include <exception>

#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/store/Database.h"
#include "platform/ui/Application.h"
#include "tagmanager/hits/TAGDispatchUtil.h"
#include "tagmanager/util/TAGLimits.h"
#include "tagmanager/util/TAGLog.h"

using platform::Database;
using platform::Statement;

namespace {

// Whole statements, not pieces joined at run time.
constexpr const char* kCheckLayout = "SELECT id, dispatchURL, timestamp, dispatchTime, retryCount FROM TAGHit LIMIT 0";
// The id breaks ties between equal timestamps, so the order is the same on each fetch and matches
// the one in which deleteExcessHits drops the oldest rows.
constexpr const char* kSelectOldest =
    "SELECT id, dispatchURL, timestamp, dispatchTime, retryCount FROM TAGHit ORDER BY timestamp ASC, id ASC LIMIT ?1";

// Reads columns by position, so the indexes must follow the column order of kSelectOldest. A NULL
// dispatchTime or retryCount leaves the TAGHit's own default in place.
TAGHit readHit(const Statement& row) {
    TAGHit hit;
    hit.objectID = row.int64(0);
    hit.dispatchURL = row.text(1);
    hit.timestamp = platform::Date(row.real(2));
    if (!row.isNull(3)) hit.dispatchTime = platform::Date(row.real(3));
    if (!row.isNull(4)) hit.retryCount = row.int64(4);
    return hit;
}

void logStoreError(const Database& db, const char* what) {
    TAGLog::error(
        platform::format("Hit store: %s failed: %s", what, db.lastError(what).localizedDescription().c_str()));
}

}  // namespace

bool TAGDataProvider::init() {
    std::optional<std::string> path = TAGDispatchUtil::databaseFullPath(kStoreFileName);
    if (!path) {
        TAGLog::error("Hit store: there is no Library folder; hits are not kept");
        path = "";
    }
    return initWithPath(*path, TAGDispatchClock::systemClock());
}

// Returns true before the file has been opened, so the result says nothing about the database;
// isOpen() does. A null clock falls back to the system clock.
bool TAGDataProvider::initWithPath(std::string path, platform::Ref<TAGDispatchClock> clock) {
    _path = std::move(path);
    _clock = clock ? std::move(clock) : TAGDispatchClock::systemClock();
    auto* center = platform::NotificationCenter::defaultCenter();
    // The notification centre keeps the block. A strong reference in it would keep the store
    // alive, and the destructor that removes the observers would not run.
    platform::WeakRef<TAGDataProvider> weak(this);
    auto exit = [weak](platform::Notification*) {
        if (platform::Ref<TAGDataProvider> store = weak.lock()) store->onExit();
    };
    _resignObserver = center->addObserver(platform::kApplicationWillResignActiveNotification, nullptr, nullptr, exit);
    _terminateObserver = center->addObserver(platform::kApplicationWillTerminateNotification, nullptr, nullptr, exit);
    // Hits are presumed present until a fetch or a successful change has looked at the table; rows
    // from an earlier run may be waiting. This is reported even when opening failed, and the next
    // fetch then corrects it to false.
    onTagThread("open", [this] {
        open();
        setHasHits(true);
    });
    return true;
}

TAGDataProvider::~TAGDataProvider() {
    auto* center = platform::NotificationCenter::defaultCenter();
    center->removeObserver(_resignObserver);
    center->removeObserver(_terminateObserver);
    // The file closes on whichever thread lets go last; every operation
    // holds the store until it has run, so no work is under way here.
}

// Runs `work` later on the tag thread. The strong reference held by the posted block is what lets
// callers capture a bare `this` in `work`. An exception ends here in the log, so a completion that
// `work` had not yet called stays uncalled.
void TAGDataProvider::onTagThread(const char* what, std::function<void()> work) {
    platform::Ref<TAGDataProvider> self(this);
    std::string name = what;
    TAGDispatchUtil::background(
        [self, name, work = std::move(work)] {
            try {
                work();
            } catch (const std::exception& e) {
                TAGLog::error("Hit store: " + name + " failed: " + e.what());
            } catch (...) {
                TAGLog::error("Hit store: " + name + " failed");
            }
        },
        TAGDispatchUtil::Wait::No);
}

void TAGDataProvider::open() {
    if (_path.empty()) return;
    platform::DatabaseOptions options;
    // Each operation commits before it is done: with the log and full sync
    // a committed hit survives a killed process and a power cut.
    options.writeAheadLog = true;
    options.fullSync = true;
    // exec() gives an error or nothing, so a true result means failure. CREATE TABLE IF NOT EXISTS
    // leaves an existing table with other columns as it is; preparing kCheckLayout afterwards
    // finds that, because a statement naming a missing column does not prepare.
    options.setUp = [](Database& db) {
        if (db.exec("CREATE TABLE IF NOT EXISTS TAGHit (id INTEGER PRIMARY KEY AUTOINCREMENT, dispatchURL TEXT NOT "
                    "NULL, timestamp REAL NOT NULL, dispatchTime REAL, retryCount INTEGER)"))
            return false;
        // A file of another layout is not a hit store: it is set aside.
        if (!db.prepare(kCheckLayout).ok()) {
            db.markDamaged("the hit table has another layout");
            return false;
        }
        for (const char* index : {"CREATE INDEX IF NOT EXISTS TAGHit_dispatchURL ON TAGHit (dispatchURL)",
                                  "CREATE INDEX IF NOT EXISTS TAGHit_timestamp ON TAGHit (timestamp)",
                                  "CREATE INDEX IF NOT EXISTS TAGHit_dispatchTime ON TAGHit (dispatchTime)"})
            if (db.exec(index)) return false;
        return true;
    };
    std::optional<platform::Error> error;
    _db = Database::open(_path, options, &error);
    if (!_db) {
        TAGLog::error(platform::format("Hit store: cannot open %s: %s; hits are not kept", _path.c_str(),
                                       error ? error->localizedDescription().c_str() : "unknown error"));
        return;
    }
    if (!_db->setAsidePath().empty())
        TAGLog::warning(
            platform::format("Hit store: %s could not be read; it was moved aside to %s and a new "
                             "store is started",
                             _path.c_str(), _db->setAsidePath().c_str()));
    dropOverlongHits();
}

// Deletes rows stored with URLs above the present size limit. The cast to BLOB makes length()
// count bytes, as url.size() does; on text it counts characters, and "é" would be 1 instead of 2.
// A URL of exactly the limit stays.
void TAGDataProvider::dropOverlongHits() {
    constexpr std::size_t maxUrl = TAGLimits::kHitUrlBytes.value;
    if (!_db->prepare("DELETE FROM TAGHit WHERE length(CAST(dispatchURL AS BLOB)) > ?1")
             .bind(1, static_cast<std::int64_t>(maxUrl))
             .run()) {
        logStoreError(*_db, "dropping overlong hits");
        return;
    }
    if (const std::int64_t dropped = _db->changes(); dropped > 0)
        TAGLog::warning(platform::format("Stored hits refused: %lld hits of more than %zu %s",
                                         static_cast<long long>(dropped), maxUrl, TAGLimits::kHitUrlBytes.name));
}

// Blocks until the tag thread has run the question, which is why the block may capture the local
// by reference. If the block is not run, the answer stays false.
bool TAGDataProvider::isOpen() {
    bool open = false;
    platform::Ref<TAGDataProvider> self(this);
    TAGDispatchUtil::background([&] { open = self->_db != nullptr; }, TAGDispatchUtil::Wait::Yes);
    return open;
}

void TAGDataProvider::setHasHitsObserver(std::function<void(bool)> observer) {
    std::lock_guard<std::mutex> lock(_observerMutex);
    _hasHitsObserver = std::move(observer);
}

void TAGDataProvider::setHasHits(bool hasHits) {
    _hasHits.store(hasHits);
    std::function<void(bool)> observer;
    {
        // The observer is copied under the lock and called outside it, so it may itself call
        // setHasHitsObserver without a deadlock. One that is replaced at this moment can still
        // hear this last value.
        std::lock_guard<std::mutex> lock(_observerMutex);
        observer = _hasHitsObserver;
    }
    if (observer) observer(hasHits);
}

// `stored` hears false on the caller's thread when the URL is too long or the work cannot be
// posted, and otherwise hears the outcome on the tag thread.
void TAGDataProvider::addHitWithURLString(const std::string& url, std::function<void(bool)> stored) {
    if (!TAGLimits::within("Hit", TAGLimits::kHitUrlBytes, url.size())) {
        if (stored) stored(false);
        return;
    }
    // Taken before posting, so the timestamp is when the hit was asked for, however long the tag
    // thread is busy.
    platform::Date now = _clock->now();
    // Shared between the posted block and this function: after `stored` has been moved from, the
    // failure path below still needs it.
    auto report = std::make_shared<std::function<void(bool)>>(std::move(stored));
    platform::Ref<TAGDataProvider> self(this);
    bool posted = TAGDispatchUtil::background(
        [self, url, now, report] {
            bool committed = false;
            try {
                committed = self->change("adding a hit", now, [&](Database& db) {
                    if (!db.prepare("INSERT INTO TAGHit (dispatchURL, timestamp) VALUES (?1, ?2)")
                             .bind(1, url)
                             .bind(2, now.timeIntervalSince1970())
                             .run())
                        return false;
                    // Remembered by row id so that deleteHitsPastBytes need not measure this URL
                    // again.
                    self->_urlBytes[db.lastInsertRowId()] = url.size();
                    return true;
                });
            } catch (const std::exception& e) {
                TAGLog::error(std::string("Hit store: adding a hit failed: ") + e.what());
            }
            if (*report) (*report)(committed);
        },
        TAGDispatchUtil::Wait::No);
    if (!posted && *report) (*report)(false);
}

// Fetched rows stay in the table and come back on the next fetch unless deleteHits removes them.
// `completion` runs on the tag thread; after a failed step it gets the rows read up to then.
void TAGDataProvider::fetchHitsWithLimit(std::uint64_t limit, std::function<void(std::vector<TAGHit>)> completion) {
    onTagThread("fetching hits", [this, limit, completion = std::move(completion)] {
        std::vector<TAGHit> hits;
        if (_db) {
            Statement select = _db->prepare(kSelectOldest);
            // A limit of 0 means no limit: it is bound as -1, and SQLite reads a negative LIMIT as
            // none.
            select.bind(1, limit == 0 ? std::int64_t{-1} : static_cast<std::int64_t>(limit));
            Statement::Step step;
            while ((step = select.step()) == Statement::Step::Row) hits.push_back(readHit(select));
            if (step == Statement::Step::Failed) logStoreError(*_db, "fetching hits");
        }
        setHasHits(!hits.empty());
        if (completion) completion(std::move(hits));
    });
}

// Matches rows by objectID alone; an id no longer in the table deletes nothing and is not an
// error. One failed delete rolls back the whole list.
void TAGDataProvider::deleteHits(std::vector<TAGHit> hits) {
    platform::Date now = _clock->now();
    onTagThread("deleting hits", [this, now, hits = std::move(hits)] {
        change("deleting hits", now, [&](Database& db) {
            Statement remove = db.prepare("DELETE FROM TAGHit WHERE id = ?1");
            for (const TAGHit& hit : hits) {
                // A statement that has run must be reset before SQLite accepts new values for it.
                remove.reset();
                if (!remove.bind(1, hit.objectID).run()) return false;
            }
            return true;
        });
    });
}

// Hits marked here stay stored and can be fetched again. With failures at 100 and 160 the row
// keeps 100, since the second update no longer matches it.
void TAGDataProvider::updateFailedHits(std::vector<TAGHit> hits) {
    platform::Date now = _clock->now();
    onTagThread("marking hits failed", [this, now, hits = std::move(hits)] {
        change("marking hits failed", now, [&](Database& db) {
            // The first failure's time stays.
            Statement mark = db.prepare("UPDATE TAGHit SET dispatchTime = ?1 WHERE id = ?2 AND dispatchTime IS NULL");
            for (const TAGHit& hit : hits) {
                mark.reset();
                if (!mark.bind(1, now.timeIntervalSince1970()).bind(2, hit.objectID).run()) return false;
            }
            return true;
        });
    });
}

void TAGDataProvider::onExit() {
    // Every operation commits before it ends: what was asked for is on disk
    // once the tag thread has run it.
    TAGDispatchUtil::background([] {}, TAGDispatchUtil::Wait::Yes);
}

// Runs on the tag thread. Work and trimming share the transaction, so either both reach the file
// or neither does; an early return leaves the block uncommitted.
bool TAGDataProvider::change(const char* what, platform::Date now, const std::function<bool(Database&)>& work) {
    if (!_db) return false;
    Database& db = *_db;
    {
        platform::Transaction transaction(db);
        if (transaction.beginError()) {
            TAGLog::error(platform::format("Hit store: %s failed: %s", what,
                                           transaction.beginError()->localizedDescription().c_str()));
            return false;
        }
        if (!work(db) || !deleteExcessHits(db, now)) {
            logStoreError(db, what);
            return false;  // rolled back
        }
        if (auto error = transaction.commit()) {
            TAGLog::error(platform::format("Hit store: %s failed: %s", what, error->localizedDescription().c_str()));
            return false;
        }
    }
    // Runs once the transaction's scope has closed, so it counts committed rows. After a failed
    // change the has-hits state stays as it was.
    countHits();
    return true;
}

// A limit of 0 switches that check off. Age and count go first, which leaves fewer rows for the
// byte walk.
bool TAGDataProvider::deleteExcessHits(Database& db, platform::Date now) {
    double maxAge = _maxHitAge.load();
    if (maxAge != 0) {
        // With now at 1000 and a maximum age of 300 the bound is 700: a hit from 700 goes, one
        // from 701 stays.
        double oldest = now.timeIntervalSince1970() - maxAge;
        if (!db.prepare("DELETE FROM TAGHit WHERE timestamp <= ?1").bind(1, oldest).run()) return false;
    }
    std::uint64_t maxCount = _maxHitCount.load();
    if (maxCount != 0) {
        Statement count = db.prepare("SELECT COUNT(*) FROM TAGHit");
        if (count.step() != Statement::Step::Row) return false;
        // Signed, because the table usually holds fewer rows than the limit: 12 rows against 10
        // give 2, and the two oldest go; 7 rows give -3 and nothing is deleted.
        std::int64_t excess = count.int64(0) - static_cast<std::int64_t>(maxCount);
        if (excess > 0 &&
            !db.prepare(
                   "DELETE FROM TAGHit WHERE id IN (SELECT id FROM TAGHit ORDER BY timestamp ASC, id ASC LIMIT ?1)")
                 .bind(1, excess)
                 .run())
            return false;
    }
    const std::uint64_t maxBytes = _maxHitBytes.load();
    return maxBytes == 0 || deleteHitsPastBytes(db, maxBytes);
}

bool TAGDataProvider::deleteHitsPastBytes(Database& db, std::uint64_t maxBytes) {
    // Newest first, through the timestamp index alone: the URLs' bytes come
    // from what this store wrote, so a change costs a walk of the ids, not a
    // read of every URL. Once one does not fit, it and all older go.
    Statement newest = db.prepare("SELECT id FROM TAGHit ORDER BY timestamp DESC, id DESC");
    // Used for rows missing from _urlBytes, such as those written by an earlier process.
    Statement length = db.prepare("SELECT length(CAST(dispatchURL AS BLOB)) FROM TAGHit WHERE id = ?1");
    std::unordered_map<std::int64_t, std::size_t> known;
    std::vector<std::int64_t> excess;
    std::uint64_t total = 0;
    Statement::Step step;
    while ((step = newest.step()) == Statement::Step::Row) {
        const std::int64_t id = newest.int64(0);
        std::size_t bytes = 0;
        if (auto found = _urlBytes.find(id); found != _urlBytes.end()) {
            bytes = found->second;
        } else {
            length.reset();
            if (length.bind(1, id).step() != Statement::Step::Row) return false;
            bytes = static_cast<std::size_t>(std::max<std::int64_t>(0, length.int64(0)));
        }
        // With a limit of 100 and sizes 40, 50, 20, 5 from the newest, 40 and 50 stay (90) and 20
        // would make 110. The 5 would fit but goes too, because `excess` is no longer empty: no
        // older hit outlives a newer one.
        if (excess.empty() && total + bytes <= maxBytes) {
            total += bytes;
            known.emplace(id, bytes);
        } else {
            excess.push_back(id);
        }
    }
    // A failed step ends the loop just as the last row does. Going on would replace the size map
    // with a partial one.
    if (step == Statement::Step::Failed) return false;
    // Ids of rows gone meanwhile are forgotten with them.
    _urlBytes = std::move(known);
    if (excess.empty()) return true;
    // The deletes wait until the walk has ended, so rows do not vanish under the open select.
    // Should the change roll back, the ids dropped from the map are simply measured again next
    // time.
    Statement remove = db.prepare("DELETE FROM TAGHit WHERE id = ?1");
    for (std::int64_t id : excess) {
        remove.reset();
        if (!remove.bind(1, id).run()) return false;
    }
    return true;
}

// Needs an open database, which change() has checked. If the count fails, the previous has-hits
// state stands.
void TAGDataProvider::countHits() {
    Statement count = _db->prepare("SELECT COUNT(*) FROM TAGHit");
    if (count.step() != Statement::Step::Row) {
        logStoreError(*_db, "counting hits");
        return;
    }
    setHasHits(count.int64(0) != 0);
}
