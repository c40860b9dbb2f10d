// Decodes the video of one movie file into RGBA pictures, frame-exactly: the
// picture for a time t is the frame whose presentation interval
// [its time, the next frame's time) holds t. Time 0 is the first frame.
//
//   platform::Result<std::unique_ptr<platform::MovieDecoder>> decoder = platform::MovieDecoder::open(path);
//   if (!decoder) return decoder.error();
//   auto picture = (*decoder)->frameAt(platform::MediaTime::make(10, 24));  // frame 10
//
// At open the decoder reads the video stream's packets once, without
// decoding them and without reading their bytes (the container's boxes
// alone: DescriptorInput.h), to build the frame index: each frame's time
// and whether it is a key frame (one that decodes on its own). What an open
// and its first picture read grows with the movie's header and first
// frames, not with its size. A request for frame k then
// takes the cheapest way there:
//
//   frame k is the one shown ............ nothing to do
//   no key frame between the last decoded
//   frame and k (or k is the next one) .. decode forwards up to k
//   otherwise ........................... jump to the last key frame at or
//                                         before k, decode up to k
//
// A clip whose every frame is a key frame (all-intra) therefore decodes one
// frame per seek or reverse step; other clips decode a whole group of
// pictures at worst. Frames before k are decoded but not converted, and
// those of them no other picture refers to are not even decoded.
//
// The frames the container's edits leave out are no frames of the movie: a
// movie trimmed by stream copy keeps the frames from the key frame before
// its start, which are decoded only for the frames after them. Its first
// frame is its edit's, and its length the edit's.
//
// A cut that kept the frames before its first key frame (which nothing
// decodes them from) starts at that key frame: it shows from the movie's
// start, while the sound plays from its own. Frames a join packed within
// a few milliseconds of each other (the lead-in of a part cut by stream
// copy, which a join keeps) are left out, so that no frame is asked for
// that shows for microseconds.
//
// A movie filmed on its side (a phone held upright) says so by its display
// matrix: rotation() is the quarter turn that shows it upright, and
// frameInto turns its pictures while it scales them, into planes of the
// turned size (shownWidth x shownHeight). The other pictures are as
// stored: the program's own clips are never turned.
//
// The decoder is not thread-safe: the player uses it on the main thread, so
// a picture is ready the moment its time is asked for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/gles/FramePlanes.h"
#include "platform/gles/Picture.h"
#include "platform/media/FrameConverter.h"
#include "platform/media/MediaTime.h"

namespace platform {

// Errors of opening a movie file.
inline constexpr const char* kMovieErrorDomain = "MovieErrorDomain";
enum class MovieError : std::int64_t {
    FileNotFound = 1,  // no regular file at the path
    Unreadable = 2,    // not a container that can be read, or damaged
    NoVideo = 3,       // readable, but without a video stream
    NoDecoder = 4,     // the video's codec cannot be decoded here
    NoFrames = 5,      // a video stream without a single timed frame
    TooLarge = 6,      // its pictures are larger than the caller shows
    PastLimits = 7,    // its decoding process passed its limits or ended
    // Its decoding process could not run (none could be made, or it was
    // stopped for a reason of its own): this says nothing of the file,
    // which is kept, refused nowhere, and may be tried again later. Every
    // other code of a movie from outside is the file's doing.
    CouldNotRun = 8,
};

class MovieDecoder {
public:
    // The decoder for the file at `path`, or the error (logged) saying why.
    // Never throws for bad files. Only MP4 / QuickTime movies and raw
    // (YUV4MPEG2) ones open, each checked by its header first
    // (MovieHeader.h): a movie that declares more than one the program
    // plays is Unreadable before anything is sized from it.
    static Result<std::unique_ptr<MovieDecoder>> open(const std::string& path);

    struct Options {
        // Threads the codec decodes with; 0 lets it choose. A decoder in a
        // forked process uses 1: threads there are beyond what the
        // sanitizers follow, and a bounded process gains nothing from them.
        int codecThreads = 0;
        // The largest picture the file may declare, in pixels a side; a
        // larger one is TooLarge before the codec or the index is made.
        // 0 leaves the platform's bound.
        int maxWidth = 0;
        int maxHeight = 0;
    };
    static Result<std::unique_ptr<MovieDecoder>> open(const std::string& path, const Options& options);
    // The same, read through the open file `fd` (a regular or memory file,
    // read with pread), which stays the caller's and must stay open while
    // the decoder lives; `name` names it in errors and log lines. Nothing
    // else is opened: not the path, not a file the movie refers to (the
    // open by path opens the path alone, and reads it the same way).
    static Result<std::unique_ptr<MovieDecoder>> open(int fd, const std::string& name, const Options& options);
    ~MovieDecoder();
    MovieDecoder(const MovieDecoder&) = delete;
    MovieDecoder& operator=(const MovieDecoder&) = delete;

