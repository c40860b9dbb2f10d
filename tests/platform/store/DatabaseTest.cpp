#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/store/Database.h"
#include "support/TestSupport.h"

namespace database_test_cpp {

using platform::Database;
using platform::DatabaseOptions;
using platform::Statement;
using platform::Transaction;

namespace {

DatabaseOptions withTable() {
    DatabaseOptions options;
    options.setUp = [](Database& db) {
        return !db.exec("CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT, size REAL, body BLOB)");
    };
    return options;
}

std::int64_t countItems(Database& db) {
    Statement count = db.prepare("SELECT COUNT(*) FROM items");
    EXPECT_EQ(count.step(), Statement::Step::Row);
    return count.int64(0);
}

void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

}  // namespace

TEST(Database, BoundParametersAreValuesNeverSQL) {
    knot_test::TempDir dir;
    auto db = Database::open(dir.file("s.sqlite"), withTable());
    ASSERT_TRUE(db);
    const std::string hostile = "x'); DROP TABLE items; --";
    const platform::Data bytes = {0, 1, 0xff, 0, 'a'};
    Statement insert = db->prepare("INSERT INTO items (name, size, body) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(insert.ok());
    insert.bind(1, hostile).bind(2, 2.5).bind(3, bytes);
    ASSERT_TRUE(insert.run());
    insert.reset();
    insert.bind(1, std::string("with\0nul", 8)).bindNull(2).bind(3, platform::Data{});
    ASSERT_TRUE(insert.run());

    Statement read = db->prepare("SELECT name, size, body, id FROM items WHERE name = ?1");
    read.bind(1, hostile);
    ASSERT_EQ(read.step(), Statement::Step::Row);
    EXPECT_EQ(read.text(0), hostile);
    EXPECT_EQ(read.columnType(1), Statement::ColumnType::Real);
    EXPECT_DOUBLE_EQ(read.real(1), 2.5);
    EXPECT_EQ(read.blob(2), bytes);
    EXPECT_EQ(read.columnType(3), Statement::ColumnType::Integer);
    EXPECT_EQ(read.step(), Statement::Step::Done);

    Statement second = db->prepare("SELECT name, size, body FROM items WHERE id = ?1");
    second.bind(1, db->lastInsertRowId());
    ASSERT_EQ(second.step(), Statement::Step::Row);
    EXPECT_EQ(second.text(0), std::string("with\0nul", 8));
    EXPECT_TRUE(second.isNull(1));
    EXPECT_EQ(second.columnType(2), Statement::ColumnType::Blob);  // empty data is not NULL
    EXPECT_TRUE(second.blob(2).empty());
    EXPECT_EQ(countItems(*db), 2);
}

TEST(Database, BadSQLAndMissingFolderAreErrors) {
    knot_test::TempDir dir;
    auto db = Database::open(dir.file("s.sqlite"));
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->prepare("SELEKT nothing").ok());
    EXPECT_EQ(db->prepare("SELEKT nothing").step(), Statement::Step::Failed);
    auto error = db->exec("CREATE TABLE");
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), platform::kSQLiteErrorDomain);

    std::optional<platform::Error> openError;
    EXPECT_FALSE(Database::open(dir.file("no/such/folder/s.sqlite"), {}, &openError));
    ASSERT_TRUE(openError);
    EXPECT_EQ(openError->code() & 0xff, 14);  // SQLITE_CANTOPEN
}

TEST(Database, WriteAheadLogAndFullSyncWhenAsked) {
    knot_test::TempDir dir;
    DatabaseOptions options = withTable();
    options.writeAheadLog = true;
    options.fullSync = true;
    auto db = Database::open(dir.file("wal.sqlite"), options);
    ASSERT_TRUE(db);
    Statement mode = db->prepare("PRAGMA journal_mode");
    ASSERT_EQ(mode.step(), Statement::Step::Row);
    EXPECT_EQ(mode.text(0), "wal");
    Statement sync = db->prepare("PRAGMA synchronous");
    ASSERT_EQ(sync.step(), Statement::Step::Row);
    EXPECT_EQ(sync.int64(0), 2);  // FULL

    auto plain = Database::open(dir.file("plain.sqlite"));
    Statement plainMode = plain->prepare("PRAGMA journal_mode");
    ASSERT_EQ(plainMode.step(), Statement::Step::Row);
    EXPECT_EQ(plainMode.text(0), "delete");
}

