// What the media library reads a movie through when the program hands it an
// open file rather than a path: a reading context over the descriptor, read
// with pread from a position of its own, so that two of them (pictures and
// sound) read one file side by side, and that nothing opens a file by name.
// A movie read this way opens no other file: a reference to one (the
// container's data references, a playlist's entries) is refused.
//
//   platform::DescriptorInput input(fd);
//   if (!input) return error;
//   AVFormatContext* format = avformat_alloc_context();
//   input.attach(format);
//   avformat_open_input(&format, "", demuxer, &options);
//   ...  avformat_close_input(&format); then the input goes
//
// A pass over the packets that wants their times and flags alone (a movie's
// frame index) reads none of their bytes: skipIndexedSamples() makes every
// sample the container's index places read as zeros, so that such a pass
// over a movie costs its boxes, not its size, and a movie on a slow disk
// shows its first picture once its header and first frames are read.
//
// Every read of a movie's file goes through MovieFileReads, which says to a
// bounded child's parent how far through its files the child has come (a
// child waiting for a slow disk is at work: ChildProcess.h), and which lets
// a test make the file as slow to read as a slow disk.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <vector>

struct AVFormatContext;
struct AVIOContext;

namespace platform {

// Reads of one movie file in this process. A byte read for the first time
// here (the file's pages are counted in blocks) counts as progress through
// the file; a byte read again, which the page cache answers, costs processor
// time, which counts already.
class MovieFileReads {
public:
    explicit MovieFileReads(int fd);
    int fd() const { return _fd; }
    // As pread: the bytes read, 0 at the end, -1 with errno on an error.
    ssize_t read(void* into, std::size_t size, std::int64_t at);

    // For tests: from now on every byte of a movie file that this process
    // reads for the first time takes as long as a disk reading
    // `bytesPerSecond` takes for it (0: no wait), read in small pieces as a
    // disk's pages come, none of them read before. Set in a decoding child
    // (its hook, before each question: a rate set already changes nothing)
    // or in the test.
    static void setReadRateForTests(std::uint64_t bytesPerSecond);
    // Bytes of movie files read for the first time in this process.
    static std::uint64_t firstReadBytes();

private:
    int _fd;
    dev_t _device = 0;
    ino_t _inode = 0;
    bool _known = false;  // the file's identity could be read
};

class DescriptorInput {
public:
    // Reads `fd` (not taken; it must stay open while the input lives).
    explicit DescriptorInput(int fd);
    // Let go of after the format context it was attached to is closed.
    ~DescriptorInput();
    DescriptorInput(const DescriptorInput&) = delete;
    DescriptorInput& operator=(const DescriptorInput&) = delete;

    // False when the context could not be made.
    explicit operator bool() const { return _context != nullptr; }
    // Makes `format` read through this input and open no other file.
    void attach(AVFormatContext* format);

    // From now on the bytes of every sample `format`'s streams place in
    // their index (samples the container's later boxes add, as they come)
    // read as zeros, without reading the file; the container's own boxes are
    // read as ever. Only for a pass whose packets' bytes nothing looks at.
    void skipIndexedSamples(AVFormatContext* format);
    // Reads every byte again, with nothing of the skipping pass left in the
    // context's buffer.
    void readEverything();

private:
    static int read(void* opaque, std::uint8_t* into, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);
    // Takes in the samples indexed since the last look.
    void learnSamples();
    void addSample(std::int64_t start, std::int64_t end);
    // How many bytes from `at` on are a sample's (0: none).
    std::int64_t sampleBytesAt(std::int64_t at) const;

    MovieFileReads _reads;
    std::int64_t _position = 0;
    AVIOContext* _context = nullptr;
    AVFormatContext* _skipping = nullptr;
    std::int64_t _fileEnd = 0;                      // the file's size when the skipping began
    std::vector<int> _learned;                      // index entries taken in, per stream
    std::map<std::int64_t, std::int64_t> _samples;  // where each run of indexed samples starts: its end
};

}  // namespace platform
