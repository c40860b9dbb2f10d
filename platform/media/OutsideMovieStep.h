// The decoding step of a movie from outside: all the code that reads the
// movie's bytes, run in a bounded child (OutsideMovie.h asks it questions;
// the fuzzer runs it in-process). It reads the movie through a descriptor
// the program opened, never by name, walks its header first (MovieHeader.h),
// refuses one whose pictures are more than kMaxFactorPastUse a side larger
// than its use, and decodes with one codec thread:
//
//   pictures ... each frame scaled, in the same pass as its conversion, straight
//                into a slot of the shared frames (FrameRing.h) as 4:2:0 planes
//   sound ...... its sound track decoded from the same file through a reader of
//                its own, resampled to the sound output's rate and channels as
//                16-bit samples, from the time play starts, in bounded chunks
//
//   platform::OutsideMovieStep step;
//   if (auto failed = step.open(fd, "promo.mp4", 2048, 1536)) return *failed;
//   step.start(platform::MediaTime::zero(), ring, {44100, 2});
//   auto frame = step.nextFrame(slot, platform::MediaTime::zero());   // written into the slot
//   auto sound = step.nextSound(4096);
//   step.soundFrom(platform::MediaTime::make(5, 1));             // sound from 5 s on
//
// The questions and answers between the program and the child are the
// small binary messages of outside_movie_wire below: both sides are this
// program, so fields go as the machine holds them; every count and time an
// answer carries is checked by the program before it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/media/FrameConverter.h"
#include "platform/media/MediaTime.h"
#include "platform/media/MovieDecoder.h"

namespace platform {

class FrameRing;
class MovieDecoder;

class OutsideMovieStep {
public:
    // A movie whose pictures are larger than this many times its use's box,
    // a side, is refused at open from the size it declares: scaling it down
    // would cost a decode at that size for every frame.
    static constexpr int kMaxFactorPastUse = 4;
    // Sound frames (a sample for each channel) at most in one chunk: 93 ms
    // at 44.1 kHz.
    static constexpr std::size_t kMaxSoundChunk = 4096;
    // Sound frames at most in one answer: the sound kept ahead of a slow
    // picture comes in few answers (3 s at 44.1 kHz, 512 kB), converted a
    // chunk at a time.
    static constexpr std::size_t kMaxSoundAnswer = 32 * kMaxSoundChunk;
    // The sound rates taken, those a sound output plays: a track declaring
    // another (a rate of 1 Hz makes 44,100 frames of each one it holds) is
    // dropped, and the movie plays silent; so does the rest of a track
    // whose sound changes to another.
    static constexpr int kMinSoundRate = 8000;
    static constexpr int kMaxSoundRate = 384000;

    struct Description {
        // Of its pictures as shown: turned upright where its display
        // matrix says it was filmed on its side (MovieDecoder.h), as every
        // frame it writes is.
        int naturalWidth = 0, naturalHeight = 0;
        // Of its longest track: a sound longer than its pictures plays on
        // after the last frame, which stands until then (its end is this).
        MediaTime duration = MediaTime::zero();
        double frameRate = 0;  // as the file states it; 0 when it does not
        bool hasSound = false;
    };
    struct Frame {
        std::uint64_t index = 0;
        MediaTime start = MediaTime::zero(), end = MediaTime::zero();
        bool last = false;
    };
    struct SoundFormat {
        int rate = 0;  // 0: no sound is wanted
        int channels = 0;
    };
    struct SoundChunk {
        // Where the chunk starts, in sound frames from the movie's start.
        std::int64_t first = 0;
        std::vector<std::int16_t> samples;  // interleaved
        bool ended = false;                 // the track has no more after it
    };

    OutsideMovieStep();
    ~OutsideMovieStep();
    OutsideMovieStep(const OutsideMovieStep&) = delete;
    OutsideMovieStep& operator=(const OutsideMovieStep&) = delete;

    // Opens the movie read through `fd` (kept open by the caller while the
    // step lives), shown in a use of `useWidth` x `useHeight`.
    std::optional<Error> open(int fd, const std::string& name, int useWidth, int useHeight);
    const Description& description() const { return _description; }

    // The frame shown at `time` written into `target`.
    Result<Frame> frameInto(const MediaTime& time, const PlanesTarget& target);

    // Plays from `time` on: frames into `ring`'s slots, sound (when wanted
    // and there is a track) in `sound`'s format.
    std::optional<Error> start(const MediaTime& time, std::shared_ptr<FrameRing> ring, const SoundFormat& sound);
    // The next frame in order, into `slot`; or, when the frame due at
    // `notBefore` is later, one nearer it: decoding goes on from the next
    // frame, or from the key frame at or before the one due where that lies
    // past the next (the frames before it are never decoded), and decodes at
    // most `unseenAtMost` frames it does not show (decoded, not converted)
    // on the way to the one due. kEveryFrame reaches the one due whatever
    // it costs (on frame time, where each frame is waited for); a decoder
    // short of processor time is asked for few, so that every answer costs
    // about a frame and shows what it decoded, however far behind it is.
    static constexpr std::size_t kEveryFrame = static_cast<std::size_t>(-1);
    Result<Frame> nextFrame(int slot, const MediaTime& notBefore, std::size_t unseenAtMost = kEveryFrame);
    // Pictures its decoder decoded since the open (shown or not), for tests
    // and diagnostics.
    std::uint64_t framesDecoded() const;
    // The next chunk of at most `maxFrames` sound frames (at most
    // kMaxSoundAnswer); an empty chunk that has ended when there is no more
    // (or no sound). Damaged sound ends the track, never the movie.
    SoundChunk nextSound(std::size_t maxFrames);
    // The sound goes on from `time` instead, in the format it plays in (a
    // program whose sound fell behind its picture starts it anew there).
    void soundFrom(const MediaTime& time);
    bool playsSound() const;

private:
    class Sound;
    Frame frameAt(std::size_t index) const;

