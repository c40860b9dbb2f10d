// A movie from outside the program (a promotion the parents' back end
// lists, kept in the media folder), played for one use: its frames are
// demuxed, decoded, converted and scaled to the use's size away from the
// main thread, so that nothing the file declares or holds can hold a frame
// of the game. PlayerItem (Player.h) makes one for an item made with a
// MediaUse; nothing else needs to.
//
//   OutsideMovie movie(path, use, [](OutsideMovie::Event event) { ... });  // on the worker thread
//   std::shared_ptr<const Picture> picture = movie.pictureAt(time);        // never waits
//
// A worker thread of the movie asks a decoding step, one question at a
// time, to open the file and then for frames in order, and keeps up to
// kFramesAhead of them ahead of the newest time it was asked to show. The
// step walks the movie's header first (MovieHeader.h), opens the movie with
// one codec thread, refuses a movie whose pictures are more than
// kMaxFactorPastUse a side larger than the use, and hands back each frame
// as RGBA pixels of the use's size (MediaUse::fit). The step runs in a
// bounded child process (ChildProcess.h): a movie that makes it pass its
// limits of memory or processor time, or end, fails this movie alone.
//
// pictureAt gives the newest frame at or before the time asked for and
// drops the older ones: a movie that cannot keep up skips frames. A time
// before the frame shown (a seek back, a restart from 0) starts the
// decoding again there; a time past the frames under way makes the next
// question ask for the frame at that time, which the decoder reaches from
// the nearest key frame.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/foundation/Error.h"
#include "platform/foundation/MediaUse.h"
#include "platform/gles/Picture.h"
#include "platform/media/MediaTime.h"

namespace platform {

class OutsideMovie {
public:
    // Frames decoded ahead of the time shown.
    static constexpr std::size_t kFramesAhead = 3;
    // A movie whose pictures are larger than this many times its use's
    // box, a side, is refused at open from the size it declares: scaling
    // it down would cost a frame's decode at that size for every frame.
    static constexpr int kMaxFactorPastUse = 4;
    // The decoding child's bounds. Memory over its life: a frame of the
    // largest movie taken (four times the carousel's 2048 x 1536 a side)
    // is 72 MB in 4:2:0, and the codec keeps a few as references; a movie
    // at its use's size takes a tenth of this. Processor time for each
    // question, the open (the header walk, the index read from every
    // packet, a first picture decoded to find the parameters) as each frame
    // (decoded from the last key frame at worst, after a jump, and scaled).
    // The sanitizer builds take longer for the code of ours they
    // instrument; the codecs are not, so their bound is a few times longer.
    static constexpr std::size_t kChildMemory = std::size_t{256} << 20;
    static const std::chrono::milliseconds kChildTimePerQuestion;

    // A seam for tests: runs in the decoding child before each question is
    // answered (to make it hang, spin or grow). Never set outside tests.
    using ChildHook = void (*)();
    static void setChildHook(ChildHook hook);

    // What the movie is, once open: the size its frames come at (its
    // pictures fitted to the use), its length and its stated frame rate.
    struct Description {
        int width = 0;
        int height = 0;
        MediaTime duration = MediaTime::zero();
        double frameRate = 0;
    };
    // Told on the worker thread: the open's outcome, then at most one
    // failure after a successful open (the decoding step ended or passed a
    // limit). Nothing is told once the movie is destroyed.
    using Event = std::variant<Description, Error>;
    using EventBlock = std::function<void(Event)>;

    // Starts the worker, which opens the movie at once.
    OutsideMovie(const std::string& path, const MediaUse& use, EventBlock tell);
    // Lets the worker go: it ends after the question under way, if any, and
    // its child with it. Never waits for the child.
    ~OutsideMovie();
    OutsideMovie(const OutsideMovie&) = delete;
    OutsideMovie& operator=(const OutsideMovie&) = delete;

    // The newest decoded frame at or before `time`, or the last one given
    // when none is there yet (null before the first); never waits for the
    // worker. See the header's notes on dropped frames and jumps.
    std::shared_ptr<const Picture> pictureAt(const MediaTime& time);

    // Frames the decoding step handed back, and those of them that were
    // never shown because a later one was due first.
    std::uint64_t framesDecoded() const;
    std::uint64_t framesDropped() const;

private:
    struct Shared;
    std::shared_ptr<Shared> _shared;
};

}  // namespace platform
