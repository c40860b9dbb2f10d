// Run-time look-ups of optional system libraries: the client opens them by
// path with dlopen and resolves their functions, constants and classes by
// name, so that it runs where a library is missing. Every answer, a missing
// library or symbol included, is kept for the life of the process.
//
//   void* f = KTDynamicFrameworkLoader::loadSymbol("SecRandomCopyBytes", "Security");
//   if (!KTDynamicFrameworkLoader::loadClass("ASIdentifierManager", "AdSupport")) ... // absent
//
// Frameworks are looked for at the framework path template filled with the
// framework's name twice; on this system none of them exists, so framework
// symbols and classes are not found and their callers take their
// absent-framework paths. The database library is opened from sqlitePath()
// ("libsqlite3.so.0" by default), and the plain KTDynamic* functions below
// call through the symbols found, so that calling code reads like a direct
// call. The look-up tables are guarded by one lock: any thread may look up.
#pragma once

#include <sqlite3.h>

#include <cstddef>
#include <cstdint>
#include <string>

class KTDynamicFrameworkLoader {
public:
    KTDynamicFrameworkLoader() = delete;

    static void* loadSymbol(const std::string& symbol, const std::string& framework);
    // The class object of the framework, or null: the symbol
    // "OBJC_CLASS_$_<name>".
    static void* loadClass(const std::string& className, const std::string& framework);
    // The string held by a constant of the framework. A missing symbol, or
    // one that holds no string, is a programming error (an assertion).
    static std::string loadStringConstant(const std::string& constant, const std::string& framework);
    // The "kSecRandomDefault" of "Security"; asserts when it is missing.
    static const void* loadkSecRandomDefault();

    static std::string frameworkPathTemplate();  // "/System/Library/Frameworks/%@.framework/%@"
    static void setFrameworkPathTemplate(const std::string& pathTemplate);
    static std::string sqlitePath();
    static void setSqlitePath(const std::string& path);
};

// The symbol of the library at `libraryPath`, or null. The library is opened
// on first use and both look-ups are kept, a failure too.
void* KTDynamicLoadSymbol(const std::string& libraryPath, const std::string& symbolName);

// A 4x4 transform of the animation library, as it lays it out.
struct KTTransform3D {
    double m11, m12, m13, m14;
    double m21, m22, m23, m24;
    double m31, m32, m33, m34;
    double m41, m42, m43, m44;
};

// Wrappers with the signatures of the functions they stand for. The database
// wrappers answer SQLITE_ERROR (or null, or a message saying so) when the
// database library has no such function. The sound wrapper answers -1 when
// its library is missing, and the transform wrappers then compute the
// transform themselves. The random-bytes wrapper fills `bytes` from the
// platform's cryptographic generator (platform/crypto): 0, or -1 when the
// generator fails.
int KTDynamicSecRandomCopyBytes(const void* rnd, std::size_t count, std::uint8_t* bytes);
const char* KTDynamicSqlite3Errmsg(sqlite3* db);
int KTDynamicSqlite3PrepareV2(sqlite3* db, const char* sql, int nBytes, sqlite3_stmt** statement, const char** tail);
int KTDynamicSqlite3Reset(sqlite3_stmt* statement);
int KTDynamicSqlite3Finalize(sqlite3_stmt* statement);
int KTDynamicSqlite3OpenV2(const char* filename, sqlite3** db, int flags, const char* vfs);
int KTDynamicSqlite3Exec(sqlite3* db, const char* sql, int (*callback)(void*, int, char**, char**), void* argument,
                         char** errmsg);
int KTDynamicSqlite3Close(sqlite3* db);
int KTDynamicSqlite3BindDouble(sqlite3_stmt* statement, int index, double value);
int KTDynamicSqlite3BindInt(sqlite3_stmt* statement, int index, int value);
int KTDynamicSqlite3BindText(sqlite3_stmt* statement, int index, const char* value, int n, void (*destructor)(void*));
int KTDynamicSqlite3Step(sqlite3_stmt* statement);
double KTDynamicSqlite3ColumnDouble(sqlite3_stmt* statement, int column);
int KTDynamicSqlite3ColumnInt(sqlite3_stmt* statement, int column);
const unsigned char* KTDynamicSqlite3ColumnText(sqlite3_stmt* statement, int column);
KTTransform3D KTDynamicCATransform3DMakeScale(double sx, double sy, double sz);
KTTransform3D KTDynamicCATransform3DMakeTranslation(double tx, double ty, double tz);
KTTransform3D KTDynamicCATransform3DConcat(KTTransform3D a, KTTransform3D b);
std::int32_t KTDynamicAudioServicesCreateSystemSoundID(const void* fileURL, std::uint32_t* soundID);
std::int32_t KTDynamicAudioServicesDisposeSystemSoundID(std::uint32_t soundID);
void KTDynamicAudioServicesPlaySystemSound(std::uint32_t soundID);