// Files SQLite cannot use as they stand: each is set aside under a new name,
// untouched, and a new store starts in its place.
TEST(Database, DamagedFileIsSetAsideAndANewOneStarted) {
    struct Case {
        const char* what;
        std::function<void(const std::string&)> damage;
    };
    const std::vector<Case> cases = {
        {"not a database", [](const std::string& path) { writeFile(path, std::string(8192, 'z')); }},
        {"pages overwritten",
         [](const std::string& path) {
             // A good file with many rows, then its second half overwritten:
             // the header still reads, the b-tree does not.
             {
                 auto db = Database::open(path, withTable());
                 Transaction t(*db);
                 Statement insert = db->prepare("INSERT INTO items (name) VALUES (?1)");
                 for (int i = 0; i < 2000; ++i) {
                     insert.reset();
                     insert.bind(1, "row number " + std::to_string(i));
                     insert.run();
                 }
                 ASSERT_FALSE(t.commit());
             }
             const auto size = std::filesystem::file_size(path);
             std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
             f.seekp(static_cast<std::streamoff>(size / 2));
             const std::string junk(size / 2 - 4096, '\x5a');
             f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        knot_test::TempDir dir;
        const std::string path = dir.file("store.sqlite");
        c.damage(path);
        std::ifstream before(path, std::ios::binary);
        const std::string damagedBytes((std::istreambuf_iterator<char>(before)), {});

        platform::LogCapture log;
        auto db = Database::open(path, withTable());
        ASSERT_TRUE(db);
        ASSERT_FALSE(db->setAsidePath().empty());
        EXPECT_EQ(db->setAsidePath().rfind(path + ".damaged-", 0), 0u) << db->setAsidePath();
        std::ifstream aside(db->setAsidePath(), std::ios::binary);
        EXPECT_EQ(std::string((std::istreambuf_iterator<char>(aside)), {}), damagedBytes);
        EXPECT_TRUE(log.contains("Set the damaged store " + path + " aside as " + db->setAsidePath()));
        EXPECT_EQ(countItems(*db), 0);

        // The new file is a sound store, kept on the next open.
        db.reset();
        auto again = Database::open(path, withTable());
        ASSERT_TRUE(again);
        EXPECT_TRUE(again->setAsidePath().empty());
    }
}

// A store that keeps its own name for set-aside files, and a set-up that
// finds a readable file of another layout: that file is set aside as well.
TEST(Database, SetUpCanReportDamageAndTheStoreNamesTheSetAsideFile) {
    knot_test::TempDir dir;
    const std::string path = dir.file("store.sqlite");
    {
        auto other = Database::open(path);
        ASSERT_FALSE(other->exec("CREATE TABLE items (just_one_column TEXT)"));
    }
    DatabaseOptions options;
    options.setAsideName = [](const std::string& p) { return p + ".old"; };
    options.setUp = [](Database& db) {
        if (db.exec("CREATE TABLE IF NOT EXISTS items (id INTEGER PRIMARY KEY, name TEXT)")) return false;
        if (!db.prepare("SELECT id, name FROM items LIMIT 0").ok()) {
            db.markDamaged("another layout");
            return false;
        }
        return true;
    };
    platform::LogCapture log;
    auto db = Database::open(path, options);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->setAsidePath(), path + ".old");
    EXPECT_TRUE(std::filesystem::exists(path + ".old"));
    EXPECT_TRUE(log.contains("another layout")) << ::testing::PrintToString(log.lines());
    EXPECT_TRUE(db->prepare("SELECT id, name FROM items").ok());

    // A set-up that fails without reporting damage leaves the file alone.
    db.reset();
    std::filesystem::remove(path + ".old");
    DatabaseOptions failing;
    failing.setUp = [](Database&) { return false; };
    std::optional<platform::Error> error;
    EXPECT_FALSE(Database::open(path, failing, &error));
    ASSERT_TRUE(error);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Database, SoundFileIsKept) {
    knot_test::TempDir dir;
    const std::string path = dir.file("store.sqlite");
    {
        auto db = Database::open(path, withTable());
        ASSERT_TRUE(db->prepare("INSERT INTO items (name) VALUES ('kept')").run());
    }
    auto db = Database::open(path, withTable());
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->setAsidePath().empty());
    EXPECT_EQ(countItems(*db), 1);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(Transaction, RollsBackUnlessCommitted) {
    knot_test::TempDir dir;
    auto db = Database::open(dir.file("s.sqlite"), withTable());
    {
        Transaction t(*db);
        ASSERT_TRUE(t.isActive());
        ASSERT_TRUE(db->prepare("INSERT INTO items (name) VALUES ('gone')").run());
    }
    EXPECT_FALSE(db->inTransaction());
    EXPECT_EQ(countItems(*db), 0);
    {
        Transaction t(*db);
        ASSERT_TRUE(db->prepare("INSERT INTO items (name) VALUES ('kept')").run());
        EXPECT_FALSE(t.commit());
    }
    EXPECT_EQ(countItems(*db), 1);
}

// A COMMIT refused by a deferred foreign key leaves SQLite's transaction
// open; the connection must still take the next one.
TEST(Transaction, FailedCommitLeavesTheConnectionUsable) {
    knot_test::TempDir dir;
    DatabaseOptions options;
    options.setUp = [](Database& db) {
        return !db.exec("PRAGMA foreign_keys=ON") &&
               !db.exec("CREATE TABLE IF NOT EXISTS parent (id INTEGER PRIMARY KEY)") &&
               !db.exec(
                   "CREATE TABLE IF NOT EXISTS child (parent INTEGER REFERENCES parent(id) "
                   "DEFERRABLE INITIALLY DEFERRED)");
    };
    auto db = Database::open(dir.file("fk.sqlite"), options);
    ASSERT_TRUE(db);
    {
        Transaction t(*db);
        ASSERT_TRUE(db->prepare("INSERT INTO child (parent) VALUES (42)").run());
        auto error = t.commit();
        ASSERT_TRUE(error);
        EXPECT_EQ(error->code() & 0xff, 19);  // SQLITE_CONSTRAINT
        EXPECT_FALSE(t.isActive());
    }
    EXPECT_FALSE(db->inTransaction());
    Transaction next(*db);
    ASSERT_FALSE(next.beginError()) << next.beginError()->description();
    ASSERT_TRUE(db->prepare("INSERT INTO parent (id) VALUES (42)").run());
    ASSERT_TRUE(db->prepare("INSERT INTO child (parent) VALUES (42)").run());
    EXPECT_FALSE(next.commit());
    Statement count = db->prepare("SELECT COUNT(*) FROM child");
    ASSERT_EQ(count.step(), Statement::Step::Row);
    EXPECT_EQ(count.int64(0), 1);
}

// A writer process killed with SIGKILL between commits: every commit it
// reported is in the file at the next open, and the file is sound.
TEST(Database, WriteAheadLogSurvivesAKilledWriter) {
    knot_test::TempDir dir;
    const std::string path = dir.file("killed.sqlite");
    DatabaseOptions options = withTable();
    options.writeAheadLog = true;
    options.fullSync = true;
    ASSERT_TRUE(Database::open(path, options));

    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(pipeFds[0]);
        auto db = Database::open(path, options);
        if (!db) _exit(3);
        Statement insert = db->prepare("INSERT INTO items (id, name) VALUES (?1, ?2)");
        for (std::int64_t i = 1;; ++i) {
            Transaction t(*db);
            insert.reset();
            insert.bind(1, i).bind(2, std::string(200, 'w'));
            if (!insert.run() || t.commit()) _exit(4);
            // Reported only once the commit returned.
            if (write(pipeFds[1], &i, sizeof i) != sizeof i) _exit(5);
        }
    }
    close(pipeFds[1]);
    std::int64_t reported = 0;
    while (reported < 50) {
        std::int64_t n = 0;
        ASSERT_EQ(read(pipeFds[0], &n, sizeof n), static_cast<ssize_t>(sizeof n)) << "the writer stopped early";
        reported = n;
    }
    kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    // Commits the writer made after the last one read are fine too.
    for (std::int64_t n = 0; read(pipeFds[0], &n, sizeof n) == static_cast<ssize_t>(sizeof n);) reported = n;
    close(pipeFds[0]);

    ASSERT_TRUE(std::filesystem::exists(path + "-wal"));
    auto db = Database::open(path, options);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->setAsidePath().empty());
    Statement rows = db->prepare("SELECT COUNT(*), MAX(id) FROM items");
    ASSERT_EQ(rows.step(), Statement::Step::Row);
    EXPECT_GE(rows.int64(1), reported);
    EXPECT_EQ(rows.int64(0), rows.int64(1));  // no gap: each commit whole or not at all
}

