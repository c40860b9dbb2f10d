#include "platform/media/DescriptorInput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

extern "C" {
#include <libavformat/avformat.h>
#include <libavformat/avio.h>
#include <libavutil/mem.h>
}

#include "platform/foundation/ChildProcess.h"

namespace platform {

namespace {

// Reads at most this much at a time: the demuxers read boxes and packets in
// pieces of a few kilobytes.
constexpr int kBufferBytes = 32 * 1024;

int refuseOtherFiles(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**) { return AVERROR(EPERM); }

// ------------------------------------------------------------ first reads
//
// The blocks of each movie file this process has read, so that a byte read
// again counts nothing. A few files are kept, the oldest let go of first:
// a decoding child reads one movie, the program its own few clips at a time.
constexpr std::uint64_t kBlockBytes = 64 * 1024;
constexpr std::size_t kFilesKept = 64;
// A slowed read takes the file in pieces of this much, each waited for as
// a disk's pages are: its progress shows as it goes.
constexpr std::size_t kSlowPiece = 16 * 1024;
// The runs of samples a skipping pass keeps apart at most (some megabytes).
constexpr std::size_t kMostSampleRanges = 65536;

struct FirstReads {
    struct File {
        dev_t device;
        ino_t inode;
        std::vector<bool> blocks;
    };
    std::mutex mutex;
    std::deque<File> files;
    std::uint64_t total = 0;
    // The slowing of tests: the rate, and since when it counts what it let through.
    std::uint64_t rate = 0;
    std::chrono::steady_clock::time_point since;
    std::uint64_t let = 0;
};

FirstReads& firstReads() {
    static FirstReads& reads = *new FirstReads;
    return reads;
}

// Marks [at, at + size) of the file read; the bytes of the blocks it
// touches that were not read before, and (when tests slow the reads) when
// they may be had.
struct Marked {
    std::uint64_t bytes = 0;
    std::optional<std::chrono::steady_clock::time_point> due;
};
Marked markRead(dev_t device, ino_t inode, std::uint64_t at, std::uint64_t size) {
    Marked marked;
    if (size == 0) return marked;
    FirstReads& r = firstReads();
    std::lock_guard lock(r.mutex);
    auto file = std::find_if(r.files.begin(), r.files.end(),
                             [&](const FirstReads::File& f) { return f.device == device && f.inode == inode; });
    if (file == r.files.end()) {
        if (r.files.size() >= kFilesKept) r.files.pop_front();
        r.files.push_back({device, inode, {}});
        file = std::prev(r.files.end());
    }
    std::vector<bool>& blocks = file->blocks;
    const std::uint64_t end = at + size;
    for (std::uint64_t block = at / kBlockBytes; block * kBlockBytes < end; ++block) {
        if (block >= blocks.size()) blocks.resize(block + 1, false);
        if (blocks[block]) continue;
        // The disk reads the block whole, as the page cache reads ahead.
        blocks[block] = true;
        marked.bytes += kBlockBytes;
    }
    r.total += marked.bytes;
    if (r.rate > 0 && marked.bytes > 0) {
        const auto now = std::chrono::steady_clock::now();
        if (r.let == 0) r.since = now;
        r.let += marked.bytes;
        marked.due = r.since + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(static_cast<double>(r.let) / r.rate));
    }
    return marked;
}

}  // namespace

// ------------------------------------------------------------ MovieFileReads

MovieFileReads::MovieFileReads(int fd) : _fd(fd) {
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0) {
        _device = st.st_dev;
        _inode = st.st_ino;
        _known = true;
    }
}

ssize_t MovieFileReads::read(void* into, std::size_t size, std::int64_t at) {
    bool slowed;
    {
        FirstReads& r = firstReads();
        std::lock_guard lock(r.mutex);
        slowed = r.rate > 0;
    }
    const std::size_t piece = slowed ? std::min(size, kSlowPiece) : size;
    ssize_t n;
    do n = pread(_fd, into, piece, at);
    while (n < 0 && errno == EINTR);
    if (n <= 0 || !_known) return n;
    const Marked marked = markRead(_device, _inode, static_cast<std::uint64_t>(at), static_cast<std::uint64_t>(n));
    if (marked.due) std::this_thread::sleep_until(*marked.due);
    if (marked.bytes > 0) childReadFiles(marked.bytes);
    return n;
}

