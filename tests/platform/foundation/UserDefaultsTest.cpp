/*
 * Checks the user defaults store from lookups and type conversions down to its property list file,
 * including what happens when that file is damaged or its disk fails. The home, the main bundle
 * and the standard store are process-wide, so the fixture points them at a temporary folder and
 * resets the store around each test. Tests change values through the store, then drop it and load
 * it again to show that the values came from the file. The disk tests save a value here, run a
 * test of this same program in a child process whose disk is held or full, and then read the file
 * again; the child's result comes back as its exit code.
 */
#include "platform/foundation/UserDefaults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/foundation/Bundle.h"
#include "platform/foundation/Exception.h"
#include "platform/foundation/FileWriter.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/foundation/PropertyList.h"
#include "platform/foundation/Sandbox.h"
#include "support/ChildProcess.h"
#include "support/SlowDisk.h"
#include "support/TestSupport.h"

namespace user_defaults_test_cpp {

using namespace platform;
using knot_test::TempDir;
namespace fs = std::filesystem;

namespace {

// Every test gets a fresh home and a bundle of its own, so the store starts
// from nothing and its file is found where the test looks.
class UserDefaultsTest : public ::testing::Test {
protected:
    // The bundle folder must exist before setIdentifier writes Info.plist into it. The reset
    // stands last, so that the store a test asks for is created with the new home and bundle in
    // place.
    void SetUp() override {
        home = dir.path() / "home";
        bundleFolder = dir.path() / "bundle";
        fs::create_directories(bundleFolder);
        setIdentifier("com.example.knotterbeast");
        Sandbox::setHome(home.string());
        Bundle::setMainBundlePath(bundleFolder.string());
        UserDefaults::resetStandardUserDefaults();
    }
    // The reset comes first because it writes pending changes, and those belong in this test's
    // home, not in whichever home is in force afterwards.
    void TearDown() override {
        UserDefaults::resetStandardUserDefaults();
        Bundle::setMainBundlePath({});
        Sandbox::setHome({});
    }

    // Without an id the key is left out of Info.plist altogether, which makes the store name its
    // file after the executable, "beastly".
    void setIdentifier(std::optional<std::string> id) {
        Value info = Value::Dictionary{{"CFBundleExecutable", "beastly"}};
        if (id) info.set("CFBundleIdentifier", *id);
        ASSERT_TRUE(writePropertyList(info, (bundleFolder / "Info.plist").string(), PropertyListFormat::XML));
        Bundle::setMainBundlePath(bundleFolder.string());
    }

    // Drops the store and reads it again from its file.
    UserDefaults* reloaded() {
        // The reset also writes pending changes, so a test that must tell saved from unsaved
        // values has to call synchronize() itself first. Callers go on with the returned pointer
        // in place of the one they held.
        UserDefaults::resetStandardUserDefaults();
        return UserDefaults::standardUserDefaults();
    }

    // The stem is the bundle identifier or, when that is absent or refused, the application name.
    fs::path preferencesFile(const std::string& stem = "com.example.knotterbeast") const {
        return home / "Library" / "Preferences" / (stem + ".plist");
    }