    std::string _name;
    int _fd = -1;
    std::unique_ptr<MovieDecoder> _decoder;
    std::unique_ptr<Sound> _sound;
    Description _description;
    std::shared_ptr<FrameRing> _ring;
    std::size_t _next = 0;
};

// Answers one question in a decoding child (ChildProcess.h's work): its
// files are the ones the question carried.
std::string answerOutsideMovieQuestion(std::string_view question);

namespace outside_movie_wire {

// A letter, then fixed fields, then (sound samples, a reason) the rest.
enum Kind : char { kDescribe = 'D', kOpen = 'O', kRestart = 'R', kNext = 'N', kFailed = 'E' };

struct Time {
    std::int64_t value = 0;
    std::int32_t timescale = 1;
    static Time of(const MediaTime& t) {
        const MediaTime n = t.isNumeric() ? t : MediaTime::zero();
        return {n.value, n.timescale};
    }
    MediaTime time() const { return timescale > 0 ? MediaTime::make(value, timescale) : MediaTime::invalid(); }
};

struct FrameAnswer {
    std::int32_t slot = -1;  // none
    std::uint64_t index = 0;
    Time start, end;
    std::uint8_t last = 0;
};

// Files: the movie, then the still's memory (of PlanesLayout::of(box)).
struct DescribeQuestion {
    std::int32_t useWidth = 0, useHeight = 0;
    std::int32_t boxWidth = 0, boxHeight = 0;  // the still is fitted into it
    Time at;
};
struct DescribeAnswer {
    std::int32_t naturalWidth = 0, naturalHeight = 0;
    std::int32_t width = 0, height = 0;  // of the still
    Time duration;
    double frameRate = 0;
    std::uint8_t hasSound = 0;
    FrameAnswer frame;
};

// Files: the movie, then the ring's memory.
struct OpenQuestion {
    std::int32_t useWidth = 0, useHeight = 0;
    std::int32_t width = 0, height = 0;  // of each frame
    std::int32_t slots = 0;
    Time start;
    std::int32_t soundRate = 0, soundChannels = 0;
};
struct OpenAnswer {
    std::uint8_t hasSound = 0;
};
// kRestart: the child of a movie that played (an OpenQuestion's) plays it
// again from `start`, into a new ring of the shape asked for, with its
// sound from there; its movie stays open. Its answer is an OpenAnswer.
// Files: the new ring's memory.

struct NextQuestion {
    std::int32_t slot = -1;  // a free slot to decode into, or none
    Time notBefore;
    std::uint64_t unseenAtMost = 0;  // see nextFrame
    std::uint32_t soundFrames = 0;   // sound wanted, at most
    Time soundFrom{0, 0};            // the sound goes on from here (none when not numeric)
};
// Then the sound's samples.
struct NextAnswer {
    FrameAnswer frame;
    std::int64_t soundFirst = 0;
    std::uint32_t soundSamples = 0;  // of every channel, interleaved
    std::uint8_t soundEnded = 0;
};

class Writer {
public:
    explicit Writer(char kind) {
        // Never the string's small form, whose move GCC 12 takes for an
        // overrun at -O3 (a false positive).
        _bytes.reserve(64);
        _bytes.push_back(kind);
    }
    template <class T>
    Writer& put(const T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        _bytes.append(reinterpret_cast<const char*>(&value), sizeof value);
        return *this;
    }
    Writer& rest(const void* data, std::size_t size) {
        _bytes.append(static_cast<const char*>(data), size);
        return *this;
    }
    std::string take() { return std::move(_bytes); }

private:
    std::string _bytes;
};

class Reader {
public:
    explicit Reader(std::string_view bytes) : _bytes(bytes) {}
    char kind() const { return _bytes.empty() ? '\0' : _bytes[0]; }
    template <class T>
    bool get(T& value) {
        static_assert(std::is_trivially_copyable_v<T>);
        if (_bytes.size() < _at || _bytes.size() - _at < sizeof value) return false;
        std::memcpy(&value, _bytes.data() + _at, sizeof value);
        _at += sizeof value;
        return true;
    }
    std::string_view rest() const { return _bytes.size() > _at ? _bytes.substr(_at) : std::string_view(); }

private:
    std::string_view _bytes;
    std::size_t _at = 1;
};

// A failure, as the step's error: its code and reason.
std::string failed(const Error& error);
// The error an answer of kFailed carries, about the movie `name`.
Error failure(std::string_view answer, const std::string& name);

}  // namespace outside_movie_wire

// The error of a movie from outside that cannot be played.
Error outsideMovieError(const std::string& name, MovieError code, const std::string& reason);

}  // namespace platform
