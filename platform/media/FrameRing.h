// Frames shared between the program and a decoding child without a copy: a
// memory file (memfd) that the program makes, maps once and sends to the
// child as an open file, which maps it too. The child's scaler writes each
// frame's planes straight into a slot of it, and the program hands the same
// bytes to the compositor as FramePlanes; a question's answer carries only
// which slot and the frame's times.
//
//   auto ring = platform::FrameRing::create(6, platform::PlanesLayout::of(620, 460));   // in the program
//   ... send ring->fd() with the question; the child maps it with FrameRing::map ...
//   std::shared_ptr<const platform::FramePlanes> planes = ring->planes(slot, keep);
//
// A slot's planes are 4:2:0 YUV of video range, laid out by PlanesLayout:
// rows of each plane padded to 8 bytes (what a GL upload can read as they
// are), each plane starting 64 bytes aligned, with a row and 64 bytes of
// padding after it for the whole blocks a scaler may store past a row's
// end. The program seals the file's size before it sends it, so that a
// child cannot shrink it under the program's mapping (a read there would
// end the program); what a child writes into the slots is pixels and
// nothing else the program trusts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/gles/FramePlanes.h"

namespace platform {

struct PlanesLayout {
    int width = 0, height = 0;
    int planeWidth[3] = {};
    int planeHeight[3] = {};
    int stride[3] = {};
    std::size_t offset[3] = {};
    // Of one frame, with its padding: a multiple of 64.
    std::size_t bytes = 0;

    // The layout of a frame of `width` x `height` (both positive).
    static PlanesLayout of(int width, int height);
};

class FrameRing {
public:
    // A new memory file of `slots` frames of `layout`, sealed at that size
    // and mapped here; null (logged) when the system refuses one.
    static std::shared_ptr<FrameRing> create(int slots, const PlanesLayout& layout);
    // Maps the memory file `fd` (not taken) as `slots` frames of `layout`:
    // what the child does with the file the program sent. Null when the file
    // is smaller than that or cannot be mapped.
    static std::shared_ptr<FrameRing> map(int fd, int slots, const PlanesLayout& layout);
    ~FrameRing();
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // The memory file, open until the ring goes or closeFile(); -1 for a
    // mapped one.
    int fd() const { return _fd; }
    // Closes the file once it was sent: the mapping stays.
    void closeFile();
    // A ring of one slot takes frames of a smaller `layout` than it was
    // made for (a still of a size known once it is written); false when
    // the layout is larger.
    bool relayout(const PlanesLayout& layout);
    int slots() const { return _slots; }
    const PlanesLayout& layout() const { return _layout; }
    std::size_t bytes() const { return _bytes; }

    // Where slot `slot`'s planes are written: Y, U, V.
    std::uint8_t* plane(int slot, int index) const;
    // The frame in slot `slot` as planes whose storage is `keep` (which must
    // keep this ring alive, and the slot out of the writer's hands, for as
    // long as the planes are held), with a new serial.
    std::shared_ptr<const FramePlanes> planes(int slot, std::shared_ptr<const void> keep) const;

private:
    FrameRing() = default;
    int _fd = -1;
    int _slots = 0;
    PlanesLayout _layout;
    std::size_t _bytes = 0;
    std::uint8_t* _data = nullptr;
};

// A private copy of `planes` (tight rows), which holds nothing of where they
// came from: a still kept once its ring is let go of.
std::shared_ptr<const FramePlanes> copyPlanes(const FramePlanes& planes);

}  // namespace platform