    TempDir dir;
    fs::path home;
    fs::path bundleFolder;
};

TEST_F(UserDefaultsTest, SetValuesWinOverRegisteredDefaults) {
    auto* d = UserDefaults::standardUserDefaults();
    // Registered values lie beneath the set ones and are consulted only for keys that have no set
    // value.
    d->registerDefaults(Value::Dictionary{{"savePicturesToAlbum", "YES"}, {"allowTracking", true}, {"volume", 0.5}});
    EXPECT_TRUE(d->boolForKey("savePicturesToAlbum"));  // the string "YES" reads as true
    EXPECT_TRUE(d->boolForKey("allowTracking"));
    EXPECT_DOUBLE_EQ(d->doubleForKey("volume"), 0.5);

    // A set false must hide a registered true, so the lookup has to go by whether the key is
    // present, not by whether its value is true.
    d->setBool(false, "allowTracking");
    EXPECT_FALSE(d->boolForKey("allowTracking"));
    d->removeObjectForKey("allowTracking");
    EXPECT_TRUE(d->boolForKey("allowTracking"));  // the registered value shows again

    // A later registration replaces an earlier one, key by key.
    d->registerDefaults(Value::Dictionary{{"volume", 0.25}});
    EXPECT_DOUBLE_EQ(d->doubleForKey("volume"), 0.25);
    EXPECT_EQ(d->stringForKey("savePicturesToAlbum"), "YES");

    d->setObject("NO", "savePicturesToAlbum");
    // The representation merges both layers with set values on top: "NO" was set, while true and
    // 0.25 come from the registered layer, which makes three keys.
    auto all = d->dictionaryRepresentation();
    EXPECT_EQ(all["savePicturesToAlbum"], Value("NO"));
    EXPECT_EQ(all["allowTracking"], Value(true));
    EXPECT_EQ(all["volume"], Value(0.25));
    EXPECT_EQ(all.size(), 3u);
}

TEST_F(UserDefaultsTest, ValuesSurviveSynchronizeAndReload) {
    const Value::Array array{1, "two", 3.5};
    const Value::Dictionary dictionary{{"token", "abc"}, {"expires", Date(1700000000)}};
    const Data data{0x00, 0xff, 0x10};
    {
        auto* d = UserDefaults::standardUserDefaults();
        d->setInteger(42, "lunchTime");
        d->setInteger(-1, "ZOLK_ENTER_TIMES_KEY");
        d->setBool(true, "shakeToCreate");
        d->setFloat(0.75f, "level");
        // A third has no exact binary form, so a store that narrowed it to float on the way would
        // fail the comparison after the reload.
        d->setDouble(1.0 / 3.0, "ratio");
        d->setObject("hello", "greeting");
        d->setObject(array, "list");
        d->setObject(dictionary, "session");
        d->setObject(data, "blob");
        d->setObject(Date(1234567890), "lastPing");
        d->registerDefaults(Value::Dictionary{{"registeredOnly", 1}});
        EXPECT_TRUE(d->synchronize());
    }
    auto* d = reloaded();
    EXPECT_EQ(d->integerForKey("lunchTime"), 42);
    EXPECT_EQ(d->integerForKey("ZOLK_ENTER_TIMES_KEY"), -1);
    EXPECT_TRUE(d->boolForKey("shakeToCreate"));
    EXPECT_FLOAT_EQ(d->floatForKey("level"), 0.75f);
    EXPECT_DOUBLE_EQ(d->doubleForKey("ratio"), 1.0 / 3.0);
    EXPECT_EQ(d->stringForKey("greeting"), "hello");
    EXPECT_EQ(d->arrayForKey("list"), array);
    EXPECT_EQ(d->dictionaryForKey("session"), dictionary);
    EXPECT_EQ(d->dataForKey("blob"), data);
    EXPECT_EQ(d->objectForKey("lastPing"), Value(Date(1234567890)));
    // Registered defaults are not persisted.
    EXPECT_TRUE(d->objectForKey("registeredOnly").isNull());

    // The file is a binary property list at the expected place.
    EXPECT_EQ(d->preferencesPath(), preferencesFile().string());
    // The raw bytes are read as well as the parsed list, because a property list in XML would
    // parse just as well; the first eight bytes tell the formats apart.
    auto bytes = readFile(preferencesFile().string());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(stringFromData(Data(bytes->begin(), bytes->begin() + 8)), "bplist00");
    auto onDisk = propertyListFromFile(preferencesFile().string());
    ASSERT_TRUE(onDisk);
    EXPECT_FALSE(onDisk->contains("registeredOnly"));
}

TEST_F(UserDefaultsTest, ResetSynchronizesPendingChanges) {
    UserDefaults::standardUserDefaults()->setObject("kept", "unsaved");
    // Nothing calls synchronize() here, so the value can reach the file only through the reset
    // inside reloaded().
    EXPECT_EQ(reloaded()->stringForKey("unsaved"), "kept");
}

TEST_F(UserDefaultsTest, RemovedKeysStayRemovedAfterReload) {
    auto* d = UserDefaults::standardUserDefaults();
    d->setInteger(3, "a");
    d->setInteger(4, "b");
    // Both keys must be in the file before they are removed; otherwise the reload would find them
    // absent even if removals were never written.
    ASSERT_TRUE(d->synchronize());
    d->removeObjectForKey("a");
    d->setObject(Value(), "b");  // null removes too
    ASSERT_TRUE(d->synchronize());
    d = reloaded();
    EXPECT_TRUE(d->objectForKey("a").isNull());
    EXPECT_TRUE(d->objectForKey("b").isNull());
    EXPECT_TRUE(d->dictionaryRepresentation().empty());
}

TEST_F(UserDefaultsTest, TypeMismatchesGiveDefaults) {
    auto* d = UserDefaults::standardUserDefaults();
    d->setObject(Value::Array{1, 2}, "array");
    d->setObject(Value::Dictionary{{"k", 1}}, "dictionary");
    d->setObject(Data{1, 2, 3}, "data");
    d->setObject(Date(5), "date");
    d->setObject("not a number", "word");
    d->setInteger(7, "number");
    d->setObject("12", "numericText");
    d->setBool(true, "flag");

    // What each getter should return for one key. The three flags say whether the array,
    // dictionary and data getters give a value at all.
    struct Case {
        const char* key;
        bool b;
        std::int64_t i;
        double r;
        std::optional<std::string> s;
        bool isArray, isDictionary, isData;
    };
    // Getters never fail on a wrong type: numbers fall back to 0, booleans to false and the others
    // to no value. Scalars do convert: 7 reads as "7", the text "12" as the number 12, and true as
    // 1 and "1". A date has no string form here.
    const Case cases[] = {
        {"missing", false, 0, 0, std::nullopt, false, false, false},
        {"array", false, 0, 0, std::nullopt, true, false, false},
        {"dictionary", false, 0, 0, std::nullopt, false, true, false},
        {"data", false, 0, 0, std::nullopt, false, false, true},
        {"date", false, 0, 0, std::nullopt, false, false, false},
        {"word", false, 0, 0, "not a number", false, false, false},
        {"number", true, 7, 7, "7", false, false, false},
        {"numericText", true, 12, 12, "12", false, false, false},
        {"flag", true, 1, 1, "1", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(d->boolForKey(c.key), c.b);
        EXPECT_EQ(d->integerForKey(c.key), c.i);
        EXPECT_DOUBLE_EQ(d->doubleForKey(c.key), c.r);
        EXPECT_FLOAT_EQ(d->floatForKey(c.key), static_cast<float>(c.r));
        EXPECT_EQ(d->stringForKey(c.key), c.s);
        EXPECT_EQ(d->arrayForKey(c.key).has_value(), c.isArray);
        EXPECT_EQ(d->dictionaryForKey(c.key).has_value(), c.isDictionary);
        EXPECT_EQ(d->dataForKey(c.key).has_value(), c.isData);
    }
}

TEST_F(UserDefaultsTest, CorruptPreferencesFileStartsEmptyAndIsKeptAside) {
    struct Case {
        const char* name;
        // No contents stands for a folder at the file's path, which cannot be read as a file.
        std::optional<std::string> contents;
    };
    // The first row has the right eight-byte header and nonsense after it, so checking the header
    // alone is not enough. The second is a well-formed list whose root is an array.
    const Case cases[] = {
        {"garbage", std::string("bplist00\x01\x02garbage", 17)},
        {"not a dictionary", std::string("<plist version=\"1.0\"><array><integer>1</integer></array></plist>")},
        {"empty", std::string()},
        {"unreadable (a folder)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old store is dropped before the damaged file is put in place, so that it cannot
        // write over it and the next access has to load it. The ".corrupt" file of the row before
        // goes too, so that finding one later proves this row's move.
        UserDefaults::resetStandardUserDefaults();
        fs::remove_all(preferencesFile().string() + ".corrupt");
        fs::create_directories(preferencesFile().parent_path());
        if (c.contents)
            std::ofstream(preferencesFile(), std::ios::binary | std::ios::trunc) << *c.contents;
        else
            fs::create_directories(preferencesFile());

        // The file is loaded when the store is first asked for, so the capture has to be running
        // by then to see the message.
        LogCapture capture;
        auto* d = UserDefaults::standardUserDefaults();
        EXPECT_TRUE(d->dictionaryRepresentation().empty());
        EXPECT_TRUE(capture.contains("starting empty"));
        // Moved aside by the file writer.
        ASSERT_TRUE(FileWriter::shared()->waitUntilDone());
        // The move is the file writer's work, done apart from the load, so this check holds only
        // after the wait above.
        EXPECT_TRUE(fs::exists(preferencesFile().string() + ".corrupt"));

        // The store works normally from there on.
        d->setInteger(5, "lunchTime");
        EXPECT_TRUE(d->synchronize());
        EXPECT_EQ(reloaded()->integerForKey("lunchTime"), 5);
        // The next row may need a folder at this path, and one cannot be created while a regular
        // file has the name.
        fs::remove(preferencesFile());
    }
}

TEST_F(UserDefaultsTest, FileIsNamedAfterASafeBundleIdentifier) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::string stem;
        bool logged;
    };
    // A missing identifier falls back to "beastly" silently. One that contains a separator or
    // starts with a dot falls back too, but is logged, since it was given and not used.
    const Case cases[] = {
        {"identifier", "org.example.game", "org.example.game", false},
        {"no identifier", std::nullopt, "beastly", false},  // the bundle's application name
        {"climbs out", "../../escape", "beastly", true},
        {"separator", "a/b", "beastly", true},
        {"hidden", ".hidden", "beastly", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The store of the row before is dropped while its identifier is still in force; the next
        // one then picks its file name from the new Info.plist.
        UserDefaults::resetStandardUserDefaults();
        setIdentifier(c.id);
        LogCapture capture;
        auto* d = UserDefaults::standardUserDefaults();
        d->setInteger(1, "x");
        ASSERT_TRUE(d->synchronize());
        EXPECT_EQ(d->preferencesPath(), preferencesFile(c.stem).string());
        EXPECT_TRUE(fs::exists(preferencesFile(c.stem)));
        EXPECT_EQ(capture.contains("not usable as a file name"), c.logged);
    }
    EXPECT_FALSE(fs::exists(home / "Library" / "escape.plist"));
    EXPECT_FALSE(fs::exists(dir.path() / "escape.plist"));
}

TEST_F(UserDefaultsTest, NonPropertyListValueIsRefusedAndChangesNothing) {
    auto* d = UserDefaults::standardUserDefaults();
    d->setObject(Value::Array{1}, "list");
    // A null given as the value itself removes the key, but a null inside a container is refused
    // at whatever depth: the next line hides one two dictionaries down.
    EXPECT_THROW(d->setObject(Value::Array{1, Value()}, "list"), Exception);
    EXPECT_THROW(d->setObject(Value::Dictionary{{"inner", Value::Dictionary{{"x", Value()}}}}, "list"), Exception);
    // EXPECT_THROW cannot look at the exception, so this one is caught by hand to check its name.
    // ADD_FAILURE covers the case where nothing is thrown.
    try {
        d->setObject(Value::Array{Value()}, "other");
        ADD_FAILURE() << "a null inside an array was accepted";
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), kInvalidArgumentException);
    }
    // The refused calls used the same key, so the earlier array shows that the check comes before
    // the old value is replaced.
    EXPECT_EQ(d->arrayForKey("list"), (Value::Array{1}));
    EXPECT_TRUE(d->objectForKey("other").isNull());
    EXPECT_TRUE(d->synchronize());
    EXPECT_THROW(d->registerDefaults(Value("not a dictionary")), Exception);
}

TEST_F(UserDefaultsTest, FailedWriteReportsFalseAndKeepsValuesPending) {
    auto* d = UserDefaults::standardUserDefaults();
    d->setInteger(9, "lunchTime");
    // Put a file where the Preferences folder belongs, so nothing can be written there.
    fs::path folder = preferencesFile().parent_path();
    // The folder has to go first, because a file cannot be created under a name that a folder
    // holds.
    fs::remove_all(folder);
    std::ofstream(folder) << "in the way";

    LogCapture capture;
    EXPECT_FALSE(d->synchronize());
    EXPECT_TRUE(capture.contains("cannot write"));
    EXPECT_EQ(d->integerForKey("lunchTime"), 9);

    fs::remove(folder);
    // No value is set between the two calls, so this one succeeds in saving 9 only if the failed
    // write left the change pending. It also has to create the folder again.
    EXPECT_TRUE(d->synchronize());
    EXPECT_EQ(reloaded()->integerForKey("lunchTime"), 9);
}

// A copy of this program on the test's home and bundle, with the home's disk
// held or full (SlowDisk.h).
class UserDefaultsOnADisk : public UserDefaultsTest {
protected:
    // The child shares none of this process's state, so the home and bundle travel as environment
    // variables, which copysStore reads back under the same names. Its output is read to the end
    // before the wait, so that it is not left blocked on output nobody takes. A child that does
    // not start or yields no exit code gives -1, which callers cannot mistake for success.
    int runCopy(const char* testName, const knot_test::SlowDisk& disk) {
        std::vector<std::string> env = disk.environment();
        env.push_back("DEFAULTS_HOME=" + home.string());
        env.push_back("DEFAULTS_BUNDLE=" + bundleFolder.string());
        knot_test::ChildProcess child = knot_test::ChildProcess::start(testName, env);
        if (!child.started()) return -1;
        while (child.readLine()) {
        }
        return child.wait().value_or(-1);
    }
    // The value an earlier run saved.
    void saveEarlierRun() {
        UserDefaults::standardUserDefaults()->setInteger(1, "lunchTime");
        ASSERT_TRUE(UserDefaults::standardUserDefaults()->synchronize());
    }
};

// A deadline that many seconds from now. The cast is needed because fractional seconds do not
// convert implicitly to the clock's integer ticks: in(0.1) is 100 milliseconds ahead.
std::chrono::steady_clock::time_point in(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

// Runs in the child. Home and bundle are set before the store is first asked for, since that is
// when it finds and loads its file.
UserDefaults* copysStore() {
    Sandbox::setHome(std::getenv("DEFAULTS_HOME"));
    Bundle::setMainBundlePath(std::getenv("DEFAULTS_BUNDLE"));
    return UserDefaults::standardUserDefaults();
}

// With every flush of the home held: save() returns, the store and any other
// store on the file read the value saved, and a synchronize with a deadline
// ends at it, saying the write has not ended. The file keeps the earlier
// run's value, whole.
TEST_F(UserDefaultsOnADisk, ASaveNeverWaitsForTheDisk) {
    // Saved before the disk is held, so that the file has a known whole value, 1, which the
    // child's unfinished write must leave alone.
    saveEarlierRun();
    knot_test::SlowDisk disk(home.string(), {.hold = true});
    EXPECT_EQ(runCopy("UserDefaultsCopy.DISABLED_SavesOnAHeldDisk", disk), 0);
    EXPECT_EQ(reloaded()->integerForKey("lunchTime"), 1);
    // Every disk call recorded must come from a thread other than the main one; the path names the
    // offender.
    for (const knot_test::DiskCall& call : disk.calls()) EXPECT_FALSE(call.mainThread) << call.path;
}

// The DISABLED_ prefix keeps googletest from running this in an ordinary run, where there is
// neither a held disk nor the environment it reads; the test above starts it by name.
TEST(UserDefaultsCopy, DISABLED_SavesOnAHeldDisk) {
    UserDefaults* d = copysStore();
    EXPECT_EQ(d->integerForKey("lunchTime"), 1);
    d->setInteger(2, "lunchTime");
    d->save();
    EXPECT_EQ(d->integerForKey("lunchTime"), 2);
    // A second store on the same file must see 2 although the disk still holds 1, so values handed
    // over for writing have to be visible to new stores before they are written.
    EXPECT_EQ(make<UserDefaults>()->integerForKey("lunchTime"), 2);
    // The flush stays held, so the call can end only by its deadline, and false here means not
    // finished, not refused. The error code checked below tells those two apart.
    EXPECT_FALSE(d->synchronize(in(0.1)));
    const std::optional<Error> why = d->whyNotSaved();
    ASSERT_TRUE(why);
    EXPECT_EQ(why->code(), static_cast<std::int64_t>(FileWriterError::StillWriting)) << why->description();
}

// With every flush refused as on a full disk: synchronize says no, the store
// says why, keeps the value, and hands it over again at the next save. The
// file keeps the earlier run's value.
TEST_F(UserDefaultsOnADisk, AFullDiskIsSaidAndTheValuesAreKeptForTheNextSave) {
    saveEarlierRun();
    knot_test::SlowDisk disk(home.string(), {.full = true});
    EXPECT_EQ(runCopy("UserDefaultsCopy.DISABLED_SavesOnAFullDisk", disk), 0);
    EXPECT_EQ(reloaded()->integerForKey("lunchTime"), 1);
    // Each save's write refused, each to a temporary file of its own.
    std::set<std::string> refused;
    // A file may take several write calls, so paths are gathered in a set. The child calls
    // synchronize() twice, and each attempt uses its own temporary file, hence two paths.
    for (const knot_test::DiskCall& call : disk.calls())
        if (call.call == "write" && call.ended) refused.insert(call.path);
    EXPECT_EQ(refused.size(), 2u) << "the second save did not write again";
}

TEST(UserDefaultsCopy, DISABLED_SavesOnAFullDisk) {
    UserDefaults* d = copysStore();
    d->setInteger(2, "lunchTime");
    LogCapture capture;
    EXPECT_FALSE(d->synchronize());
    EXPECT_TRUE(capture.contains("cannot write"));
    const std::optional<Error> why = d->whyNotSaved();
    ASSERT_TRUE(why);
    EXPECT_TRUE(isDiskFull(*why)) << why->description();
    EXPECT_EQ(d->integerForKey("lunchTime"), 2);
    // Nothing was set since the first failure, so this call writes again only because the value is
    // still pending. It must fail too, and the parent test counts its write.
    EXPECT_FALSE(d->synchronize());
}

TEST_F(UserDefaultsTest, NewHomeTakesEffectAfterReset) {
    UserDefaults::standardUserDefaults()->setInteger(1, "first");
    fs::path second = dir.path() / "second";
    UserDefaults::resetStandardUserDefaults();  // writes to the first home
    Sandbox::setHome(second.string());
    auto* d = UserDefaults::standardUserDefaults();
    // The new store starts from the second home's missing file; finding the key here would mean
    // that values outlived the reset.
    EXPECT_TRUE(d->objectForKey("first").isNull());
    EXPECT_EQ(d->preferencesPath(), (second / "Library/Preferences/com.example.knotterbeast.plist").string());
    // Back in the first home, a fresh store finds the value that the reset wrote there before the
    // switch.
    Sandbox::setHome(home.string());
    EXPECT_EQ(reloaded()->integerForKey("first"), 1);
}

TEST_F(UserDefaultsTest, ChangesPostANotificationAfterTheStoreIsUpdated) {
    auto* d = UserDefaults::standardUserDefaults();
    auto* center = NotificationCenter::defaultCenter();
    std::vector<Value> seen;
    // The observer is bound to this store as the sender, and reads the value back to show that the
    // change is already in place when the notification arrives.
    ObserverToken token = center->addObserver(kUserDefaultsDidChangeNotification, d, nullptr, [&](Notification* n) {
        EXPECT_EQ(n->object(), d);
        seen.push_back(d->objectForKey("volume"));  // reading from the observer must not deadlock
    });

    d->registerDefaults(Value::Dictionary{{"volume", 1}});  // registered values are not changes
    d->setInteger(3, "volume");
    d->setInteger(3, "volume");  // unchanged
    d->removeObjectForKey("volume");
    d->removeObjectForKey("volume");  // nothing to remove
    // The observer refers to the local vector, so it must not stay registered once the test
    // returns.
    center->removeObserver(token);

    // Five calls give two notifications. The first sees 3, the value just set; the second follows
    // the removal and sees 1, the registered value that shows again.
    EXPECT_EQ(seen, (std::vector<Value>{Value(3), Value(1)}));
}

TEST_F(UserDefaultsTest, ConcurrentUseFromSeveralThreads) {
    auto* d = UserDefaults::standardUserDefaults();
    d->registerDefaults(Value::Dictionary{{"shared", 0}});
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // The index is captured by value because the loop goes on changing it; the counter is
        // captured by reference so that all threads add to the same one.
        threads.emplace_back([d, t, &finished] {
            std::string key = "thread" + std::to_string(t);
            for (int i = 0; i < kRounds; ++i) {
                d->setInteger(i, key);
                d->setInteger(i, "shared");
                (void)d->integerForKey("shared");
                (void)d->dictionaryRepresentation();
                // Rounds 0, 50, 100 and 150 synchronize, so each thread writes the file four times
                // while the others keep changing values.
                if (i % 50 == 0) (void)d->synchronize();
            }
            finished.fetch_add(1);
        });
    }
    // A join has no time limit, so a deadlock in the store would hang the whole run. Polling the
    // counter turns it into a failure after 30 seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (finished.load() < kThreads && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    if (finished.load() < kThreads) {
        for (auto& th : threads) th.detach();
        FAIL() << "threads did not finish in time";
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(d->synchronize());
    d = reloaded();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(d->integerForKey("thread" + std::to_string(t)), kRounds - 1);
    // The result is certain although the threads race for this key: each one's last write is 199,
    // and the last write of all must be one of those.
    EXPECT_EQ(d->integerForKey("shared"), kRounds - 1);
}

}  // namespace

}  // namespace user_defaults_test_cpp
