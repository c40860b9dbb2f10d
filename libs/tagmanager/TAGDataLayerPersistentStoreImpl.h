// The data layer's values with a lifetime, kept in a SQLite file in the
// home's Library folder ("pulse_tagmanager.db") until they expire. All file
// work runs one piece at a time on the store's own serial queue, in the order
// asked, opening the file for each piece and closing it after.
//
// Saves and clears wait for the file together, and what waits is what the
// file would keep: a key saved again before it is written is written once
// (the newer value in the older one's place, unless the older is a list the
// newer one only partly covers: lists merge when loaded); a clear drops the
// waiting saves of its keys; saves past what the file may hold drop the
// oldest waiting ones, as the file would once they were written. So however
// fast saves come and however slow the file, the queue holds a piece of work
// or two, and what waits for the next write, like what an earlier write
// could not write, holds at most TAGLimits::kStoreQueueBytes; a clear that
// finds that full is refused, with one line.
//
//   auto store = platform::make<TAGDataLayerPersistentStoreImpl>([](auto& s) { return s.init(); });
//   auto layer = platform::make<TAGDataLayer>([&](TAGDataLayer& d) { return d.initWithPersistentStore(store); });
//
// A file that cannot be used never holds the data layer up: a load that fails
// answers with what it could read (nothing, at worst). A damaged file is set
// aside and what can still be read from it is carried into the new one; a
// value that cannot be read back is skipped; saves and clears that found the
// file busy or unopenable are kept and done by the next piece of work that
// opens it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Object.h"
#include "platform/foundation/Operation.h"
#include "tagmanager/TAGDataLayer.h"

namespace platform {
class Database;
}

// One value archived for the file.
class TAGKeyAndSerialized : public platform::Object {
public:
    static TAGKeyAndSerialized* keyAndSerialized(std::string key, platform::Data serialized);
    const std::string& key() const { return _key; }
    const platform::Data& serialized() const { return _serialized; }
    std::string description() const override;

private:
    std::string _key;
    platform::Data _serialized;
};

class TAGDataLayerPersistentStoreImpl : public TAGDataLayerPersistentStore {
public:
    static constexpr const char* kDefaultDatabaseName = "pulse_tagmanager.db";
    static constexpr std::uint64_t kDefaultMaxNumStoredItems = 2000;
    // The most bytes the file keeps, counting each row's key and archived
    // value: past it the oldest rows go to make room, as past the row
    // limit, and values that do not fit with the newer ones of their save
    // are not kept at all (nor any older value of their key). Everything
    // kept is pushed back at the next start, before the application's
    // first push can go on.
    static constexpr std::uint64_t kMaxStoredBytes = TAGLimits::kStoredBytes.value;

    TAGDataLayerPersistentStoreImpl();

    // The default file, 2000 entries at most, a queue of its own.
    bool init();
    bool initWithDatabaseName(std::string databaseName, std::uint64_t maxNumStoredItems,
                              platform::Ref<platform::OperationQueue> operationQueue);

    // The values are archived on the calling thread; the rest is queued.
    void saveKeyValues(const TAGKeyValues& keyValues, std::uint64_t lifetimeInMillis) override;
    // The callback runs on the queue's thread.
    void loadSaved(platform::Ref<TAGDataLayerPersistentStoreCallback> callback) override;
    void clearKeysWithPrefix(const std::string& prefix) override;

    const std::string& databaseName() const { return _databaseName; }
    std::uint64_t maxNumStoredItems() const { return _maxNumStoredItems; }
    platform::OperationQueue* operationQueue() const { return _operationQueue.get(); }
    // <Library>/<databaseName>.
    std::string databasePath() const;

protected:
    ~TAGDataLayerPersistentStoreImpl() override;

private:
    struct Row {
        std::string key;
        platform::Data value;
        std::int64_t expires = 0;
        // A list's elements, when the value is one, and whether none of
        // them is a list or a map: what a newer value of the key must cover
        // to stand for it.
        bool isList = false;
        bool isFlatList = false;
        std::size_t count = 0;
        // The save it came with, numbered in the order asked.
        std::uint64_t save = 0;
    };
    struct Session;
    // Saves and clears not yet written, as the file should have them.
    class Unwritten;

    // Queue-only from here on.
    std::unique_ptr<Session> openDatabaseAndInitStatements();
    // Queues the rows that can still be read from a damaged file.
    void salvage(const std::string& damagedPath);
    // False when the rows stay for the next piece of work.
    bool writePendingRows(Session& session);
    static void deleteExpired(Session& session);
    static std::int64_t numStoredEntries(Session& session);
    static std::vector<std::int64_t> peekEntryIds(Session& session, std::int64_t maxEntries);
    static void deleteEntries(Session& session, const std::vector<std::int64_t>& ids);
    static bool insert(Session& session, const Row& row);
    static bool deleteKeysWithPrefix(Session& session, const std::string& prefix);
    static bool deleteKey(Session& session, const std::string& key);
    static bool deleteAll(Session& session);
    static std::uint64_t rowBytes(const Row& row);
    static std::uint64_t storedBytes(Session& session);
    // Deletes the oldest rows until `incoming` more bytes fit.
    static void makeRoomForBytes(Session& session, std::uint64_t incoming);
    static bool isKeyOrBelow(const std::string& key, const std::string& prefix);
    void catchUp(Session& session);
    // Writes what `batch` asked, after what waited before it.
    void write(const std::shared_ptr<Unwritten>& batch);
    TAGKeyValues load();
    // Runs `ask` on the batch the last queued write takes, with the batch's
    // lock held; makes the batch, and queues its write, when there is none.
    template <class Ask>
    void withOpenBatch(Ask&& ask);

    std::string _databaseName;
    std::uint64_t _maxNumStoredItems = kDefaultMaxNumStoredItems;
    platform::Ref<platform::OperationQueue> _operationQueue;
    // What was asked since the last queued write started: that write takes
    // it. A load closes it, so that what is asked after the load is written
    // after it.
    std::mutex _batchMutex;
    std::shared_ptr<Unwritten> _batch;
    std::uint64_t _saves = 0;  // numbers the saves
    // What the writes taken so far could not write yet (the file was busy or
    // could not be opened), oldest first.
    std::unique_ptr<Unwritten> _unwritten;
};
