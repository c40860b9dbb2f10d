/*
 * Resolves functions and constants of optional system libraries at run time and calls through
 * them. Every look-up ends in KTDynamicLoadSymbol, which caches library handles and symbol
 * addresses in one process-wide LoaderState; framework names are first turned into paths by the
 * template, while database calls use the configured sqlite path. The wrappers cast the address to
 * the function's signature and fall back to an error value, a neutral result or their own
 * arithmetic when it is null. Path settings should be made before the first look-up that depends
 * on them, since results are cached by path.
 */
#include "social/core/KTDynamicFrameworkLoader.h"

#include <dlfcn.h>

#include <cstring>

#include <map>
#include <mutex>

#include "platform/crypto/Random.h"
#include "platform/foundation/Exception.h"
#include "social/core/KTLogger.h"

namespace {

// Lives as long as the process: any thread may look a symbol up, also while
// the program exits.
struct LoaderState {
    // Guards the four members below. It is not recursive, so the path helpers copy their string
    // out and release it before KTDynamicLoadSymbol locks it again.
    std::mutex mutex;
    std::string frameworkPathTemplate = "/System/Library/Frameworks/%@.framework/%@";
    std::string sqlitePath = "libsqlite3.so.0";
    std::map<std::string, void*> symbols;    // "<library path>:<symbol>" -> address, null when missing
    std::map<std::string, void*> libraries;  // library path -> handle, null when it would not open
};
LoaderState& loaderState() {
    // The language runs this initialization once, even when several threads make the first call
    // together.
    static auto* const made = new LoaderState();  // never destroyed (see above)
    return *made;
}

std::string frameworkPath(const std::string& framework) {
    std::string path;
    {
        std::lock_guard lock(loaderState().mutex);
        path = loaderState().frameworkPathTemplate;
    }
    // With the default template, "Security" gives
    // "/System/Library/Frameworks/Security.framework/Security". The search goes on behind the
    // inserted name, so a name that itself contains the placeholder cannot make the loop run
    // forever.
    for (auto at = path.find("%@"); at != std::string::npos; at = path.find("%@", at + framework.size()))
        path.replace(at, 2, framework);
    return path;
}

// The path is read anew on each call, so a changed sqlite path takes effect with the next database
// call, even for statements made through the earlier library.
void* sqliteSymbol(const char* name) { return KTDynamicLoadSymbol(KTDynamicFrameworkLoader::sqlitePath(), name); }

void* frameworkSymbol(const char* name, const char* framework) {
    return KTDynamicFrameworkLoader::loadSymbol(name, framework);
}

// Calls the database function `name` of type F with the arguments, or answers
// `missing` when the library has no such function.
template <class F, class R, class... Args>
R callSqlite(const char* name, R missing, Args... args) {
    // The cast is unchecked: F has to match the library's real signature exactly, or the call is
    // undefined. F is spelled out by the caller, while R comes from the type of `missing`.
    auto* f = reinterpret_cast<F*>(sqliteSymbol(name));
    return f ? f(args...) : missing;
}

KTTransform3D identity() { return {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}; }

}  // namespace

