/*
 * Follows raw descriptor numbers through moves, release and reset, asking the system itself
 * whether each is still open, and checks what a failed open returns.
 */
#include "platform/foundation/FileDescriptor.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "support/TestSupport.h"

namespace file_descriptor_test_cpp {

using platform::FileDescriptor;

namespace {

// F_GETFD fails on a number that is not open and changes nothing on one that is.
bool isOpen(int fd) { return fd >= 0 && ::fcntl(fd, F_GETFD) != -1; }

TEST(FileDescriptorTest, ClosesWhatItOwnsOnceWhereverItWasMovedTo) {
    auto [readEnd, writeEnd] = FileDescriptor::pipe();
    ASSERT_TRUE(readEnd && writeEnd);
    const int r = readEnd.get(), w = writeEnd.get();
    EXPECT_TRUE(::fcntl(r, F_GETFD) & FD_CLOEXEC);
    EXPECT_TRUE(::fcntl(w, F_GETFD) & FD_CLOEXEC);
    {
        FileDescriptor moved = std::move(writeEnd);
        EXPECT_FALSE(writeEnd);
        EXPECT_EQ(moved.get(), w);
        ASSERT_EQ(::write(moved.get(), "x", 1), 1);
    }
    EXPECT_FALSE(isOpen(w)) << "closed with its last owner";
    char byte = 0;
    EXPECT_EQ(::read(r, &byte, 1), 1);
    // A pipe reports end of file only once no write end is open, so a copy left behind would show
    // here.
    EXPECT_EQ(::read(r, &byte, 1), 0) << "the write end is gone: end of file";

    // Opened while r is still open, so the two numbers differ and isOpen(r) below cannot be
    // answered by the new file.
    FileDescriptor other = FileDescriptor::open("/dev/null", O_RDONLY);
    ASSERT_TRUE(other);
    const int o = other.get();
    readEnd = std::move(other);  // closes the read end, takes over the other
    EXPECT_FALSE(isOpen(r));
    EXPECT_EQ(readEnd.get(), o);
    const int released = readEnd.release();
    EXPECT_FALSE(readEnd);
    readEnd.reset();
    EXPECT_TRUE(isOpen(released)) << "released: the caller's to close";
    ::close(released);
}

TEST(FileDescriptorTest, OpeningWhatIsNotThereGivesNoneAndTheReason) {
    knot_test::TempDir dir;
    // Cleared so that a stale value cannot pass for the reason set by open.
    errno = 0;
    FileDescriptor missing = FileDescriptor::open(dir.file("missing"), O_RDONLY);
    EXPECT_FALSE(missing);
    EXPECT_EQ(missing.get(), -1);
    EXPECT_EQ(errno, ENOENT);
    FileDescriptor made = FileDescriptor::open(dir.file("made"), O_WRONLY | O_CREAT, 0600);
    EXPECT_TRUE(made);
}

}  // namespace

}  // namespace file_descriptor_test_cpp