// Two processes writing one file at once, as two launches of the program on
// one home do: each write that meets the other's lock waits for it (every
// store waits by default), and every row of both is in the file. Without the
// wait, writes that met failed at once with "database is locked".
TEST(Database, TwoProcessesWritingOneFileBothGetEveryWriteIn) {
    constexpr std::int64_t kRows = 200;
    for (bool log : {false, true}) {
        SCOPED_TRACE(log ? "write-ahead log" : "rollback journal");
        knot_test::TempDir dir;
        const std::string path = dir.file("shared.sqlite");
        DatabaseOptions options = withTable();
        options.writeAheadLog = log;
        ASSERT_TRUE(Database::open(path, options));

        // Writes kRows rows, one transaction each; the number that failed.
        auto write = [&](std::int64_t first) {
            auto db = Database::open(path, options);
            if (!db) return kRows;
            std::int64_t failed = 0;
            for (std::int64_t i = first; i < first + kRows; ++i) {
                Transaction t(*db);
                if (!t.isActive() || !db->prepare("INSERT INTO items (id) VALUES (?1)").bind(1, i).run() || t.commit())
                    ++failed;
            }
            return failed;
        };
        int go[2];
        ASSERT_EQ(pipe(go), 0);
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            close(go[1]);
            char c;
            if (read(go[0], &c, 1) != 1) _exit(100);
            _exit(static_cast<int>(std::min<std::int64_t>(write(kRows), 99)));
        }
        close(go[0]);
        ASSERT_EQ(::write(go[1], "g", 1), 1);
        close(go[1]);
        const std::int64_t failedHere = write(0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << "writes that failed in the child";
        EXPECT_EQ(failedHere, 0);
        auto db = Database::open(path, options);
        ASSERT_TRUE(db);
        EXPECT_EQ(countItems(*db), 2 * kRows);
    }
}

