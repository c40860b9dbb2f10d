/*
 * Checks whole-file reads and writes in temporary folders, and the conversion of dates to and from
 * ISO 8601 text. The file cases write through writeFile and look at the result through readFile,
 * the folder listing or stat, so contents, stray names and permissions are seen from outside. The
 * date cases run tables of seconds and text through Date in both directions, then check its
 * arithmetic and the clock.
 */
#include "platform/foundation/Data.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "support/TestSupport.h"

namespace data_test_cpp {

using namespace platform;
namespace fs = std::filesystem;

namespace {

// The order of a directory listing is unspecified, so the result is fit for comparing only when
// one name is expected, or for counting.
std::vector<std::string> namesIn(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    return names;
}

TEST(DataTest, WriteThenReadGivesTheSameBytes) {
    knot_test::TempDir dir;
    Data bytes;
    // The cast keeps the low eight bits: i = 37 gives 259, stored as 3. As 7 is odd, every run of
    // 256 bytes holds each byte value once, zeros and line ends included.
    for (int i = 0; i < 200000; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7));
    const Data cases[] = {Data{}, Data{0}, dataFromString("hello\n"), bytes};
    for (const Data& data : cases) {
        // The same name is used on each pass, so the later cases also replace an existing file,
        // with 200000 bytes going over the 6 of the text case.
        std::string path = dir.file("f.bin");
        ASSERT_TRUE(writeFile(path, data));
        auto back = readFile(path);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, data);
    }
    // Only the file itself is left: no temporary names behind.
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"f.bin"});
}

TEST(DataTest, ReadingWhatIsNotAReadableFileGivesNothing) {
    knot_test::TempDir dir;
    EXPECT_FALSE(readFile(dir.file("missing")));
    EXPECT_FALSE(readFile(dir.str()));
    EXPECT_FALSE(readFile(""));
}

TEST(DataTest, FailedWritesReportFalseAndLeaveTheOldFile) {
    knot_test::TempDir dir;
    EXPECT_FALSE(writeFile(dir.file("no/such/folder/f"), dataFromString("x")));
    EXPECT_FALSE(writeFile(dir.str(), dataFromString("x")));
    EXPECT_FALSE(writeFile("", dataFromString("x")));

    std::string path = dir.file("keep");
    ASSERT_TRUE(writeFile(path, dataFromString("old")));
    fs::create_directory(dir.file("keep.d"));
    EXPECT_FALSE(writeFile(dir.file("keep.d"), dataFromString("new")));
    EXPECT_EQ(stringFromData(*readFile(path)), "old");
}

TEST(DataTest, RewritingKeepsTheFilePermissions) {
    knot_test::TempDir dir;
    std::string path = dir.file("secret");
    ASSERT_TRUE(writeFile(path, dataFromString("one")));
    // Set by hand so the expected mode does not depend on the umask; a rewrite that put a new file
    // in place without carrying the mode over could fail below.
    ASSERT_EQ(chmod(path.c_str(), 0600), 0);
    ASSERT_TRUE(writeFile(path, dataFromString("two")));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(stringFromData(*readFile(path)), "two");
}

TEST(DataTest, ConcurrentWritersNeverLeaveAMixedFile) {
    knot_test::TempDir dir;
    std::string path = dir.file("shared");
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            // Every writer uses the same length and its own letter, a to d, so a mixture could
            // keep the right size and show only in the byte comparison after the joins.
            Data d(4096, static_cast<std::uint8_t>('a' + t));
            for (int i = 0; i < 20; ++i) EXPECT_TRUE(writeFile(path, d));
        });
    }
    for (auto& w : writers) w.join();
    Data d = *readFile(path);
    ASSERT_EQ(d.size(), 4096u);
    for (std::uint8_t b : d) ASSERT_EQ(b, d[0]);
    EXPECT_EQ(namesIn(dir.path()).size(), 1u);
}

