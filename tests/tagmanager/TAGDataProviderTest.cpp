/*
 * Checks the persistent hit store against real database files in a temporary home. The fixture
 * points the sandbox at that home and supplies a virtual clock, so ages and timestamps move only
 * when a case advances them. The store works on the tag thread, and cases generally fetch or drain
 * that thread before judging a result. Several cases open the same file a second time, with
 * another store or directly as a database, to plant rows or to see what reached the disk. The last
 * two tests form a pair: one writes hits in a child process, the other kills it and looks for
 * them.
 */
#include "tagmanager/hits/TAGDataProvider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "TAGTestLog.h"
#include "platform/foundation/Sandbox.h"
#include "platform/store/Database.h"
#include "support/ChildProcess.h"
#include "support/TestSupport.h"
#include "tagmanager/hits/TAGDispatchUtil.h"
#include "tagmanager/util/TAGLimits.h"

namespace tag_data_provider_test_cpp {

using platform::Ref;

namespace {

namespace fs = std::filesystem;

// Environment variable that hands the parent's temporary home to the writer process, so that both
// open the same PTM.sql.
constexpr const char* kWriterHome = "TAG_HIT_WRITER_HOME";

// Runs on the tag thread what was asked of it so far.
void drainTagThread() {
    // The empty block is a barrier: waiting for it also waits for the blocks queued before it.
    TAGDispatchUtil::background([] {}, TAGDispatchUtil::Wait::Yes);
}

// A limit of 0 fetches everything. The callback fills a local by reference, so the drain has to
// come before the return.
std::vector<TAGHit> fetch(TAGDataProvider* store, std::uint64_t limit = 0) {
    std::vector<TAGHit> out;
    store->fetchHitsWithLimit(limit, [&](std::vector<TAGHit> hits) { out = std::move(hits); });
    drainTagThread();
    return out;
}

std::vector<std::string> urls(const std::vector<TAGHit>& hits) {
    std::vector<std::string> out;
    for (const auto& h : hits) out.push_back(h.dispatchURL);
    return out;
}

class TAGDataProviderTest : public ::testing::Test {
protected:
    void SetUp() override { platform::Sandbox::setHome(_home.str()); }
    void TearDown() override {
        // Work still queued by the case's store must finish before the home it uses is reset.
        drainTagThread();
        platform::Sandbox::setHome("");
    }

    std::string path() const { return platform::Sandbox::libraryDirectory() + "/PTM.sql"; }
    // Stores made in one case share the path and the clock, so a second call reopens the file the
    // first one left.
    Ref<TAGDataProvider> newStore() {
        fs::create_directories(platform::Sandbox::libraryDirectory());
        return platform::make<TAGDataProvider>([&](TAGDataProvider& p) { return p.initWithPath(path(), clock); });
    }

