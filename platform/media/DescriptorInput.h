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
#pragma once

#include <cstdint>

struct AVFormatContext;
struct AVIOContext;

namespace platform {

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

private:
    static int read(void* opaque, std::uint8_t* into, int size);
    static std::int64_t seek(void* opaque, std::int64_t offset, int whence);

    int _fd;
    std::int64_t _position = 0;
    AVIOContext* _context = nullptr;
};

}  // namespace platform
