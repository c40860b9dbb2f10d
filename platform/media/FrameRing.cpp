/*
 * Lays out 4:2:0 frames in shared memory and describes them as planes. A PlanesLayout fixes
 * offsets and the size of one frame; create and map multiply that size by the slot count to get
 * the mapping's length, and plane finds its addresses from the same numbers. Both sides must
 * therefore use equal layouts to see the same pixels. copyPlanes stands apart from the ring and
 * moves the pixels into memory of their own.
 */
#include "platform/media/FrameRing.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/gles/Picture.h"

namespace platform {

namespace {

// Works for any positive `to`, not just powers of two: 620 to a multiple of 8 is 624.
std::size_t roundUp(std::size_t n, std::size_t to) { return (n + to - 1) / to * to; }

}  // namespace

PlanesLayout PlanesLayout::of(int width, int height) {
    PlanesLayout l;
    l.width = width;
    l.height = height;
    std::size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        l.planeWidth[i] = i == 0 ? width : (width + 1) / 2;
        l.planeHeight[i] = i == 0 ? height : (height + 1) / 2;
        l.stride[i] = static_cast<int>(roundUp(static_cast<std::size_t>(l.planeWidth[i]), 8));
        l.offset[i] = at;
        // For 620 x 460, Y has stride 624 and ends with its padding at 624 * 461 + 64 = 287728, so
        // U starts at 287744, V at 359936, and the frame takes 432128 bytes.
        at = roundUp(at + static_cast<std::size_t>(l.stride[i]) * (l.planeHeight[i] + 1) + 64, 64);
    }
    l.bytes = at;
    return l;
}

std::shared_ptr<FrameRing> FrameRing::create(int slots, const PlanesLayout& layout) {
    const std::size_t bytes = layout.bytes * static_cast<std::size_t>(slots);
    const int fd = memfd_create("movie frames", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) {
        log("FrameRing: no memory file for %zu bytes of frames: %s", bytes, std::strerror(errno));
        return nullptr;
    }
    // The ring owns the descriptor from here on, so the failure returns below close it through the
    // destructor.
    std::shared_ptr<FrameRing> ring(new FrameRing());
    ring->_fd = fd;
    ring->_slots = slots;
    ring->_layout = layout;
    ring->_bytes = bytes;
    // The size comes first, as the grow seal would refuse it afterwards. Writing stays unsealed,
    // which both sides' writable mappings need.
    if (ftruncate(fd, static_cast<off_t>(bytes)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0) {
        log("FrameRing: cannot size the memory file at %zu bytes: %s", bytes, std::strerror(errno));
        return nullptr;
    }
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) {
        log("FrameRing: cannot map %zu bytes of frames: %s", bytes, std::strerror(errno));
        return nullptr;
    }
    ring->_data = static_cast<std::uint8_t*>(data);
    return ring;
}

std::shared_ptr<FrameRing> FrameRing::map(int fd, int slots, const PlanesLayout& layout) {
    if (slots <= 0 || layout.bytes == 0) return nullptr;
    const std::size_t bytes = layout.bytes * static_cast<std::size_t>(slots);
    struct stat st {};
    // Mapping beyond the file's end can succeed and only fault when touched, so the size is
    // checked beforehand.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) < bytes) return nullptr;
    void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (data == MAP_FAILED) return nullptr;
    // _fd stays -1: the caller still closes its descriptor, and the mapping outlives that.
    std::shared_ptr<FrameRing> ring(new FrameRing());
    ring->_slots = slots;
    ring->_layout = layout;
    ring->_bytes = bytes;
    ring->_data = static_cast<std::uint8_t*>(data);
    return ring;
}

FrameRing::~FrameRing() {
    if (_data) munmap(_data, _bytes);
    if (_fd >= 0) close(_fd);
}

void FrameRing::closeFile() {
    if (_fd >= 0) close(_fd);
    // Keeps the destructor or a second call from closing a reused descriptor number.
    _fd = -1;
}

bool FrameRing::relayout(const PlanesLayout& layout) {
    // With several slots a new frame size would move the later ones. The limit is the mapped
    // length, so a shrunken layout may grow again.
    if (_slots != 1 || layout.bytes == 0 || layout.bytes > _bytes) return false;
    _layout = layout;
    return true;
}

std::uint8_t* FrameRing::plane(int slot, int index) const {
    // Neither argument is checked. In the 620 x 460 layout, U of slot 2 is at 2 * 432128 + 287744
    // = 1152000.
    return _data + _layout.bytes * static_cast<std::size_t>(slot) + _layout.offset[index];
}

std::shared_ptr<const FramePlanes> FrameRing::planes(int slot, std::shared_ptr<const void> keep) const {
    auto planes = std::make_shared<FramePlanes>();
    planes->range = FramePlanes::Range::Video;
    planes->width = _layout.width;
    planes->height = _layout.height;
    for (int i = 0; i < 3; ++i)
        planes->planes[i] = {plane(slot, i), _layout.stride[i], _layout.planeWidth[i], _layout.planeHeight[i]};
    planes->serial = Picture::nextSerial();
    planes->storage = std::move(keep);
    return planes;
}

std::shared_ptr<const FramePlanes> copyPlanes(const FramePlanes& source) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>();
    std::size_t total = 0;
    for (const FramePlanes::Plane& p : source.planes)
        total += static_cast<std::size_t>(std::max(p.width, 0)) * static_cast<std::size_t>(std::max(p.height, 0));
    // Sized once before addresses are taken, since a later resize could move the bytes.
    bytes->resize(total);
    auto planes = std::make_shared<FramePlanes>();
    planes->range = source.range;
    planes->width = source.width;
    planes->height = source.height;
    std::uint8_t* at = bytes->data();
    for (int i = 0; i < 3; ++i) {
        const FramePlanes::Plane& p = source.planes[i];
        // Row by row, to drop the source's padding: 310 x 230 at stride 312 shrinks from 71760 to
        // 71300 bytes.
        for (int y = 0; y < p.height; ++y)
            std::memcpy(at + static_cast<std::size_t>(p.width) * y, p.data + static_cast<std::size_t>(p.stride) * y,
                        static_cast<std::size_t>(p.width));
        planes->planes[i] = {at, p.width, p.width, p.height};
        at += static_cast<std::size_t>(p.width) * p.height;
    }
    planes->serial = Picture::nextSerial();
    // Moves only the pointer to the vector, so the plane addresses stay valid.
    planes->storage = std::move(bytes);
    return planes;
}

}  // namespace platform