// A file already set aside can be opened without the integrity check, to read
// what is left of it: the rows before the damage read, and nothing is moved.
TEST(Database, WithoutTheIntegrityCheckADamagedFileOpensInPlace) {
    knot_test::TempDir dir;
    const std::string path = dir.file("damaged.sqlite");
    {
        auto db = Database::open(path, withTable());
        Transaction t(*db);
        Statement insert = db->prepare("INSERT INTO items (id, name) VALUES (?1, ?2)");
        for (int i = 1; i <= 2000; ++i) {
            insert.reset();
            insert.bind(1, i).bind(2, "row number " + std::to_string(i));
            ASSERT_TRUE(insert.run());
        }
        ASSERT_FALSE(t.commit());
    }
    const auto size = std::filesystem::file_size(path);
    {
        std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(static_cast<std::streamoff>(size - 4096));
        const std::string junk(4096, '\x5a');
        f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    DatabaseOptions options;
    options.checkIntegrity = false;
    auto db = Database::open(path, options);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->setAsidePath().empty());
    Statement rows = db->prepare("SELECT id FROM items ORDER BY id");
    std::int64_t read = 0;
    Statement::Step step;
    while ((step = rows.step()) == Statement::Step::Row) EXPECT_EQ(rows.int64(0), ++read);
    EXPECT_EQ(step, Statement::Step::Failed);  // at the damaged page
    EXPECT_GT(read, 0);
    EXPECT_LT(read, 2000);
    db.reset();
    EXPECT_TRUE(std::filesystem::exists(path));
    // With the check, the same file is set aside.
    auto checked = Database::open(path, withTable());
    ASSERT_TRUE(checked);
    EXPECT_FALSE(checked->setAsidePath().empty());
}

