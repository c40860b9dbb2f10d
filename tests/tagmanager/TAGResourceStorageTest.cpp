#include "tagmanager/container/TAGResourceStorage.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "TAGContainerTestSupport.h"
#include "TAGTestLog.h"
#include "platform/foundation/FileDescriptor.h"
#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/Application.h"
#include "support/ChildProcess.h"
#include "tagmanager/TAGPreviewManager.h"

namespace tag_resource_storage_test_cpp {

using platform::Ref;
using tag_test::containerText;
using tag_test::encodeText;
using tag_test::parsed;
using tag_test::runMainUntil;
using tagmanager::TAGPResource;
using tagmanager::TAGPResourceWithMetadata;
namespace fs = std::filesystem;

namespace {

constexpr const char* kHomeVariable = "TAG_STORAGE_TEST_HOME";
// The record the writer below saves, in its home.
constexpr const char* kWriterRecord = "writer-record.bin";

// The outcome of one background disk load, as the storage reports it.
class DiskRecorder : public TAGDiskLoadCallbackBase {
public:
    void startLoad() override { ++starts; }
    void onSuccess(const TAGPResourceWithMetadata& record) override {
        loaded = record;
        done = true;
    }
    void onFailure(std::int64_t code) override {
        failure = code;
        done = true;
    }
    std::atomic<int> starts{0};
    std::atomic<bool> done{false};
    std::optional<TAGPResourceWithMetadata> loaded;
    std::int64_t failure = 0;
};

class TAGResourceStorageTest : public testing::Test {
protected:
    void SetUp() override {
        platform::Sandbox::setHome(_home.str());
        platform::Bundle::setMainBundlePath(_bundle.str());
        TAGPreviewManager::instance()->clear();
        _storage = TAGResourceStorageImpl::storageWithContainerId("CTR-S1");
    }
    void TearDown() override {
        TAGResourceStorageImpl::waitForDiskQueue();
        TAGPreviewManager::instance()->clear();
        platform::Bundle::setMainBundlePath("");
        platform::Sandbox::setHome("");
    }
    std::string folder() const { return _home.str() + "/Library/Application Support/Pulse/TagManager"; }
    // Loads in the background and waits for the report.
    Ref<DiskRecorder> load(TAGResourceStorageImpl& storage) {
        auto recorder = platform::make<DiskRecorder>();
        storage.setLoadCallback(recorder);
        storage.loadResourceFromDiskInBackground();
        EXPECT_TRUE(runMainUntil([&] { return recorder->done.load(); }));
        return recorder;
    }
    static TAGPResourceWithMetadata record(const std::string& fixture, long long time) {
        return parsed<TAGPResourceWithMetadata>(tag_test::recordBytes(fixture, time, "fp-" + fixture));
    }
    void write(const std::string& path, const std::string& bytes) {
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }

    knot_test::TempDir _home;
    knot_test::TempDir _bundle;
    Ref<TAGResourceStorageImpl> _storage;
};

TEST_F(TAGResourceStorageTest, ASavedRecordLoadsBackFromItsFile) {
    auto saved = record("v2", 1700000000123);
    std::optional<bool> outcome;
    _storage->saveResourceToDiskInBackground(saved, [&](bool ok) { outcome = ok; });
    ASSERT_TRUE(runMainUntil([&] { return outcome.has_value(); }));
    EXPECT_TRUE(*outcome);
    // One record in the wire form and nothing else, under its fixed name.
    EXPECT_EQ(tag_test::readText(folder() + "/resource_CTR-S1"), saved.SerializeAsString());

    auto recorder = load(*_storage);
    EXPECT_EQ(recorder->starts.load(), 1);
    ASSERT_TRUE(recorder->loaded);
    EXPECT_EQ(recorder->loaded->SerializeAsString(), saved.SerializeAsString());
    EXPECT_EQ(recorder->loaded->supplemented_resource().resource().version(), "2");
}

TEST_F(TAGResourceStorageTest, LoadFailures) {
    const std::string path = folder() + "/resource_CTR-S1";
    struct Case {
        const char* what;
        std::function<void()> arrange;
        std::int64_t failure;
        const char* logLine;
    } cases[] = {
        {"no file", [] {}, kTAGLoadFailureNotAvailable, "debug Resource not on disk"},
        {"bytes that are no message", [&] { write(path, "\xff\xff\xff garbage"); }, kTAGLoadFailureIOError,
         "warning Error reading resource from disk"},
        {"a record without its time stamp", [&] { write(path, encodeText("TAGPResourceWithMetadata", "resource {}")); },
         kTAGLoadFailureIOError, "warning Resource from disk not initialized."},
        {"a record without its resource", [&] { write(path, encodeText("TAGPResourceWithMetadata", "time_stamp: 5")); },
         kTAGLoadFailureIOError, "warning Resource from disk not initialized."},
        {"a previewed container, whatever is on disk",
         [&] {
             write(path, record("v1", 1).SerializeAsString());
             ASSERT_TRUE(TAGPreviewManager::instance()->generatePreviewDataForUrl(
                 "tagmanager.c.app://preview/p?id=CTR-S1&ptm_auth=x&ptm_preview=3"));
         },
         kTAGLoadFailureNotAvailable, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(path);
        TAGPreviewManager::instance()->clear();
        c.arrange();
        tag_test::LogCollector log;
        auto recorder = load(*_storage);
        EXPECT_FALSE(recorder->loaded);
        EXPECT_EQ(recorder->failure, c.failure);
        if (c.logLine) {
            EXPECT_TRUE(log->hasPrefix(c.logLine));
        }
    }
}

TEST_F(TAGResourceStorageTest, AnIdThatWouldNameAnotherFolderTouchesNoFile) {
    auto storage = TAGResourceStorageImpl::storageWithContainerId("../../escaped");
    EXPECT_FALSE(storage->saveResourceToDisk(record("v1", 1)));
    EXPECT_EQ(load(*storage)->failure, kTAGLoadFailureNotAvailable);
    EXPECT_FALSE(fs::exists(_home.path() / "Library" / "escaped"));
}

// A write that did not reach the disk must not be reported as done.
TEST_F(TAGResourceStorageTest, ASaveThatCannotBeWrittenReportsFailureAndKeepsNothingHalfWritten) {
    fs::create_directories(folder() + "/resource_CTR-S1");  // a folder where the file should go
    std::optional<bool> outcome;
    tag_test::LogCollector log;
    _storage->saveResourceToDiskInBackground(record("v1", 1), [&](bool ok) { outcome = ok; });
    ASSERT_TRUE(runMainUntil([&] { return outcome.has_value(); }));
    EXPECT_FALSE(*outcome);
    EXPECT_TRUE(log->hasPrefix("warning Error writing resource to disk."));
    EXPECT_TRUE(fs::is_directory(folder() + "/resource_CTR-S1"));
}

// A load whose disk work throws (the folder cannot be made) still reports.
TEST_F(TAGResourceStorageTest, ALoadThatThrowsStillReportsAFailure) {
    write(_home.str() + "/Library/Application Support/Pulse", "a file where the folder goes");
    tag_test::LogCollector log;
    auto recorder = load(*_storage);
    EXPECT_EQ(recorder->failure, kTAGLoadFailureIOError);
    EXPECT_TRUE(log->hasPrefix("error Create directory error: "));
}

// Loads and saves keep the order they were asked in: a load asked right
// after a save reads what that save wrote.
TEST_F(TAGResourceStorageTest, ALoadAskedAfterASaveReadsThatSave) {
    // A big record takes long to write, so that an overlapping load would see
    // the file before it.
    std::string big = containerText("v1");
    for (int i = 0; i < 20000; ++i) big += "\nkey: \"padding " + std::to_string(i) + "\"";
    for (int round = 0; round < 5; ++round) {
        TAGPResourceWithMetadata saved;
        saved.set_time_stamp(round + 1);
        saved.mutable_resource();
        *saved.mutable_supplemented_resource()->mutable_resource() =
            parsed<TAGPResource>(encodeText("TAGPResource", big));
        saved.mutable_supplemented_resource()->set_fingerprint("round " + std::to_string(round));
        _storage->saveResourceToDiskInBackground(saved);
        auto recorder = load(*_storage);
        ASSERT_TRUE(recorder->loaded) << "round " << round;
        EXPECT_EQ(recorder->loaded->time_stamp(), round + 1);
    }
}

// --- A writer killed in the middle of its saves --------------------------------------------

// Run only by the case below, in a process of its own: saves big records
// with a rising time stamp for ever, marking each one done in a file.
TEST(TAGResourceStorageProcess, DISABLED_Writer) {
    const char* home = std::getenv(kHomeVariable);
    ASSERT_NE(home, nullptr);
    platform::Sandbox::setHome(home);
    auto storage = TAGResourceStorageImpl::storageWithContainerId("CTR-KILL");
    TAGPResourceWithMetadata record;
    record.mutable_resource();
    *record.mutable_supplemented_resource()->mutable_resource() =
        parsed<TAGPResource>(tag_test::readText(std::string(home) + "/" + kWriterRecord));
    for (long long n = 1;; ++n) {
        record.set_time_stamp(n);
        ASSERT_TRUE(storage->saveResourceToDisk(record));
        std::ofstream(std::string(home) + "/saved-" + std::to_string(n)) << n;
    }
}

TEST_F(TAGResourceStorageTest, AWriterKilledDuringASaveLeavesThePreviousRecordReadable) {
    // The writer's big record, encoded once for every round.
    std::string big = containerText("v1");
    for (int i = 0; i < 200000; ++i) big += "\nkey: \"padding " + std::to_string(i) + "\"";
    std::ofstream(_home.file(kWriterRecord), std::ios::binary) << encodeText("TAGPResource", big);
    // Each round kills the writer at another point of its saves.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        for (const auto& entry : fs::directory_iterator(_home.path()))
            if (entry.path().filename().string().rfind("saved-", 0) == 0) fs::remove(entry.path());
        auto writer = knot_test::ChildProcess::start("TAGResourceStorageProcess.DISABLED_Writer",
                                                     {std::string(kHomeVariable) + "=" + _home.str()});
        ASSERT_TRUE(writer.started());
        // Killed while it writes: the time one save takes is measured between
        // two marks, and the kill lands a different share of it into a later
        // save in each round (a save starts with serialising the record, then
        // writes it).
        auto seen = [&](int n) {
            const bool ok =
                knot_test::waitUntil([&] { return fs::exists(_home.path() / ("saved-" + std::to_string(n))); });
            return std::make_pair(ok, std::chrono::steady_clock::now());
        };
        const auto [firstOk, first] = seen(1);
        const auto [secondOk, second] = seen(2);
        const auto [thirdOk, third] = seen(3);
        const bool wrote = firstOk && secondOk && thirdOk;
        (void)first;
        if (wrote) std::this_thread::sleep_for((third - second) * (0.35 + 0.25 * round));
        const bool killed = writer.kill();
        ASSERT_TRUE(wrote) << "the writer did not save enough";
        ASSERT_TRUE(killed) << "the writer ended by itself";

        long long lastDone = 0;
        while (fs::exists(_home.path() / ("saved-" + std::to_string(lastDone + 1)))) ++lastDone;
        auto recorder = load(*TAGResourceStorageImpl::storageWithContainerId("CTR-KILL"));
        ASSERT_TRUE(recorder->loaded) << "failure " << recorder->failure;
        // The last record known done, or the one after it when its rename
        // came before the kill: never a torn one.
        EXPECT_GE(recorder->loaded->time_stamp(), lastDone);
        EXPECT_LE(recorder->loaded->time_stamp(), lastDone + 1);
        EXPECT_EQ(recorder->loaded->supplemented_resource().resource().version(), "1");
    }
}

// --- What a save cut off by the end of its process leaves -------------------------------------

// The id of a process that has ended.
pid_t endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The temporary files of saves whose writer is gone go at the next load. A
// writer holds a lock on its file until it is renamed, and a writer's
// process id says nothing where the writer runs in another PID namespace:
// a locked file stays whatever id its name carries (the id of a process
// that ended here, as another namespace's writer's would look), and so does
// a file too young to be sure of (its writer may be about to lock it), and
// files of other names.
TEST_F(TAGResourceStorageTest, TemporaryFilesOfCutOffSavesGoAtTheNextLoad) {
    auto temporary = [](const std::string& name, long long pid) {
        return name + ".tmp." + std::to_string(pid) + ".3.0badcafe";
    };
    const std::vector<std::string> leftovers = {
        temporary("resource_CTR-S1", endedProcess()), temporary("resource_CTR-OTHER", endedProcess()),
        temporary("resource_CTR-S1", ::getpid()), temporary("resource_CTR-S1", ::getppid())};
    const std::string locked = temporary("resource_CTR-S1", endedProcess());
    const std::string young = temporary("resource_CTR-S2", endedProcess());
    const std::vector<std::string> kept = {locked, young, temporary("notes", endedProcess()),
                                           "resource_CTR-S1.tmp.notes"};
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const auto& name : leftovers) write(folder() + "/" + name, "half a record");
    for (const auto& name : kept) write(folder() + "/" + name, "not ours");
    for (const auto& name : leftovers) fs::last_write_time(folder() + "/" + name, old);
    for (const auto& name : kept)
        if (name != young) fs::last_write_time(folder() + "/" + name, old);
    platform::FileDescriptor writer(::open((folder() + "/" + locked).c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);
    write(folder() + "/resource_CTR-S1", record("v2", 5).SerializeAsString());

    auto recorder = load(*_storage);
    ASSERT_TRUE(recorder->loaded);
    EXPECT_EQ(recorder->loaded->time_stamp(), 5);
    for (const auto& name : leftovers) EXPECT_FALSE(fs::exists(folder() + "/" + name)) << name;
    for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder() + "/" + name)) << name;
}

