/*
 * Looks up symbols in frameworks and libraries at run time and checks what callers get when the
 * library is there and when it is not. Lookups go through a path template or the SQLite path, both
 * of which are process-wide settings, and the wrapper functions for the database, random bytes,
 * transforms and sounds are tested on top of them. Missing symbols and classes give null, whereas
 * missing constants raise an assertion. Results outlast a single test, so the expectations allow
 * for lookups that an earlier test has made.
 */
#include "social/core/KTDynamicFrameworkLoader.h"

#include <cstring>

#include "SocialTestSupport.h"
#include "support/BuildPaths.h"

namespace kt_dynamic_framework_loader_test_cpp {

namespace {

class KTDynamicFrameworkLoaderTest : public social_test::SocialTest {
protected:
    // The base fixture is set up first and the logging behaviour chosen after it. Informational
    // logging is switched on for the tests that read the loader's "Failed to load library" lines.
    void SetUp() override {
        SocialTest::SetUp();
        KTSettings::setLoggingBehavior({KTLoggingBehaviorInformational});
    }
    // Puts back both paths because they are static and would otherwise carry over to later tests
    // in the process. This happens before the base fixture is taken down.
    void TearDown() override {
        KTDynamicFrameworkLoader::setFrameworkPathTemplate("/System/Library/Frameworks/%@.framework/%@");
        KTDynamicFrameworkLoader::setSqlitePath("libsqlite3.so.0");
        SocialTest::TearDown();
    }
    // The framework name replaces both placeholders, so "TestKit" leads to
    // TestKit.framework/TestKit below the test folder.
    static std::string testFrameworks() { return std::string(knot_test::socialTestFrameworks()) + "/%@.framework/%@"; }
};

TEST_F(KTDynamicFrameworkLoaderTest, AbsentFrameworksFindNothingAndAreTriedOnce) {
    platform::LogCapture log;
    EXPECT_EQ(KTDynamicFrameworkLoader::loadClass("ASIdentifierManager", "AdSupport"), nullptr);
    EXPECT_EQ(KTDynamicFrameworkLoader::loadSymbol("advertisingIdentifier", "AdSupport"), nullptr);
    EXPECT_EQ(KTDynamicFrameworkLoader::loadClass("ASIdentifierManager", "AdSupport"), nullptr);
    const auto lines = log.lines();
    const auto failed = std::count(lines.begin(), lines.end(),
                                   "KTSDKLog: Failed to load library at "
                                   "/System/Library/Frameworks/AdSupport.framework/AdSupport");
    EXPECT_LE(failed, 1);  // none when an earlier test of this process tried it already
    // Three lookups in the same absent framework may produce one line between them, and no line of
    // another kind. This is what shows that a failed load is remembered.
    EXPECT_EQ(lines.size(), static_cast<std::size_t>(failed));

    // A constant has no null answer to give, so a failed lookup asserts and names both the symbol
    // and the framework.
    EXPECT_EQ(
        knot_test::assertionReason([] { KTDynamicFrameworkLoader::loadStringConstant("SLServiceTypeKith", "Social"); }),
        "Attempt to load symbol SLServiceTypeKith in the Social framework but this failed, likely a misspelling "
        "or the framework is not available on the version of the OS");
    EXPECT_EQ(knot_test::assertionReason([] { KTDynamicFrameworkLoader::loadkSecRandomDefault(); }),
              "Failed to load symbol kSecRandomDefault in the Security framework");
}

TEST_F(KTDynamicFrameworkLoaderTest, RandomBytesComeFromThePlatformsGenerator) {
    // Without the framework, the platform's cryptographic generator answers.
    std::uint8_t first[32] = {}, second[32] = {};
    EXPECT_EQ(KTDynamicSecRandomCopyBytes(nullptr, sizeof first, first), 0);
    EXPECT_EQ(KTDynamicSecRandomCopyBytes(nullptr, sizeof second, second), 0);
    EXPECT_NE(std::memcmp(first, second, sizeof first), 0) << "two draws of 256 bits";
    // The buffers start as zeros, so this catches a draw that reports success without writing. The
    // comparison above would miss that if just the second buffer had been filled.
    const std::uint8_t zeros[32] = {};
    EXPECT_NE(std::memcmp(first, zeros, sizeof first), 0);
    EXPECT_EQ(KTDynamicSecRandomCopyBytes(nullptr, 0, nullptr), 0) << "nothing asked, nothing written";
    // A null buffer is accepted for a count of zero but refused with -1 as soon as bytes are asked
    // for.
    EXPECT_EQ(KTDynamicSecRandomCopyBytes(nullptr, 4, nullptr), -1);
}

TEST_F(KTDynamicFrameworkLoaderTest, PresentFrameworksAnswerTheirSymbols) {
    KTDynamicFrameworkLoader::setFrameworkPathTemplate(testFrameworks());
    // The loader hands out an untyped address, so the caller has to cast it to the exact signature
    // the library defines; nothing checks a mismatch.
    auto* answer = reinterpret_cast<int (*)()>(KTDynamicFrameworkLoader::loadSymbol("TestKitAnswer", "TestKit"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(reinterpret_cast<void*>(answer), KTDynamicFrameworkLoader::loadSymbol("TestKitAnswer", "TestKit"));
    auto* widget = static_cast<int*>(KTDynamicFrameworkLoader::loadClass("TKWidget", "TestKit"));
    ASSERT_NE(widget, nullptr);
    EXPECT_EQ(*widget, 7);
    // Asked twice on purpose, so that both a first miss and a repeated one in a loaded framework
    // are seen to give null.
    EXPECT_EQ(KTDynamicFrameworkLoader::loadClass("TKMissing", "TestKit"), nullptr);
    EXPECT_EQ(KTDynamicFrameworkLoader::loadClass("TKMissing", "TestKit"), nullptr);
    EXPECT_EQ(KTDynamicFrameworkLoader::loadStringConstant("TKServiceTypeKith", "TestKit"), "kith-service");
    // The symbol itself is found here, so the message differs from the one for a symbol that could
    // not be loaded.
    EXPECT_EQ(
        knot_test::assertionReason([] { KTDynamicFrameworkLoader::loadStringConstant("TKEmptyConstant", "TestKit"); }),
        "Loaded symbol TKEmptyConstant is not of type NSString *");
}

// Takes a real database through create, insert, select and close using just the wrappers, so an
// argument passed in the wrong order or a lost return code would show in the data read back.
TEST_F(KTDynamicFrameworkLoaderTest, DatabaseWrappersCallTheDatabaseLibrary) {
    knot_test::TempDir folder;
    sqlite3* db = nullptr;
    ASSERT_EQ(
        KTDynamicSqlite3OpenV2(folder.file("t.db").c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
        SQLITE_OK);
    ASSERT_EQ(KTDynamicSqlite3Exec(db, "CREATE TABLE t (name TEXT, size INTEGER, at REAL)", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(KTDynamicSqlite3PrepareV2(db, "INSERT INTO t VALUES (?, ?, ?)", -1, &insert, nullptr), SQLITE_OK);
    // The length -1 means up to the terminating zero, and SQLITE_TRANSIENT makes SQLite take its
    // own copy of the text. Bound parameters count from 1, while the result columns read further
    // down count from 0.
    EXPECT_EQ(KTDynamicSqlite3BindText(insert, 1, "a'; DROP TABLE t; --", -1, SQLITE_TRANSIENT), SQLITE_OK);
    EXPECT_EQ(KTDynamicSqlite3BindInt(insert, 2, 12), SQLITE_OK);
    EXPECT_EQ(KTDynamicSqlite3BindDouble(insert, 3, 2.5), SQLITE_OK);
    EXPECT_EQ(KTDynamicSqlite3Step(insert), SQLITE_DONE);
    EXPECT_EQ(KTDynamicSqlite3Reset(insert), SQLITE_OK);
    EXPECT_EQ(KTDynamicSqlite3Finalize(insert), SQLITE_OK);

    sqlite3_stmt* select = nullptr;
    ASSERT_EQ(KTDynamicSqlite3PrepareV2(db, "SELECT name, size, at FROM t", -1, &select, nullptr), SQLITE_OK);
    ASSERT_EQ(KTDynamicSqlite3Step(select), SQLITE_ROW);
    // The text belongs to SQLite and is valid until the statement is stepped or finalized, so it
    // is compared before the next step. Being bound and not pasted into the SQL, the quote and
    // semicolons come back unchanged.
    EXPECT_STREQ(reinterpret_cast<const char*>(KTDynamicSqlite3ColumnText(select, 0)), "a'; DROP TABLE t; --");
    EXPECT_EQ(KTDynamicSqlite3ColumnInt(select, 1), 12);
    EXPECT_DOUBLE_EQ(KTDynamicSqlite3ColumnDouble(select, 2), 2.5);
    EXPECT_EQ(KTDynamicSqlite3Step(select), SQLITE_DONE);
    EXPECT_EQ(KTDynamicSqlite3Finalize(select), SQLITE_OK);
    // A failed prepare sets the statement to null, so there is nothing to finalize before closing.
    // The close below would report SQLITE_BUSY if a statement were still open.
    EXPECT_EQ(KTDynamicSqlite3PrepareV2(db, "SELECT x FROM nowhere", -1, &select, nullptr), SQLITE_ERROR);
    EXPECT_STREQ(KTDynamicSqlite3Errmsg(db), "no such table: nowhere");
    EXPECT_EQ(KTDynamicSqlite3Close(db), SQLITE_OK);

    // The same symbol as the one the program links.
    EXPECT_EQ(KTDynamicLoadSymbol("libsqlite3.so.0", "sqlite3_libversion"),
              reinterpret_cast<void*>(&sqlite3_libversion));
}

TEST_F(KTDynamicFrameworkLoaderTest, AnotherDatabaseLibraryPathIsOpenedForLaterCalls) {
    void* before = KTDynamicLoadSymbol(KTDynamicFrameworkLoader::sqlitePath(), "sqlite3_step");
    ASSERT_NE(before, nullptr);
    platform::LogCapture log;
    // From here on the wrappers find no library, so they give SQLITE_ERROR or null themselves
    // instead of calling SQLite.
    KTDynamicFrameworkLoader::setSqlitePath("/nonexistent/libsqlite3.so");
    sqlite3* db = nullptr;
    EXPECT_EQ(KTDynamicSqlite3OpenV2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_ERROR);
    EXPECT_EQ(db, nullptr);
    EXPECT_EQ(KTDynamicSqlite3ColumnText(nullptr, 0), nullptr);
    EXPECT_TRUE(log.contains("KTSDKLog: Failed to load library at /nonexistent/libsqlite3.so"));
    // What was found under the old path stays found there.
    EXPECT_EQ(KTDynamicLoadSymbol("libsqlite3.so.0", "sqlite3_step"), before);
}

TEST_F(KTDynamicFrameworkLoaderTest, TransformsAreComputedWithoutTheAnimationLibrary) {
    const auto scale = KTDynamicCATransform3DMakeScale(2, 3, 4);
    const auto move = KTDynamicCATransform3DMakeTranslation(10, 20, 30);
    // The order matters: scaling first gives 1 * 2 + 10 = 12 for x, 1 * 3 + 20 = 23 for y and 1 *
    // 4 + 30 = 34 for z. Moving first would give (1 + 10) * 2 = 22 for x.
    const auto both = KTDynamicCATransform3DConcat(scale, move);  // scale, then move
    // The point (1, 1, 1) as a row vector.
    const double x = 1 * both.m11 + 1 * both.m21 + 1 * both.m31 + both.m41;
    const double y = 1 * both.m12 + 1 * both.m22 + 1 * both.m32 + both.m42;
    const double z = 1 * both.m13 + 1 * both.m23 + 1 * both.m33 + both.m43;
    EXPECT_EQ(x, 12);
    EXPECT_EQ(y, 23);
    EXPECT_EQ(z, 34);
    EXPECT_EQ(both.m44, 1);
    std::uint32_t sound = 0;
    // Without the audio framework both sound calls report -1.
    EXPECT_EQ(KTDynamicAudioServicesCreateSystemSoundID(nullptr, &sound), -1);
    EXPECT_EQ(KTDynamicAudioServicesDisposeSystemSoundID(sound), -1);
}

}  // namespace

}  // namespace kt_dynamic_framework_loader_test_cpp