TEST(DateTest, ISO8601BothWays) {
    const std::pair<double, const char*> cases[] = {
        {0, "1970-01-01T00:00:00Z"},          {978307200, "2001-01-01T00:00:00Z"},
        {951782400, "2000-02-29T00:00:00Z"},  {1700000000, "2023-11-14T22:13:20Z"},
        {-1, "1969-12-31T23:59:59Z"},         {-2208988800, "1900-01-01T00:00:00Z"},
        {4102444799, "2099-12-31T23:59:59Z"}, {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& [seconds, text] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(Date(seconds).iso8601(), text);
        auto parsed = Date::fromISO8601(text);
        ASSERT_TRUE(parsed);
        EXPECT_EQ(parsed->timeIntervalSince1970(), seconds);
    }
    // Whole seconds, rounded down also before 1970.
    EXPECT_EQ(Date(10.9).iso8601(), "1970-01-01T00:00:10Z");
    // Rounding down takes -0.5 to -1, one second before the epoch; cutting off the fraction would
    // give 0 and print 1970.
    EXPECT_EQ(Date(-0.5).iso8601(), "1969-12-31T23:59:59Z");
    EXPECT_EQ(Date(std::nan("")).iso8601(), "");
}

TEST(DateTest, ISO8601ReadsOffsetsAndFractions) {
    // The offset is subtracted from the written time: 01:00 at +01:00 and 23:00 the day before at
    // -01 are both midnight UTC, 978307200.
    const std::pair<const char*, double> cases[] = {
        {"2001-01-01T01:00:00+01:00", 978307200}, {"2001-01-01T01:00:00+0100", 978307200},
        {"2000-12-31T23:00:00-01", 978307200},    {"2001-01-01T00:00:00.250Z", 978307200.25},
        {"2001-01-01t00:00:00z", 978307200},
    };
    for (const auto& [text, seconds] : cases) {
        SCOPED_TRACE(text);
        auto parsed = Date::fromISO8601(text);
        ASSERT_TRUE(parsed);
        EXPECT_DOUBLE_EQ(parsed->timeIntervalSince1970(), seconds);
    }
}

TEST(DateTest, ISO8601RefusesMalformedText) {
    // Near misses: 2001 has no 29 February, a zone is required, a fraction needs a digit after its
    // point, and an offset hour takes two digits and cannot be 25.
    const char* cases[] = {
        "",
        "2001",
        "2001-01-01",
        "2001-01-01T00:00:00",
        "2001-13-01T00:00:00Z",
        "2001-02-29T00:00:00Z",
        "2001-01-32T00:00:00Z",
        "2001-01-01T24:00:00Z",
        "2001-01-01T00:60:00Z",
        "2001-01-01 00:00:00Z",
        "2001-01-01T00:00:00Zjunk",
        "2001-01-01T00:00:00.Z",
        "2001-01-01T00:00:00+1",
        "x001-01-01T00:00:00Z",
        "2001-01-01T00:00:00+25:00",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(Date::fromISO8601(text));
    }
}

TEST(DateTest, ArithmeticAndReferenceDate) {
    Date d = Date::fromReferenceDate(10);
    EXPECT_EQ(d.timeIntervalSince1970(), Date::kReferenceDateOffset + 10);
    EXPECT_EQ(d.timeIntervalSinceReferenceDate(), 10);
    EXPECT_EQ(d.addingTimeInterval(5).timeIntervalSince(d), 5);
    EXPECT_TRUE(d < d.addingTimeInterval(0.001));
    Date before = Date::now();
    Date after = Date::now();
    EXPECT_LE(before.timeIntervalSince1970(), after.timeIntervalSince1970());
    // Plausibly the present: after 2020 and before 2200.
    EXPECT_GT(before.timeIntervalSince1970(), 1577836800);
    EXPECT_LT(before.timeIntervalSince1970(), 7258118400);
    EXPECT_LT(std::abs(Date::now().timeIntervalSinceNow()), 5);
}

}  // namespace

}  // namespace data_test_cpp