void MovieFileReads::setReadRateForTests(std::uint64_t bytesPerSecond) {
    FirstReads& r = firstReads();
    std::lock_guard lock(r.mutex);
    if (r.rate == bytesPerSecond) return;
    // A disk of another pace has none of the files read so far: what the
    // process it was forked from read counts as read no more.
    r.rate = bytesPerSecond;
    r.let = 0;
    r.files.clear();
}

std::uint64_t MovieFileReads::firstReadBytes() {
    FirstReads& r = firstReads();
    std::lock_guard lock(r.mutex);
    return r.total;
}

// ------------------------------------------------------------ DescriptorInput

DescriptorInput::DescriptorInput(int fd) : _reads(fd) {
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

void DescriptorInput::skipIndexedSamples(AVFormatContext* format) {
    _skipping = format;
    struct stat st {};
    _fileEnd = fstat(_reads.fd(), &st) == 0 ? st.st_size : 0;
    _learned.assign(format->nb_streams, 0);
    _samples.clear();
    learnSamples();
}

void DescriptorInput::readEverything() {
    if (!_skipping) return;
    _skipping = nullptr;
    _learned.clear();
    _samples.clear();
    // The zeros of the pass must never be read again as a sample's bytes.
    if (_context) avio_flush(_context);
}

void DescriptorInput::learnSamples() {
    for (unsigned s = 0; s < _skipping->nb_streams && s < _learned.size(); ++s) {
        AVStream* stream = _skipping->streams[s];
        const int count = avformat_index_get_entries_count(stream);
        for (int i = _learned[s]; i < count; ++i) {
            const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
            if (entry && entry->pos >= 0 && entry->size > 0) addSample(entry->pos, entry->pos + entry->size);
        }
        _learned[s] = std::max(_learned[s], count);
    }
}

void DescriptorInput::addSample(std::int64_t start, std::int64_t end) {
    // A sample past the file's end (a file cut short) is read as ever, to
    // its end: the pass stops where a whole read would.
    end = std::min(end, _fileEnd);
    if (start >= end) return;
    auto next = _samples.upper_bound(start);
    auto at = next;
    if (next != _samples.begin() && std::prev(next)->second >= start) {
        at = std::prev(next);
        at->second = std::max(at->second, end);
    } else {
        // Samples lie end to end in a movie: a run of them is one range. A
        // file whose samples lie apart past the bound has the rest read.
        if (_samples.size() >= kMostSampleRanges) return;
        at = _samples.emplace_hint(next, start, end);
    }
    for (auto after = std::next(at); after != _samples.end() && after->first <= at->second;
         after = _samples.erase(after))
        at->second = std::max(at->second, after->second);
}

std::int64_t DescriptorInput::sampleBytesAt(std::int64_t at) const {
    auto after = _samples.upper_bound(at);
    if (after == _samples.begin()) return 0;
    const auto& [start, end] = *std::prev(after);
    return end > at ? end - at : 0;
}

int DescriptorInput::read(void* opaque, std::uint8_t* into, int size) {
    auto* self = static_cast<DescriptorInput*>(opaque);
    std::size_t wanted = static_cast<std::size_t>(size);
    if (self->_skipping) {
        // A sample the container's later boxes placed (its fragments) is
        // learnt as the first read of it comes.
        std::int64_t skipped = self->sampleBytesAt(self->_position);
        if (skipped == 0) {
            self->learnSamples();
            skipped = self->sampleBytesAt(self->_position);
        }
        if (skipped > 0) {
            const int n = static_cast<int>(std::min<std::int64_t>(skipped, size));
            std::memset(into, 0, static_cast<std::size_t>(n));
            self->_position += n;
            return n;
        }
        // Up to the next sample, read as ever.
        const auto next = self->_samples.upper_bound(self->_position);
        if (next != self->_samples.end())
            wanted = static_cast<std::size_t>(std::min<std::int64_t>(next->first - self->_position, size));
    }
    const ssize_t n = self->_reads.read(into, wanted, self->_position);
    if (n < 0) return AVERROR(errno);
    if (n == 0) return AVERROR_EOF;
    self->_position += n;
    return static_cast<int>(n);
}

std::int64_t DescriptorInput::seek(void* opaque, std::int64_t offset, int whence) {
    auto* self = static_cast<DescriptorInput*>(opaque);
    struct stat st {};
    const auto size = [&]() -> std::int64_t { return fstat(self->_reads.fd(), &st) == 0 ? st.st_size : -1; };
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