// Another connection's write lock is waited for as long as the connection is
// told and no longer: not at all when told not to wait, until the lock is let
// go within the wait, and not past the moment its caller gives up; a wait
// that ends without the lock is told apart from other errors.
TEST(Database, AnotherConnectionsLockIsWaitedForAsToldAndNoLonger) {
    enum class Then { NoWait, LetGo, GiveUp };
    struct Row {
        const char* name;
        Then then;
        bool begins;
    };
    for (const Row& row : {Row{"no wait", Then::NoWait, false}, Row{"let go", Then::LetGo, true},
                           Row{"given up", Then::GiveUp, false}}) {
        SCOPED_TRACE(row.name);
        knot_test::TempDir dir;
        const std::string path = dir.file("locked.sqlite");
        auto holder = Database::open(path, withTable());
        ASSERT_TRUE(holder);
        std::atomic<int> polls{0};
        DatabaseOptions options = withTable();
        // Far longer than any run of this test: only letting go or giving
        // up ends these waits.
        options.busyTimeoutMilliseconds = 600'000;
        options.giveUpWaiting = [&] {
            ++polls;
            return row.then == Then::GiveUp;
        };
        auto waiter = Database::open(path, options);
        ASSERT_TRUE(waiter);
        if (row.then == Then::NoWait) waiter->setBusyTimeout(std::chrono::milliseconds(0));
        ASSERT_FALSE(holder->beginImmediate());
        std::thread letGo;
        if (row.then == Then::LetGo) {
            letGo = std::thread([&] {
                if (knot_test::waitUntil([&] { return polls.load() > 0; })) {
                    EXPECT_FALSE(holder->exec("ROLLBACK"));
                }
            });
        }
        auto began = waiter->beginImmediate();
        if (letGo.joinable()) letGo.join();
        EXPECT_EQ(!began, row.begins) << (began ? began->description() : "");
        EXPECT_EQ(waiter->lastErrorWasBusy(), !row.begins);
        if (row.then == Then::NoWait) {
            EXPECT_EQ(polls.load(), 0) << "a connection told not to wait polled";
        }
        if (row.begins) {
            EXPECT_TRUE(waiter->prepare("INSERT INTO items (name) VALUES ('after')").run());
            EXPECT_FALSE(waiter->exec("COMMIT"));
            EXPECT_EQ(countItems(*holder), 1);
        } else {
            EXPECT_FALSE(holder->exec("ROLLBACK"));
        }
    }
}

// An open that finds the file held by another connection waits for it and
// tries again, as many tries as it is told: a connection that must not wait
// longer than one wait (the main thread's) gives up after its first.
TEST(Database, AnOpenOfALockedFileIsTriedAgainAsManyTimesAsTold) {
    for (const int tries : {platform::kLockedBeginTries, 1}) {
        SCOPED_TRACE(std::to_string(tries) + " tries");
        knot_test::TempDir dir;
        const std::string path = dir.file("held.sqlite");
        auto holder = Database::open(path, withTable());
        ASSERT_TRUE(holder);
        ASSERT_FALSE(holder->exec("BEGIN EXCLUSIVE"));
        std::atomic<int> waits{0};
        DatabaseOptions options = withTable();
        options.busyTimeoutMilliseconds = 600'000;
        options.lockedOpenTries = tries;
        // Each try's wait ends at its first poll.
        options.giveUpWaiting = [&] {
            ++waits;
            return true;
        };
        std::optional<platform::Error> error;
        EXPECT_EQ(Database::open(path, options, &error), nullptr);
        ASSERT_TRUE(error);
        EXPECT_TRUE(platform::isBusyError(*error)) << error->description();
        EXPECT_EQ(waits.load(), tries);
        EXPECT_FALSE(holder->exec("ROLLBACK"));
    }
}

}  // namespace database_test_cpp