    const std::string& path() const { return _path; }
    int width() const { return _width; }
    int height() const { return _height; }
    // The clockwise quarter turn, in degrees, that shows its pictures
    // upright (0, 90, 180 or 270), and their size so turned.
    int rotation() const { return _rotation; }
    int shownWidth() const { return _rotation % 180 ? _height : _width; }
    int shownHeight() const { return _rotation % 180 ? _width : _height; }
    // From the first frame's start to the last frame's end, or to the end of
    // its edit where that falls within a frame's time after the last
    // frame's end.
    MediaTime duration() const { return _duration; }
    // Frames per second as the file states it; 0 when it does not.
    double nominalFrameRate() const { return _frameRate; }
    std::size_t frameCount() const { return _index.size(); }
    // Whether the file also holds a sound track (which this decoder skips).
    bool hasAudio() const { return _hasAudio; }
    // Whether every frame decodes on its own.
    bool isAllIntra() const { return _allIntra; }

    // The frame shown at `t`: times before the start show the first frame,
    // times at or past the end the last one.
    std::size_t frameIndexAt(const MediaTime& t) const;
    // The time at which frame `index` begins; asserts in range.
    MediaTime frameTime(std::size_t index) const;
    // The key frame at or before frame `index` (clamped): where a jump to
    // that frame starts decoding. None when no frame up to it is one (a jump
    // there decodes from the first frame).
    std::optional<std::size_t> keyFrameAtOrBefore(std::size_t index) const;

    // The picture at `t` / of frame `index` (clamped to the last frame), or
    // null when the data there is too damaged to decode. The picture stays
    // valid for as long as the caller holds it.
    std::shared_ptr<const Picture> frameAt(const MediaTime& t);
    std::shared_ptr<const Picture> frame(std::size_t index);
    // Frame `index` (clamped) converted and scaled in one pass to `width` x
    // `height`; null where frame gives null or for a size that is not
    // positive. Not kept: each call converts again.
    std::shared_ptr<const Picture> frame(std::size_t index, int width, int height);
    // Whether the codec smooths the edges of its blocks (its loop filter).
    // A picture shown at a quarter of its size or less shows no difference,
    // and is decoded faster without; on by default.
    void setSmoothsBlocks(bool smooths);
    // Frame `index` (clamped) converted, scaled and turned upright in one
    // pass into `target`'s planes (4:2:0, video range, of the turned
    // size's shape); false where frame gives null.
    bool frameInto(std::size_t index, const PlanesTarget& target);
    // The same frame as the decoder's planes, without converting them; null
    // where frameAt gives null, and for a pixel format with no planar form
    // (FramePlanes), which only frameAt shows.
    std::shared_ptr<const FramePlanes> planesAt(const MediaTime& t);
    std::shared_ptr<const FramePlanes> framePlanes(std::size_t index);

    // Pictures decoded since open (converted or not), for tests and
    // diagnostics of the seek strategy.
    std::uint64_t framesDecoded() const { return _framesDecoded; }

private:
    struct Entry {
        std::int64_t pts;
        std::int64_t dts;
        bool key;
    };
    struct Codec;
    enum class Outcome { Found, Overshot, Ended };

    MovieDecoder() = default;
    std::optional<Error> openInput();
    std::optional<Error> buildIndex();
    // The pass over the packets, into _index and what finishIndex takes.
    // `skipping`: the samples' bytes read as zeros, each frame's key flag the
    // container's.
    std::optional<Error> readIndex(bool skipping);
    std::optional<Error> finishIndex();
    // The container opened again, its other streams left out; false (the
    // old one kept) when it cannot be.
    bool reopenContainer();
    bool positionAt(std::size_t keyIndex);
    bool rewind();
    // Leaves frame `index` (in range) in the codec's candidate; false when
    // the data there cannot be decoded.
    bool decodeFrame(std::size_t index);
    Outcome decodeUntil(std::int64_t pts);
    std::size_t keyIndexAtOrBefore(std::size_t index) const;
    std::size_t indexForPts(std::int64_t pts) const;
    void dropPackedFrames();

    std::string _path;
    int _fd = -1;       // read through
    int _ownedFd = -1;  // the same, opened by the decoder from its path
    Options _options;
    std::unique_ptr<Codec> _codec;  // the FFmpeg state
    int _width = 0;
    int _height = 0;
    int _rotation = 0;
    MediaTime _duration = MediaTime::zero();
    double _frameRate = 0;
    bool _allIntra = false;
    bool _hasAudio = false;
    std::vector<Entry> _index;  // sorted by pts
    std::int64_t _firstPts = 0;
    std::optional<std::int64_t> _startDts;  // of the stream's first packet, left out or not
    // What the index's pass found besides the entries: each one's
    // duration, the packets the edits leave out, and where the first key
    // frame came (the frames before it a cut kept have nothing they can be
    // decoded from).
    std::vector<std::int64_t> _durations;
    std::size_t _leftOut = 0;
    std::optional<std::size_t> _firstKey;
    // The skipping pass's packets were the container's samples, one for one.
    bool _samplesMatched = true;

    // Where the decoder stands: the last frame it put out, and whether more
    // frames follow without a jump (false after the end or a failed jump).
    std::optional<std::size_t> _lastDecoded;
    bool _canContinue = false;
    std::optional<std::size_t> _shownIndex;
    std::shared_ptr<const Picture> _shown;
    std::optional<std::size_t> _shownPlanesIndex;
    std::shared_ptr<const FramePlanes> _shownPlanes;
    std::optional<std::size_t> _candidateIndex;  // the frame the candidate holds
    std::uint64_t _framesDecoded = 0;
};

}  // namespace platform