    knot_test::TempDir _home;
    Ref<TAGVirtualDispatchClock> clock = platform::make<TAGVirtualDispatchClock>();
};

}  // namespace

TEST_F(TAGDataProviderTest, TheDefaultStoreIsPTMInTheLibraryFolder) {
    auto store = platform::make<TAGDataProvider>([](TAGDataProvider& p) { return p.init(); });
    EXPECT_EQ(store->path(), path());
    EXPECT_EQ(store->maxHitCount(), 2000u);
    EXPECT_EQ(store->maxHitAge(), 2592000.0);
    store->addHitWithURLString("http://127.0.0.1/p");
    EXPECT_EQ(urls(fetch(store)), std::vector<std::string>{"http://127.0.0.1/p"});
    EXPECT_TRUE(fs::exists(path()));
}

TEST_F(TAGDataProviderTest, FetchesTheOldestFirstUpToTheLimit) {
    auto store = newStore();
    EXPECT_TRUE(store->hasHits());  // believed to until the first count
    // The empty fetch is the first count, after which hasHits stops assuming that there are hits.
    EXPECT_TRUE(fetch(store, 40).empty());
    EXPECT_FALSE(store->hasHits());

    for (int i = 0; i < 100; ++i) {
        store->addHitWithURLString("u" + std::to_string(i));
        // Gives each hit its own timestamp, which the strict comparison below depends on.
        clock->advance(1);
    }
    std::vector<std::string> first40;
    for (int i = 0; i < 40; ++i) first40.push_back("u" + std::to_string(i));
    struct Case {
        std::uint64_t limit;
        std::size_t count;
    };
    // A limit of 500 is more than is stored and yields all 100, as 0 does. Fetching removes
    // nothing, so each row starts from the same 100 hits.
    for (Case c : {Case{40, 40}, Case{0, 100}, Case{1, 1}, Case{500, 100}}) {
        auto hits = fetch(store, c.limit);
        EXPECT_EQ(hits.size(), c.count) << c.limit;
        for (std::size_t i = 1; i < hits.size(); ++i) EXPECT_LT(hits[i - 1].timestamp, hits[i].timestamp);
        EXPECT_TRUE(store->hasHits());
    }
    EXPECT_EQ(urls(fetch(store, 40)), first40);
    auto hits = fetch(store, 1);
    EXPECT_FALSE(hits[0].dispatchTime);
    EXPECT_FALSE(hits[0].retryCount);
}

TEST_F(TAGDataProviderTest, HasHitsIsReportedAtEverySaveAndFetch) {
    auto store = newStore();
    drainTagThread();  // opened
    std::vector<bool> seen;
    // Set only after the drain, so that nothing reported while opening lands in the list. The
    // vector has no lock: the tag thread fills it, and this thread reads it after the last drain.
    store->setHasHitsObserver([&](bool has) {
        EXPECT_TRUE(TAGDispatchUtil::isTagThread());
        seen.push_back(has);
    });
    store->addHitWithURLString("a");
    store->addHitWithURLString("b");
    auto hits = fetch(store);
    store->deleteHits({hits[0]});
    store->deleteHits({hits[1]});
    fetch(store);
    drainTagThread();
    // Two adds and a fetch report true; deleting "a" leaves "b", so true again; deleting "b" and
    // the final fetch report false.
    EXPECT_EQ(seen, (std::vector<bool>{true, true, true, true, false, false}));
}

TEST_F(TAGDataProviderTest, ANewHitOverTheCountLimitDisplacesTheOldest) {
    // 2000 hits written straight into the file, one transaction.
    {
        auto store = newStore();
        drainTagThread();  // the file exists with its table
    }
    {
        auto db = platform::Database::open(path());
        ASSERT_TRUE(db);
        platform::Transaction transaction(*db);
        auto insert = db->prepare("INSERT INTO TAGHit (dispatchURL, timestamp) VALUES (?1, ?2)");
        double now = clock->now().timeIntervalSince1970();
        for (int i = 0; i < 2000; ++i) {
            insert.reset();
            // Timestamps run from now - 2000 for "old0" to now - 1 for "old1999", so all of them
            // are older than "new", which is stored at now.
            ASSERT_TRUE(insert.bind(1, "old" + std::to_string(i)).bind(2, now - 2000 + i).run());
        }
        // commit returns an error, so a false value means success.
        ASSERT_FALSE(transaction.commit());
    }
    auto store = newStore();
    // The file already holds the default limit of 2000, so this hit makes 2001 and "old0" has to
    // go.
    store->addHitWithURLString("new");
    auto hits = fetch(store);
    ASSERT_EQ(hits.size(), 2000u);
    EXPECT_EQ(hits.front().dispatchURL, "old1");
    EXPECT_EQ(hits.back().dispatchURL, "new");

    // A smaller limit trims at the next change; 0 turns it off.
    store->setMaxHitCount(3);
    // The clock has not moved since "new", so both hits carry the same timestamp and the order
    // expected below is that of insertion.
    store->addHitWithURLString("newer");
    EXPECT_EQ(urls(fetch(store)), (std::vector<std::string>{"old1999", "new", "newer"}));
    store->setMaxHitCount(0);
    for (int i = 0; i < 3; ++i) store->addHitWithURLString("more");
    // The three hits kept before plus three more, with no trimming.
    EXPECT_EQ(fetch(store).size(), 6u);
}

// The URLs kept add up to the store's bytes at most: the oldest go first,
// and hits another program stored go by their own size. A stored URL past
// the limit of one URL (an older program kept it) is dropped when the store
// opens, with one line, and a new one is refused.
TEST_F(TAGDataProviderTest, KeepsSoManyBytesOfURLsTheOldestGoingFirst) {
    // One byte past the limit, the shortest URL that must be refused.
    const std::string overlong(TAGLimits::kHitUrlBytes.value + 1, 'o');
    {
        auto store = newStore();
        drainTagThread();
        auto db = platform::Database::open(path());
        ASSERT_TRUE(db);
        auto insert = db->prepare("INSERT INTO TAGHit (dispatchURL, timestamp) VALUES (?1, ?2)");
        const double now = clock->now().timeIntervalSince1970();
        ASSERT_TRUE(insert.bind(1, overlong).bind(2, now - 2).run());
        // A statement that has run must be reset before its parameters are bound again.
        insert.reset();
        ASSERT_TRUE(insert.bind(1, std::string(3000, 'a')).bind(2, now - 1).run());
    }
    // Collecting starts before the store is reopened, because the line about stored hits is logged
    // during opening.
    tag_test::LogCollector log;
    auto store = newStore();
    EXPECT_EQ(urls(fetch(store)), std::vector<std::string>{std::string(3000, 'a')});
    EXPECT_TRUE(log->hasPrefix("warning Stored hits refused: 1 hits of more than"));

    // Starts as true so that only a callback reporting false can satisfy the check. There is no
    // drain: a refusal is expected to be reported before the call returns.
    bool stored = true;
    store->addHitWithURLString(overlong, [&](bool s) { stored = s; });
    EXPECT_FALSE(stored);
    EXPECT_TRUE(log->hasPrefix("warning Hit refused: "));

    // The planted 3000 bytes count too: with "b" and "c" they make 9000, which fits, and "d"
    // brings the total to 12,000.
    store->setMaxHitBytes(10'000);
    for (char c : {'b', 'c', 'd'}) {
        clock->advance(1);
        store->addHitWithURLString(std::string(3000, c));
    }
    // 12,000 bytes: the oldest goes.
    auto hits = fetch(store);
    ASSERT_EQ(hits.size(), 3u);
    EXPECT_EQ(hits.front().dispatchURL[0], 'b');
    clock->advance(1);
    // With 9000 bytes already kept the total is 18,000. Dropping "b" and "c" still leaves 12,000,
    // so "d" goes as well and only the new hit remains.
    store->addHitWithURLString(std::string(9000, 'e'));
    EXPECT_EQ(urls(fetch(store)), std::vector<std::string>{std::string(9000, 'e')});
}

TEST_F(TAGDataProviderTest, HitsOfThirtyDaysGoAtTheNextChange) {
    auto store = newStore();
    store->addHitWithURLString("old");
    clock->advance(10);
    store->addHitWithURLString("younger");
    // "old" is now exactly 2592000 seconds old and "younger" 10 seconds less, so the case also
    // fixes that a hit goes on reaching the limit, not only after passing it.
    clock->advance(2592000 - 10);
    // Nothing changed: a fetch deletes nothing.
    EXPECT_EQ(fetch(store).size(), 2u);
    store->addHitWithURLString("new");
    EXPECT_EQ(urls(fetch(store)), (std::vector<std::string>{"younger", "new"}));

    // An age of 0 turns the limit off: even 300 days later "younger" and "new" stay beside
    // "newest".
    store->setMaxHitAge(0);
    clock->advance(10 * 2592000);
    store->addHitWithURLString("newest");
    EXPECT_EQ(fetch(store).size(), 3u);
}

TEST_F(TAGDataProviderTest, AFailedHitKeepsTheTimeOfItsFirstFailure) {
    auto store = newStore();
    store->addHitWithURLString("a");
    store->addHitWithURLString("b");
    auto hits = fetch(store);
    platform::Date first = clock->now();
    store->updateFailedHits({hits[0]});
    clock->advance(60);
    // Marks both hits: "a" for the second time, which must not move its time, and "b" for the
    // first, 60 seconds later.
    store->updateFailedHits(fetch(store));
    hits = fetch(store);
    ASSERT_TRUE(hits[0].dispatchTime);
    EXPECT_EQ(*hits[0].dispatchTime, first);
    ASSERT_TRUE(hits[1].dispatchTime);
    EXPECT_EQ(*hits[1].dispatchTime, first.addingTimeInterval(60));
}

TEST_F(TAGDataProviderTest, AFileThatIsNotAStoreIsSetAsideAndANewOneStarted) {
    tag_test::LogCollector log;
    fs::create_directories(platform::Sandbox::libraryDirectory());
    const std::string garbage = "this is not a database, but somebody's hits may be in it\n";
    std::ofstream(path()) << garbage;
    auto store = newStore();
    store->addHitWithURLString("after");
    EXPECT_EQ(urls(fetch(store)), std::vector<std::string>{"after"});

    // The name set aside continues after a fixed prefix, so the folder is searched for it. Exactly
    // one match is required before its content is compared byte for byte.
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(platform::Sandbox::libraryDirectory()))
        if (entry.path().filename().string().rfind("PTM.sql.damaged-", 0) == 0) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    std::ifstream in(aside[0]);
    std::string kept((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(kept, garbage);
    EXPECT_TRUE(log->hasPrefix("warning Hit store: " + path() + " could not be read; it was moved aside to " +
                               aside[0].string()));
}

TEST_F(TAGDataProviderTest, AFileOfAnotherLayoutIsSetAsideToo) {
    fs::create_directories(platform::Sandbox::libraryDirectory());
    {
        auto db = platform::Database::open(path());
        // A valid database whose table lacks the columns the store uses, so it is the layout and
        // not the file format that fails.
        ASSERT_FALSE(db->exec("CREATE TABLE TAGHit (url TEXT)"));
    }
    tag_test::LogCollector log;
    auto store = newStore();
    store->addHitWithURLString("after");
    EXPECT_EQ(urls(fetch(store)), std::vector<std::string>{"after"});
    EXPECT_TRUE(log->hasPrefix("warning Hit store: " + path() + " could not be read"));
}

TEST_F(TAGDataProviderTest, AStoreThatCannotBeOpenedDoesNothingAndSaysSo) {
    tag_test::LogCollector log;
    // A folder where the file should be.
    fs::create_directories(path());
    auto store = newStore();
    EXPECT_FALSE(store->isOpen());
    store->addHitWithURLString("lost");
    EXPECT_TRUE(fetch(store).empty());
    EXPECT_FALSE(store->hasHits());
    EXPECT_TRUE(log->hasPrefix("error Hit store: cannot open " + path()));
    EXPECT_TRUE(fs::is_directory(path()));  // nothing of it was deleted
}

TEST_F(TAGDataProviderTest, OnExitReturnsWhenEverythingAskedIsOnDisk) {
    auto store = newStore();
    for (int i = 0; i < 20; ++i) store->addHitWithURLString("h" + std::to_string(i));
    // Takes the place of a drain: the count below comes from a separate connection and sees only
    // what was committed by the time this returns.
    store->onExit();
    auto db = platform::Database::open(path());
    auto count = db->prepare("SELECT COUNT(*) FROM TAGHit");
    ASSERT_EQ(count.step(), platform::Statement::Step::Row);
    EXPECT_EQ(count.int64(0), 20);
}

// --- Killed while writing -------------------------------------------------------------

// Run only by the case below, in a process of its own: stores hits one by one
// and says "stored N" once hit N was committed, until it is killed.
TEST(TAGDataProviderProcess, DISABLED_Writer) {
    const char* home = std::getenv(kWriterHome);
    ASSERT_NE(home, nullptr);
    platform::Sandbox::setHome(home);
    fs::create_directories(platform::Sandbox::libraryDirectory());
    auto store = platform::make<TAGDataProvider>([](TAGDataProvider& p) { return p.init(); });
    for (int i = 0; i < 100000; ++i) {
        store->addHitWithURLString("http://127.0.0.1/p?n=" + std::to_string(i));
        // Waits for the commit, so the number printed next never runs ahead of the disk.
        store->onExit();
        std::printf("stored %d\n", i);
        // Output to a pipe is buffered; without the flush the parent would not see the line in
        // time.
        std::fflush(stdout);
    }
}

TEST_F(TAGDataProviderTest, AKilledWriterLosesNoStoredHit) {
    auto child = knot_test::ChildProcess::start("TAGDataProviderProcess.DISABLED_Writer",
                                                {std::string(kWriterHome) + "=" + _home.str()});
    ASSERT_TRUE(child.started());
    int lastStored = -1;
    while (lastStored < 40) {
        auto line = child.readLine();
        ASSERT_TRUE(line) << "the writer stopped after " << lastStored;
        // The test runner's own output is skipped. The prefix has seven characters, so "stored 12"
        // gives 12.
        if (line->rfind("stored ", 0) == 0) lastStored = std::stoi(line->substr(7));
    }
    child.kill();

    auto store = newStore();
    std::set<std::string> kept;
    for (const auto& hit : fetch(store)) kept.insert(hit.dispatchURL);
    // Checks only the hits that were announced. The kill may fall between a commit and its line,
    // so later hits may be in the file as well.
    for (int i = 0; i <= lastStored; ++i)
        EXPECT_TRUE(kept.count("http://127.0.0.1/p?n=" + std::to_string(i))) << "hit " << i << " was lost";
}

}  // namespace tag_data_provider_test_cpp
