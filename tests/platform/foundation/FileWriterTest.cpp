// The program's file writer: what it is asked lands whole, in the order it was
// asked; a read answers what was asked before the disk has it; a write that
// failed, or has not ended, says why. Copies of this program run the cases
// that need a disk made slow, stuck or full (SlowDisk.h): every flush and
// rename of their folder really is held up or refused.
#include "platform/foundation/FileWriter.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/FileDescriptor.h"
#include "support/ChildProcess.h"
#include "support/SlowDisk.h"
#include "support/TestSupport.h"

namespace file_writer_test_cpp {

using namespace platform;
namespace fs = std::filesystem;

namespace {

// The file as the disk holds it, read past the writer; nothing when missing.
std::optional<std::string> onDisk(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

std::optional<std::string> read(const fs::path& path) {
    const std::optional<Data> data = readFile(path.string());
    if (!data) return std::nullopt;
    return stringFromData(*data);
}

// Temporary files left in `folder` and below.
std::vector<std::string> leftovers(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(folder, ec))
        if (entry.path().filename().string().find(".tmp.") != std::string::npos) out.push_back(entry.path());
    return out;
}

std::chrono::steady_clock::time_point in(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
}

struct Step {
    enum class Kind { Write, Move } kind;
    std::string path;
    std::string bytesOrTarget;
};

Step write(std::string path, std::string bytes) { return {Step::Kind::Write, std::move(path), std::move(bytes)}; }
Step move(std::string from, std::string to) { return {Step::Kind::Move, std::move(from), std::move(to)}; }

void run(FileWriter& writer, const fs::path& folder, const std::vector<Step>& steps) {
    for (const Step& step : steps) {
        if (step.kind == Step::Kind::Write)
            writer.write((folder / step.path).string(), dataFromString(step.bytesOrTarget));
        else
            writer.move((folder / step.path).string(), (folder / step.bytesOrTarget).string());
    }
}

}  // namespace

// Steps on a few files: once the writer is done, each file holds what the
// last step on it left, with no temporary file beside it.
TEST(FileWriter, WhatIsAskedLandsWholeInTheOrderAsked) {
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::map<std::string, std::optional<std::string>> after;
    };
    const std::vector<Case> cases = {
        {"a file written twice", {write("a", "first"), write("a", "second")}, {{"a", "second"}}},
        {"a file set aside and begun anew",
         {write("a", "damaged"), move("a", "a.corrupt"), write("a", "fresh")},
         {{"a", "fresh"}, {"a.corrupt", "damaged"}}},
        {"a file moved away", {write("a", "moved"), move("a", "b")}, {{"a", std::nullopt}, {"b", "moved"}}},
        {"a file in folders not made yet", {write("d/e/f", "deep")}, {{"d/e/f", "deep"}}},
        {"files written between each other's writes",
         {write("a", "1"), write("b", "2"), write("a", "3"), write("b", "4")},
         {{"a", "3"}, {"b", "4"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const knot_test::TempDir folder;
        Ref<FileWriter> writer = make<FileWriter>();
        run(*writer, folder.path(), c.steps);
        EXPECT_EQ(writer->lastTicket(), c.steps.size());
        ASSERT_TRUE(writer->waitUntilDone(in(knot_test::kEventWait)));
        for (const auto& [path, bytes] : c.after) {
            EXPECT_EQ(onDisk(folder.path() / path), bytes) << path;
            EXPECT_FALSE(writer->whyNotWritten((folder.path() / path).string())) << path;
        }
        EXPECT_EQ(leftovers(folder.path()), std::vector<std::string>{});
    }
}

// A write that cannot be made (its folder's place taken by a file) leaves
// nothing behind, says why, and tells its caller; a later write of the path
// that ends well clears it.
// The sweep of a home at launch: the temporary files of writes cut short,
// in any folder under it, go before the work asked after the sweep; a file a
// writer holds locked, one too young to be sure of (its writer may be about
// to lock it), other names and what a link leads to stay.
TEST(FileWriter, TheSweepOfAHomeRemovesWhatWritesCutShortLeft) {
    knot_test::TempDir home;
    knot_test::TempDir elsewhere;
    const auto temporary = [](const std::string& name) { return name + ".tmp.4194301.7.0badcafe"; };
    const fs::path prefs = home.path() / "Library" / "Preferences", caches = home.path() / "Library" / "Caches" / "k";
    fs::create_directories(prefs);
    fs::create_directories(caches);
    const std::vector<fs::path> left = {prefs / temporary("app.plist"), home.path() / temporary("Saved.plist"),
                                        caches / temporary("0a1b2c")};
    const fs::path locked = prefs / temporary("held.plist"), young = caches / temporary("young");
    const std::vector<fs::path> kept = {locked, young, prefs / "app.plist", caches / "app.plist.tmp.notes",
                                        elsewhere.path() / temporary("outside")};
    for (const fs::path& file : left) std::ofstream(file) << "half";
    for (const fs::path& file : kept) std::ofstream(file) << "kept";
    fs::create_directory_symlink(elsewhere.path(), home.path() / "link");
    const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(2);
    for (const fs::path& file : left) fs::last_write_time(file, old);
    for (const fs::path& file : kept)
        if (file != young) fs::last_write_time(file, old);
    FileDescriptor writer(::open(locked.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(writer);
    ASSERT_EQ(::flock(writer.get(), LOCK_EX), 0);

    Ref<FileWriter> files = make<FileWriter>();
    std::atomic<std::size_t> removed{0};
    files->removeLeftovers(home.path().string(), [&removed](std::size_t count) { removed = count; });
    const FileWriter::Ticket after = files->write((prefs / "app.plist").string(), dataFromString("whole"));
    ASSERT_TRUE(files->waitFor(after, in(knot_test::kEventWait)));
    EXPECT_EQ(removed.load(), left.size());
    for (const fs::path& file : left) EXPECT_FALSE(fs::exists(file)) << file;
    for (const fs::path& file : kept) EXPECT_TRUE(fs::exists(file)) << file;
    EXPECT_EQ(onDisk(prefs / "app.plist"), "whole");
    EXPECT_EQ(files->whyNotWritten(home.path().string()), std::nullopt);
}

TEST(FileWriter, AWriteThatFailsSaysWhyUntilOneEndsWell) {
    const knot_test::TempDir folder;
    std::ofstream(folder.file("in-the-way")) << "a file where a folder belongs";
    const std::string path = folder.file("in-the-way/record.plist");
    Ref<FileWriter> writer = make<FileWriter>();
    std::optional<Error> told;
    bool called = false;
    const FileWriter::Ticket ticket = writer->write(path, dataFromString("kept?"), [&](const auto& failure) {
        told = failure;
        called = true;
    });
    ASSERT_TRUE(writer->waitFor(ticket, in(knot_test::kEventWait)));
    EXPECT_TRUE(called);
    const std::optional<Error> why = writer->whyNotWritten(path);
    ASSERT_TRUE(why);
    EXPECT_EQ(why->domain(), kPOSIXErrorDomain);
    EXPECT_TRUE(why->code() == ENOTDIR || why->code() == EEXIST) << why->description();
    EXPECT_FALSE(isDiskFull(*why));
    ASSERT_TRUE(told);
    EXPECT_EQ(told->code(), why->code());

    fs::remove(folder.file("in-the-way"));
    ASSERT_TRUE(writer->waitFor(writer->write(path, dataFromString("kept")), in(knot_test::kEventWait)));
    EXPECT_FALSE(writer->whyNotWritten(path));
    EXPECT_EQ(onDisk(path), "kept");
}

// A copy of this program with its folder's disk held, slow or full runs each
// case below; it passes when the copy's checks pass.
class FileWriterDisk : public ::testing::Test {
protected:
    int runCopy(const char* testName, const knot_test::SlowDisk& disk) {
        std::vector<std::string> env = disk.environment();
        env.push_back("FILE_WRITER_FOLDER=" + disk.folder());
        knot_test::ChildProcess child = knot_test::ChildProcess::start(testName, env);
        if (!child.started()) return -1;
        while (child.readLine()) {
        }
        return child.wait().value_or(-1);
    }
    knot_test::TempDir folder;
};

// On a disk whose every flush is held for ever: a write returns at once, and
// until it ends the path reads as asked (the disk still holding the old
// bytes), says it is still being written, and a wait for it ends at its
// deadline; a file moved away reads as gone. The main thread made no flush.
TEST_F(FileWriterDisk, WhatWasAskedIsReadBackBeforeTheDiskHasIt) {
    std::ofstream(folder.file("a")) << "old";
    std::ofstream(folder.file("b")) << "bee";
    knot_test::SlowDisk disk(folder.str(), {.hold = true});
    EXPECT_EQ(runCopy("FileWriterCopy.DISABLED_OnAHeldDisk", disk), 0);
    EXPECT_EQ(onDisk(folder.path() / "a"), "old");
    for (const knot_test::DiskCall& call : disk.calls()) EXPECT_FALSE(call.mainThread) << call.path;
}

TEST(FileWriterCopy, DISABLED_OnAHeldDisk) {
    const fs::path folder = std::getenv("FILE_WRITER_FOLDER");
    FileWriter* writer = FileWriter::shared();
    const FileWriter::Ticket ticket = writer->write((folder / "a").string(), dataFromString("new"));
    EXPECT_EQ(read(folder / "a"), "new");
    EXPECT_EQ(onDisk(folder / "a"), "old");
    EXPECT_TRUE(fileExists((folder / "a").string()));
    const std::optional<Error> why = writer->whyNotWritten((folder / "a").string());
    ASSERT_TRUE(why);
    EXPECT_EQ(why->domain(), kFileWriterErrorDomain);
    EXPECT_EQ(why->code(), static_cast<std::int64_t>(FileWriterError::StillWriting));
    EXPECT_FALSE(writer->waitFor(ticket, in(0.1)));
    EXPECT_FALSE(writer->hasEnded(ticket));

    writer->move((folder / "b").string(), (folder / "c").string());
    EXPECT_EQ(read(folder / "b"), std::nullopt);
    EXPECT_FALSE(fileExists((folder / "b").string()));
    EXPECT_EQ(onDisk(folder / "b"), "bee");
    writer->write((folder / "new/d").string(), dataFromString("dee"));
    EXPECT_EQ(read(folder / "new/d"), "dee");
    EXPECT_TRUE(fileExists((folder / "new/d").string()));
    EXPECT_FALSE(writer->waitUntilDone(in(0.1)));
}

// On a disk that refuses every flush, as a full one does: the write ends,
// says the disk is full, and leaves the file as it was and no temporary file.
TEST_F(FileWriterDisk, AWriteAFullDiskRefusesSaysSoAndKeepsTheFile) {
    std::ofstream(folder.file("a")) << "old";
    knot_test::SlowDisk disk(folder.str(), {.full = true});
    EXPECT_EQ(runCopy("FileWriterCopy.DISABLED_OnAFullDisk", disk), 0);
    EXPECT_EQ(onDisk(folder.path() / "a"), "old");
    EXPECT_EQ(leftovers(folder.path()), std::vector<std::string>{});
}

TEST(FileWriterCopy, DISABLED_OnAFullDisk) {
    const fs::path folder = std::getenv("FILE_WRITER_FOLDER");
    FileWriter* writer = FileWriter::shared();
    ASSERT_TRUE(writer->waitFor(writer->write((folder / "a").string(), dataFromString("new"))));
    const std::optional<Error> why = writer->whyNotWritten((folder / "a").string());
    ASSERT_TRUE(why);
    EXPECT_TRUE(isDiskFull(*why)) << why->description();
    EXPECT_EQ(read(folder / "a"), "old");
}

// On a slow disk (every flush 0.3 s, every rename 0.1 s longer): the writes
// reach the disk one after another in the order asked, and the files hold
// the last of each once they have; no flush or rename on the main thread.
TEST_F(FileWriterDisk, TheWritesReachTheDiskInTheOrderAsked) {
    knot_test::SlowDisk disk(folder.str(), {.syncSeconds = 0.3, .renameSeconds = 0.1});
    EXPECT_EQ(runCopy("FileWriterCopy.DISABLED_OnASlowDisk", disk), 0);
    std::vector<std::string> renamed;
    for (const knot_test::DiskCall& call : disk.calls()) {
        EXPECT_FALSE(call.mainThread) << call.call << " " << call.path;
        if (call.call == "rename" && call.ended) renamed.push_back(fs::path(call.path).filename());
    }
    EXPECT_EQ(renamed, (std::vector<std::string>{"a", "b", "a", "c"}));
    EXPECT_EQ(onDisk(folder.path() / "a"), "3");
    EXPECT_EQ(onDisk(folder.path() / "c"), "2");
    EXPECT_EQ(onDisk(folder.path() / "b"), std::nullopt);
}

TEST(FileWriterCopy, DISABLED_OnASlowDisk) {
    const fs::path folder = std::getenv("FILE_WRITER_FOLDER");
    FileWriter* writer = FileWriter::shared();
    writer->write((folder / "a").string(), dataFromString("1"));
    writer->write((folder / "b").string(), dataFromString("2"));
    writer->write((folder / "a").string(), dataFromString("3"));
    writer->move((folder / "b").string(), (folder / "c").string());
    EXPECT_EQ(read(folder / "a"), "3");
    EXPECT_EQ(read(folder / "b"), std::nullopt);
    ASSERT_TRUE(writer->waitUntilDone(in(knot_test::kEventWait)));
    EXPECT_EQ(read(folder / "a"), "3");
    EXPECT_EQ(read(folder / "c"), "2");
    EXPECT_FALSE(writer->whyNotWritten((folder / "a").string()));
}

}  // namespace file_writer_test_cpp