// Run only by the case below, in a process of its own: asks for a save of a
// big record and ends the process as the application's end does, right after
// its will-terminate notification.
TEST(TAGResourceStorageProcess, DISABLED_SaverThatEnds) {
    const char* home = std::getenv(kHomeVariable);
    ASSERT_NE(home, nullptr);
    platform::Sandbox::setHome(home);
    TAGPResourceWithMetadata record;
    record.set_time_stamp(42);
    record.mutable_resource();
    *record.mutable_supplemented_resource()->mutable_resource() =
        parsed<TAGPResource>(tag_test::readText(std::string(home) + "/" + kWriterRecord));
    TAGResourceStorageImpl::storageWithContainerId("CTR-END")->saveResourceToDiskInBackground(record);
    platform::NotificationCenter::defaultCenter()->postNotification(platform::kApplicationWillTerminateNotification,
                                                                    nullptr);
    std::_Exit(0);
}

TEST_F(TAGResourceStorageTest, TheApplicationsEndWaitsForTheLastSave) {
    std::string big = containerText("v1");
    for (int i = 0; i < 200000; ++i) big += "\nkey: \"padding " + std::to_string(i) + "\"";
    std::ofstream(_home.file(kWriterRecord), std::ios::binary) << encodeText("TAGPResource", big);
    auto saver = knot_test::ChildProcess::start("TAGResourceStorageProcess.DISABLED_SaverThatEnds",
                                                {std::string(kHomeVariable) + "=" + _home.str()});
    ASSERT_TRUE(saver.started());
    EXPECT_EQ(saver.wait(), 0);
    std::vector<std::string> names;
    std::error_code noFolder;
    for (const auto& entry : fs::directory_iterator(folder(), noFolder))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"resource_CTR-END"});
    auto recorder = load(*TAGResourceStorageImpl::storageWithContainerId("CTR-END"));
    ASSERT_TRUE(recorder->loaded) << "failure " << recorder->failure;
    EXPECT_EQ(recorder->loaded->time_stamp(), 42);
}

