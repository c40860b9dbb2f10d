// A slow disk for the store's tests: an SQLite file system, made the default
// while it lives, that passes every call to the usual one and holds each
// flush of a file to the disk (xSync, SQLite's fdatasync) for a while, or
// until it is let go. Connections opened while it is installed use it; the
// ones opened before keep the usual file system.
//
//   SlowSyncVfs& disk = SlowSyncVfs::installed();
//   disk.delaySyncs(0.3);          // every flush takes 0.3 s more
//   disk.holdSyncs();              // every flush waits until letGo()
//   ...
//   disk.letGo();                  // flushes as usual again
//
// Once installed it stays for the whole process (a connection opened through
// it may outlive a test: a store's writer lives as long as its store), and
// passes everything on unchanged while no delay or hold is asked for.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/foundation/Thread.h"

namespace parents_test {

class SlowSyncVfs {
public:
    static SlowSyncVfs& installed() {
        static auto* vfs = new SlowSyncVfs;
        return *vfs;
    }
    SlowSyncVfs(const SlowSyncVfs&) = delete;
    SlowSyncVfs& operator=(const SlowSyncVfs&) = delete;

    void delaySyncs(double seconds) { _delay.store(seconds); }
    void holdSyncs() {
        std::lock_guard lock(_mutex);
        _held = true;
    }
    void letGo() {
        {
            std::lock_guard lock(_mutex);
            _held = false;
        }
        _delay.store(0);
        _changed.notify_all();
    }
    // Flushes begun (a held one counts while it waits).
    int syncs() const { return _syncs.load(); }
    // Of those, the ones the main thread began.
    int mainThreadSyncs() const { return _mainThreadSyncs.load(); }

private:
    SlowSyncVfs() {
        _base = sqlite3_vfs_find(nullptr);
        _vfs = *_base;
        _vfs.zName = "slow-sync";
        _vfs.szOsFile = static_cast<int>(sizeof(File)) + _base->szOsFile;
        _vfs.pAppData = this;
        _vfs.xOpen = &SlowSyncVfs::open;
        sqlite3_vfs_register(&_vfs, 1);
    }

    struct File {
        sqlite3_file base;  // its methods are ours
        SlowSyncVfs* vfs;
        sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
    };

    static int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
        auto* self = static_cast<SlowSyncVfs*>(vfs->pAppData);
        auto* f = reinterpret_cast<File*>(file);
        std::memset(f, 0, sizeof(File));
        f->vfs = self;
        const int rc = self->_base->xOpen(self->_base, name, f->real(), flags, outFlags);
        // The methods are set only on success, so that SQLite closes nothing
        // it did not open.
        if (rc == SQLITE_OK && f->real()->pMethods) f->base.pMethods = self->methods(f->real()->pMethods);
        return rc;
    }

    // The usual file's methods, with our flush in place of its own (made once
    // per set of methods; the usual file system has one set per kind).
    const sqlite3_io_methods* methods(const sqlite3_io_methods* real) {
        std::lock_guard lock(_mutex);
        auto& made = _methods[real];
        if (!made) {
            made = std::make_unique<sqlite3_io_methods>(*real);
            sqlite3_io_methods& _methods = *made;
            _methods.xClose = [](sqlite3_file* file) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xClose(f->real());
            };
            _methods.xRead = [](sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xRead(f->real(), buffer, amount, offset);
            };
            _methods.xWrite = [](sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xWrite(f->real(), buffer, amount, offset);
            };
            _methods.xTruncate = [](sqlite3_file* file, sqlite3_int64 size) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xTruncate(f->real(), size);
            };
            _methods.xSync = [](sqlite3_file* file, int flags) {
                auto* f = reinterpret_cast<File*>(file);
                f->vfs->slowDown();
                return f->real()->pMethods->xSync(f->real(), flags);
            };
            _methods.xFileSize = [](sqlite3_file* file, sqlite3_int64* size) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xFileSize(f->real(), size);
            };
            _methods.xLock = [](sqlite3_file* file, int level) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xLock(f->real(), level);
            };
            _methods.xUnlock = [](sqlite3_file* file, int level) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xUnlock(f->real(), level);
            };
            _methods.xCheckReservedLock = [](sqlite3_file* file, int* out) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xCheckReservedLock(f->real(), out);
            };
            _methods.xFileControl = [](sqlite3_file* file, int op, void* arg) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xFileControl(f->real(), op, arg);
            };
            _methods.xSectorSize = [](sqlite3_file* file) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xSectorSize(f->real());
            };
            _methods.xDeviceCharacteristics = [](sqlite3_file* file) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xDeviceCharacteristics(f->real());
            };
            // Stores with a write-ahead log share its index in memory, and
            // SQLite may map the file: those go to the usual file too.
            _methods.xShmMap = [](sqlite3_file* file, int page, int size, int extend, void volatile** out) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xShmMap(f->real(), page, size, extend, out);
            };
            _methods.xShmLock = [](sqlite3_file* file, int offset, int n, int flags) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xShmLock(f->real(), offset, n, flags);
            };
            _methods.xShmBarrier = [](sqlite3_file* file) {
                auto* f = reinterpret_cast<File*>(file);
                f->real()->pMethods->xShmBarrier(f->real());
            };
            _methods.xShmUnmap = [](sqlite3_file* file, int deleteFlag) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xShmUnmap(f->real(), deleteFlag);
            };
            _methods.xFetch = [](sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xFetch(f->real(), offset, amount, out);
            };
            _methods.xUnfetch = [](sqlite3_file* file, sqlite3_int64 offset, void* page) {
                auto* f = reinterpret_cast<File*>(file);
                return f->real()->pMethods->xUnfetch(f->real(), offset, page);
            };
            // Only what the usual methods have.
            if (real->iVersion < 2)
                _methods.xShmMap = nullptr, _methods.xShmLock = nullptr, _methods.xShmBarrier = nullptr,
                _methods.xShmUnmap = nullptr;
            if (real->iVersion < 3) _methods.xFetch = nullptr, _methods.xUnfetch = nullptr;
        }
        return made.get();
    }

    void slowDown() {
        ++_syncs;
        if (platform::Thread::isMainThread()) ++_mainThreadSyncs;
        std::unique_lock lock(_mutex);
        const double delay = _delay.load();
        if (delay > 0) _changed.wait_for(lock, std::chrono::duration<double>(delay), [this] { return _delay == 0; });
        _changed.wait(lock, [this] { return !_held; });
    }

    sqlite3_vfs* _base = nullptr;
    sqlite3_vfs _vfs{};
    std::mutex _mutex;
    std::condition_variable _changed;
    bool _held = false;  // guarded by _mutex
    std::atomic<double> _delay{0};
    std::atomic<int> _syncs{0};
    std::atomic<int> _mainThreadSyncs{0};
    // By the usual set of methods; guarded by _mutex.
    std::map<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>> _methods;
};

}  // namespace parents_test
