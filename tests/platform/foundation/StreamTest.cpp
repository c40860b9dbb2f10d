/*
 * Drives input and output streams through open, transfer and close, over memory and over files.
 * Failures are read from the stream itself: open() gives no result here, so the tests look at
 * streamStatus() and streamError(), while read() and write() return -1.
 */
#include <gtest/gtest.h>

#include "platform/foundation/Stream.h"
#include "support/TestSupport.h"

namespace stream_test_cpp {

using namespace platform;

TEST(Stream, ReadsFromMemoryAndFilesAndCopiesThem) {
    knot_test::TempDir dir;
    ASSERT_TRUE(writeFile(dir.file("in"), dataFromString("hello world")));
    // One stream over memory and one over a file with the same content, so the loop below holds
    // both to the same behaviour.
    Ref<InputStream> streams[] = {Ref<InputStream>(InputStream::inputStreamWithData(dataFromString("hello world"))),
                                  Ref<InputStream>(InputStream::inputStreamWithFileAtPath(dir.file("in")))};
    for (auto& s : streams) {
        ASSERT_TRUE(s->supportsCopying());
        // adopt() takes over the reference that copy() hands out. The copy is made before the
        // source is opened, and each of the two then reads the full text by itself.
        Ref<InputStream> copy = Ref<InputStream>::adopt(static_cast<InputStream*>(s->copy()));
        for (InputStream* each : {s.get(), copy.get()}) {
            each->open();
            std::string got;
            // Smaller than the 11 bytes of content, so at least three reads are needed (4 + 4 + 3)
            // and the position must advance between them.
            std::uint8_t buf[4];
            long n;
            while ((n = each->read(buf, sizeof buf)) > 0) got.append(reinterpret_cast<char*>(buf), n);
            // Zero means the end was reached; an error would also end the loop, but with -1.
            EXPECT_EQ(n, 0);
            EXPECT_EQ(got, "hello world");
            EXPECT_EQ(each->streamStatus(), StreamStatus::AtEnd);
            each->close();
        }
    }
    Ref<InputStream> missing(InputStream::inputStreamWithFileAtPath(dir.file("none")));
    missing->open();
    EXPECT_EQ(missing->streamStatus(), StreamStatus::Error);
    ASSERT_TRUE(missing->streamError());
    std::uint8_t b;
    EXPECT_EQ(missing->read(&b, 1), -1);
}

TEST(Stream, WritesToMemoryAndFilesAndReportsAFullDisk) {
    knot_test::TempDir dir;
    Ref<OutputStream> memory(OutputStream::outputStreamToMemory());
    memory->open();
    EXPECT_EQ(memory->write(reinterpret_cast<const std::uint8_t*>("abc"), 3), 3);
    EXPECT_EQ(stringFromData(*memory->dataWrittenToMemory()), "abc");
    // A memory stream has no file position, so the optional is empty even after three bytes were
    // written.
    EXPECT_FALSE(memory->fileCurrentOffset());

    Ref<OutputStream> file(OutputStream::outputStreamToFileAtPath(dir.file("out"), false));
    file->open();
    EXPECT_EQ(file->write(reinterpret_cast<const std::uint8_t*>("abcd"), 4), 4);
    EXPECT_EQ(*file->fileCurrentOffset(), 4u);
    file->close();
    EXPECT_EQ(stringFromData(*readFile(dir.file("out"))), "abcd");

    // /dev/full takes the open but refuses every byte, like a full disk.
    Ref<OutputStream> full(OutputStream::outputStreamToFileAtPath("/dev/full", false));
    full->open();
    // Makes sure that the open worked, so the error below can only come from the write.
    ASSERT_EQ(full->streamStatus(), StreamStatus::Open);
    EXPECT_EQ(full->write(reinterpret_cast<const std::uint8_t*>("abcd"), 4), -1);
    EXPECT_EQ(full->streamStatus(), StreamStatus::Error);
    ASSERT_TRUE(full->streamError());
    EXPECT_EQ(full->streamError()->code(), ENOSPC);
}

}  // namespace stream_test_cpp