// --- The bundle's default container ---------------------------------------------------------

TEST_F(TAGResourceStorageTest, DefaultContainersInTheBundle) {
    auto put = [&](const std::string& name, const std::string& bytes) {
        std::ofstream(_bundle.file(name), std::ios::binary) << bytes;
    };
    put("CTR-B", encodeText("TAGPResource", containerText("v1")));
    put("CTR-P.plist",
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
        "<key>greeting</key><string>from the plist</string></dict></plist>\n");
    put("CTR-J.json", "{\"greeting\": \"from json\", \"count\": 4}");
    put("CTR-JBAD.json", "{ not json");
    put("CTR-NOTMSG", "\xff\xff\xff\xff");
    // A property with its required value missing.
    put("CTR-PARTIAL", encodeText("TAGPResource", "property { key: 0 }"));

    tag_test::LogCollector log;
    auto binary = _storage->loadResourceFromContainerFile("CTR-B");
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->version(), "1");
    EXPECT_TRUE(log->has("verbose Loading default container from CTR-B"));

    EXPECT_FALSE(_storage->loadResourceFromContainerFile("CTR-NONE"));
    EXPECT_TRUE(log->has("warning Cannot find binary resource file 'CTR-NONE'."));
    EXPECT_FALSE(_storage->loadResourceFromContainerFile("CTR-NOTMSG"));
    EXPECT_TRUE(log->hasPrefix("warning Error reading resource from binary container file: "));
    EXPECT_FALSE(_storage->loadResourceFromContainerFile("CTR-PARTIAL"));
    EXPECT_TRUE(log->has("warning Resource from container not initialized."));
    // The binary form is the file named exactly like the id.
    EXPECT_FALSE(_storage->loadResourceFromContainerFile("CTR-J"));

    auto plist = _storage->loadExpandedResourceFromPlistFile("CTR-P");
    ASSERT_TRUE(plist);
    EXPECT_EQ(plist->macrosByName("greeting").size(), 1u);
    EXPECT_TRUE(log->has("verbose loading default container from CTR-P.plist"));
    EXPECT_FALSE(_storage->loadExpandedResourceFromPlistFile("CTR-J"));
    EXPECT_TRUE(log->has("warning Cannot find resource file 'CTR-J.plist'."));

    auto json = _storage->loadExpandedResourceFromJsonFile("CTR-J");
    ASSERT_TRUE(json);
    EXPECT_EQ(json->allMacros().size(), 2u);
    EXPECT_TRUE(log->has("verbose loading default container from CTR-J.json"));
    EXPECT_FALSE(_storage->loadExpandedResourceFromJsonFile("CTR-P"));
    EXPECT_TRUE(log->has("warning Cannot find resource file 'CTR-P.json'."));
    // JSON that does not parse is no error of its own: a resource without macros.
    auto bad = _storage->loadExpandedResourceFromJsonFile("CTR-JBAD");
    ASSERT_TRUE(bad);
    EXPECT_TRUE(bad->allMacros().empty());
}

}  // namespace

}  // namespace tag_resource_storage_test_cpp