void* KTDynamicLoadSymbol(const std::string& libraryPath, const std::string& symbolName) {
    // The path is part of the key, as in "libsqlite3.so.0:sqlite3_step", so the same name in
    // another library gets its own entry.
    const std::string key = libraryPath + ":" + symbolName;
    LoaderState& state = loaderState();
    std::unique_lock lock(state.mutex);
    // A stored null is a hit as well, so a missing symbol is not searched for again, even if its
    // library is installed later.
    if (auto found = state.symbols.find(key); found != state.symbols.end()) return found->second;
    auto library = state.libraries.find(libraryPath);
    if (library == state.libraries.end()) {
        // RTLD_LAZY puts off binding the library's own function references until they are first
        // used. The handle is not closed here, which keeps the cached addresses valid.
        void* handle = dlopen(libraryPath.c_str(), RTLD_LAZY);
        // Stored before the lock is released, so a thread coming in during the logging finds the
        // entry and neither opens nor reports the library again. A null handle is stored too.
        library = state.libraries.emplace(libraryPath, handle).first;
        lock.unlock();  // the logger reads the settings, which have their own lock
        KTLogger::singleShotLogEntryFormatString(
            KTLoggingBehaviorInformational,
            handle ? "Dynamically loaded library at %s" : "Failed to load library at %s", libraryPath.c_str());
        // The iterator `library` is still good after the gap: inserting into a std::map does not
        // invalidate iterators, and no entry is erased.
        lock.lock();
    }
    void* handle = library->second;
    // The null check is needed because dlsym can take a null handle as a request to search the
    // libraries already loaded, and would then find a symbol from somewhere else.
    void* symbol = handle ? dlsym(handle, symbolName.c_str()) : nullptr;
    // Another thread may have stored the same key while the lock was open. emplace then keeps that
    // entry, and the line below returns whichever one is in the map.
    state.symbols.emplace(key, symbol);
    return state.symbols[key];
}

void* KTDynamicFrameworkLoader::loadSymbol(const std::string& symbol, const std::string& framework) {
    return KTDynamicLoadSymbol(frameworkPath(framework), symbol);
}

void* KTDynamicFrameworkLoader::loadClass(const std::string& className, const std::string& framework) {
    return loadSymbol("OBJC_CLASS_$_" + className, framework);
}

std::string KTDynamicFrameworkLoader::loadStringConstant(const std::string& constant, const std::string& framework) {
    // The symbol's address is that of the constant, a variable holding a pointer to the text;
    // hence the extra level of indirection.
    auto* address = static_cast<const char* const*>(loadSymbol(constant, framework));
    platform::assertion(address != nullptr,
                        "Attempt to load symbol " + constant + " in the " + framework +
                            " framework but this failed, likely a misspelling or the framework is not available on "
                            "the version of the OS",
                        "KTDynamicFrameworkLoader");
    // Has to follow the check above, since it reads through the address.
    platform::assertion(*address != nullptr, "Loaded symbol " + constant + " is not of type NSString *",
                        "KTDynamicFrameworkLoader");
    return *address;
}

const void* KTDynamicFrameworkLoader::loadkSecRandomDefault() {
    auto* address = static_cast<const void* const*>(loadSymbol("kSecRandomDefault", "Security"));
    platform::assertion(address != nullptr, "Failed to load symbol kSecRandomDefault in the Security framework",
                        "KTDynamicFrameworkLoader");
    // Returns the value the constant holds, not the address of the constant. Only the address is
    // checked, so a held null is passed on.
    return *address;
}

std::string KTDynamicFrameworkLoader::frameworkPathTemplate() {
    std::lock_guard lock(loaderState().mutex);
    return loaderState().frameworkPathTemplate;
}

void KTDynamicFrameworkLoader::setFrameworkPathTemplate(const std::string& pathTemplate) {
    std::lock_guard lock(loaderState().mutex);
    // Libraries already opened stay cached under their old paths; later look-ups build new paths
    // and so new entries.
    loaderState().frameworkPathTemplate = pathTemplate;
}

std::string KTDynamicFrameworkLoader::sqlitePath() {
    std::lock_guard lock(loaderState().mutex);
    return loaderState().sqlitePath;
}

void KTDynamicFrameworkLoader::setSqlitePath(const std::string& path) {
    std::lock_guard lock(loaderState().mutex);
    loaderState().sqlitePath = path;
}

int KTDynamicSecRandomCopyBytes(const void* rnd, std::size_t count, std::uint8_t* bytes) {
    // The platform's own cryptographic generator stands for the framework's
    // default one, the only generator there is; `rnd` names nothing else.
    (void)rnd;
    // Comes before the null check, so asking for zero bytes succeeds even without a buffer.
    if (count == 0) return 0;
    if (!bytes) return -1;
    const std::optional<platform::Data> random = platform::randomBytes(count);
    // Nothing is copied unless the full count arrived, so a failure leaves the caller's buffer
    // untouched.
    if (!random || random->size() != count) return -1;
    std::memcpy(bytes, random->data(), count);
    return 0;
}

