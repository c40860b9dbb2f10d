#include "platform/media/DescriptorInput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

namespace platform {

namespace {

// Reads at most this much at a time: the demuxers read boxes and packets in
// pieces of a few kilobytes.
constexpr int kBufferBytes = 32 * 1024;

int refuseOtherFiles(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

}  // namespace

DescriptorInput::DescriptorInput(int fd) : _fd(fd) {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
    if (!buffer) return;
    _context =
        avio_alloc_context(buffer, kBufferBytes, 0, this, &DescriptorInput::read, nullptr, &DescriptorInput::seek);
    if (!_context) av_free(buffer);
}

DescriptorInput::~DescriptorInput() {
    if (!_context) return;
    av_freep(&_context->buffer);
    avio_context_free(&_context);
}

void DescriptorInput::attach(AVFormatContext* format) {
    format->pb = _context;
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->io_open = refuseOtherFiles;
}

int DescriptorInput::read(void* opaque, std::uint8_t* into, int size) {
    auto* self = static_cast<DescriptorInput*>(opaque);
    for (;;) {
        const ssize_t n = pread(self->_fd, into, static_cast<std::size_t>(size), self->_position);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return AVERROR(errno);
        if (n == 0) return AVERROR_EOF;
        self->_position += n;
        return static_cast<int>(n);
    }
}

std::int64_t DescriptorInput::seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<DescriptorInput*>(opaque);
    struct stat st {};
    const auto size = [&]() -> std::int64_t { return fstat(self->_fd, &st) == 0 ? st.st_size : -1; };
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE: return size() >= 0 ? size() : AVERROR(ENOSYS);
        case SEEK_SET: break;
        case SEEK_CUR: offset += self->_position; break;
        case SEEK_END: {
            const std::int64_t end = size();
            if (end < 0) return AVERROR(EIO);
            offset += end;
            break;
        }
        default: return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    self->_position = offset;
    return offset;
}

}  // namespace platform