const char* KTDynamicSqlite3Errmsg(sqlite3* db) {
    // The substitute is a real string, so a caller can print the result without the library.
    return callSqlite<const char*(sqlite3*)>("sqlite3_errmsg", "the database library is not available", db);
}

int KTDynamicSqlite3PrepareV2(sqlite3* db, const char* sql, int nBytes, sqlite3_stmt** statement, const char** tail) {
    return callSqlite<int(sqlite3*, const char*, int, sqlite3_stmt**, const char**)>("sqlite3_prepare_v2", SQLITE_ERROR,
                                                                                     db, sql, nBytes, statement, tail);
}

int KTDynamicSqlite3Reset(sqlite3_stmt* statement) {
    return callSqlite<int(sqlite3_stmt*)>("sqlite3_reset", SQLITE_ERROR, statement);
}

int KTDynamicSqlite3Finalize(sqlite3_stmt* statement) {
    return callSqlite<int(sqlite3_stmt*)>("sqlite3_finalize", SQLITE_ERROR, statement);
}

int KTDynamicSqlite3OpenV2(const char* filename, sqlite3** db, int flags, const char* vfs) {
    // Without the library nothing else would set the output, and the caller would be left with an
    // uninitialized handle to test or close.
    if (db) *db = nullptr;
    return callSqlite<int(const char*, sqlite3**, int, const char*)>("sqlite3_open_v2", SQLITE_ERROR, filename, db,
                                                                     flags, vfs);
}

int KTDynamicSqlite3Exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* argument,
                         char** errmsg) {
    // Cleared for the same reason: callers commonly print and free the message after an error.
    if (errmsg) *errmsg = nullptr;
    return callSqlite<int(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**)>(
        "sqlite3_exec", SQLITE_ERROR, db, sql, callback, argument, errmsg);
}

int KTDynamicSqlite3Close(sqlite3* db) { return callSqlite<int(sqlite3*)>("sqlite3_close", SQLITE_ERROR, db); }

int KTDynamicSqlite3BindDouble(sqlite3_stmt* statement, int index, double value) {
    return callSqlite<int(sqlite3_stmt*, int, double)>("sqlite3_bind_double", SQLITE_ERROR, statement, index, value);
}

int KTDynamicSqlite3BindInt(sqlite3_stmt* statement, int index, int value) {
    return callSqlite<int(sqlite3_stmt*, int, int)>("sqlite3_bind_int", SQLITE_ERROR, statement, index, value);
}

int KTDynamicSqlite3BindText(sqlite3_stmt* statement, int index, const char* value, int n, void (*destructor)(void*)) {
    // Without the library nothing is bound and `destructor` is not called, so the text remains the
    // caller's to release.
    return callSqlite<int(sqlite3_stmt*, int, const char*, int, void (*)(void*))>(
        "sqlite3_bind_text", SQLITE_ERROR, statement, index, value, n, destructor);
}

int KTDynamicSqlite3Step(sqlite3_stmt* statement) {
    return callSqlite<int(sqlite3_stmt*)>("sqlite3_step", SQLITE_ERROR, statement);
}

double KTDynamicSqlite3ColumnDouble(sqlite3_stmt* statement, int column) {
    // A column read has no status to return, so 0.0 here looks like a stored zero. Callers should
    // rely on the step before it, which answers SQLITE_ERROR without the library instead of
    // reporting a row.
    return callSqlite<double(sqlite3_stmt*, int)>("sqlite3_column_double", 0.0, statement, column);
}

int KTDynamicSqlite3ColumnInt(sqlite3_stmt* statement, int column) {
    return callSqlite<int(sqlite3_stmt*, int)>("sqlite3_column_int", 0, statement, column);
}

const unsigned char* KTDynamicSqlite3ColumnText(sqlite3_stmt* statement, int column) {
    // The cast gives `missing` the pointer type; a bare nullptr would make the deduced return type
    // std::nullptr_t.
    return callSqlite<const unsigned char*(sqlite3_stmt*, int)>(
        "sqlite3_column_text", static_cast<const unsigned char*>(nullptr), statement, column);
}

KTTransform3D KTDynamicCATransform3DMakeScale(double sx, double sy, double sz) {
    using F = KTTransform3D(double, double, double);
    if (auto* f = reinterpret_cast<F*>(frameworkSymbol("CATransform3DMakeScale", "QuartzCore"))) return f(sx, sy, sz);
    // Starting from the identity leaves m44 at 1 and the other cells at 0, so factors 2, 3, 1 take
    // the point (1, 1, 0) to (2, 3, 0).
    KTTransform3D t = identity();
    t.m11 = sx;
    t.m22 = sy;
    t.m33 = sz;
    return t;
}

KTTransform3D KTDynamicCATransform3DMakeTranslation(double tx, double ty, double tz) {
    using F = KTTransform3D(double, double, double);
    if (auto* f = reinterpret_cast<F*>(frameworkSymbol("CATransform3DMakeTranslation", "QuartzCore")))
        return f(tx, ty, tz);
    KTTransform3D t = identity();
    // The offsets belong in the fourth row because points are row vectors (x, y, z, 1): with tx =
    // 5, x = 1 becomes 1 * 1 + 1 * 5 = 6.
    t.m41 = tx;
    t.m42 = ty;
    t.m43 = tz;
    return t;
}

KTTransform3D KTDynamicCATransform3DConcat(KTTransform3D a, KTTransform3D b) {
    using F = KTTransform3D(KTTransform3D, KTTransform3D);
    if (auto* f = reinterpret_cast<F*>(frameworkSymbol("CATransform3DConcat", "QuartzCore"))) return f(a, b);
    // Row vectors: a then b is a x b.
    const double* x = &a.m11;
    // The sixteen fields are addressed row by row, so index i * 4 + j is row i, column j counted
    // from zero: 3 * 4 + 0 = 12 is m41.
    const double* y = &b.m11;
    KTTransform3D r{};
    double* out = &r.m11;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            double sum = 0;
            // Order matters. Moving by 5 and then scaling by 2 gives m41 = 5 * 2 + 1 * 0 = 10;
            // scaling first and then moving gives 1 * 5 = 5.
            for (int k = 0; k < 4; ++k) sum += x[i * 4 + k] * y[k * 4 + j];
            out[i * 4 + j] = sum;
        }
    return r;
}

std::int32_t KTDynamicAudioServicesCreateSystemSoundID(const void* fileURL, std::uint32_t* soundID) {
    using F = std::int32_t(const void*, std::uint32_t*);
    auto* f = reinterpret_cast<F*>(frameworkSymbol("AudioServicesCreateSystemSoundID", "AudioToolbox"));
    // On -1 from the missing library `soundID` has not been written, so it must not be used.
    return f ? f(fileURL, soundID) : -1;
}

std::int32_t KTDynamicAudioServicesDisposeSystemSoundID(std::uint32_t soundID) {
    using F = std::int32_t(std::uint32_t);
    auto* f = reinterpret_cast<F*>(frameworkSymbol("AudioServicesDisposeSystemSoundID", "AudioToolbox"));
    return f ? f(soundID) : -1;
}

void KTDynamicAudioServicesPlaySystemSound(std::uint32_t soundID) {
    using F = void(std::uint32_t);
    // There is no result to report, so without the library the call silently does nothing.
    if (auto* f = reinterpret_cast<F*>(frameworkSymbol("AudioServicesPlaySystemSound", "AudioToolbox"))) f(soundID);
}
