// A movie from outside the program (a promotion the parents' back end
// lists, kept in the media folder), played for one use. PlayerItem
// (Player.h) makes one for an item made with a MediaUse; nothing else needs
// to. Its bytes are read only by the decoding step (OutsideMovieStep.h), in
// bounded children, through a descriptor this side opened.
//
//   OutsideMovie movie(path, use, [](OutsideMovie::Event event) { ... });   // told on the main thread
//   movie.load(MediaTime::zero());          // its description and still
//   movie.play(time, 1.0);                  // a decoder, in its turn
//   auto planes = movie.planesAt(time);     // never waits, but on frame time
//   movie.stop();                           // the decoder and sound end at once
//
// A movie runs a decoder only while it plays, and keeps it a short while
// after it played to its end, for a loop back to its start:
//
//   loading ...... one question (a child of one question, which ends with
//                  it): the movie's description and its still, the frame at
//                  the item's time, fitted into the size it is shown at
//   stopped ...... no child at work (one may be kept, below). The still is
//                  what it shows; a time outside the still's frame (a
//                  seek, a step back) asks one question again for the
//                  frame there, the newest time winning (a
//                  question's answer for a time no longer wanted is not
//                  shown), unless it is one of the frames of the movie's
//                  first kKeptFromStart its plays showed, kept as copies:
//                  a loop back to the start shows at once
//   playing ...... a decoding child of its own, which writes frames ahead on
//                  the movie's timeline into a ring of slots in memory shared
//                  with it (FrameRing.h), and hands over its sound in chunks
//                  (MovieSoundStream.h); planesAt gives the newest frame due
//                  and keeps a late one rather than nothing: a frame is
//                  dropped only for a newer one. A slot goes back to the
//                  decoder once the frame in it is replaced and nobody holds
//                  its planes. Stopping keeps a copy of the frame shown as
//                  the still, and lets the ring go. Stopped at a time whose
//                  frame it has not brought yet (the player's end, a pause,
//                  a decoder behind), its child brings that frame first,
//                  where it lies ahead of the frames decoded (stop(at)):
//                  a new child would open the movie again, which takes
//                  seconds on a child short of processor time
//   kept ......... a decoder that brought the movie's last frame keeps its
//                  child at rest, the movie open in it, for the next play
//                  of the same movie (the parents' carousel plays it again
//                  from its start a few seconds after its end): that play
//                  asks it to play again from where it starts, into a new
//                  ring, and opens nothing. The child is the worker's,
//                  whose thread holds it and its place in the budget; it
//                  ends ten seconds after the movie stopped, at a plain
//                  stop() (a seek while it plays, its item taken from its
//                  player), once the movie is destroyed, or as soon as any
//                  other ask of the budget waits: kept, it never holds
//                  another movie back. A stop before its decoder brought
//                  the last frame (a pause, a seek, a page scrolled away)
//                  keeps nothing: its child ends at once
//
// Every child of every movie counts against one budget for the program
// (OutsideMovieBudget): a movie asked to play past it waits its turn, shows
// its still meanwhile, and has not started (hasStarted) until its first
// frame is in; the player holds its clock until then (Player.h). Questions
// for stills take their turn after the movies waiting to play.
//
// Time: on the real clock the main thread never waits for a frame or a
// child. On frame time (RunLoop::setFrameTime: a recorded run) planesAt
// waits for the frame due, within the child's own deadline, so that every
// frame shows at its time, as the game's own clips do; the frames passed
// meanwhile give their slots back at once, and the decoder skips the frames
// that end before the time shown (none of them would be), so the wait is a
// frame's decoding; a ring whose every slot is held elsewhere shows the
// newest frame it holds rather than wait.
//
// Sound: a movie with a sound track plays it through the program's sound
// output while it plays, from its first picture shown on (never before it).
// On the real clock the picture leads: it shows what the player's clock
// asks for, and the sound follows it. A sound found out of step with the
// picture (SoundInStep.h: a device that stood still, a stream the decoder
// could not feed in time, a device slow to start) is started anew where the
// picture stands, on a new stream. What of an answer's sound is already
// late when it comes, to a new stream or one that has played all it held,
// is left out (the rest plays with its picture; once a whole chunk came
// too late, the decoder's sound goes on from where the picture will stand
// when the next answer comes): what is late is dropped, never waited for.
//
// A decoder behind its clock (a busy machine, a child held to a share of a
// core) goes toward the frame due when its answer comes, never further
// ahead than a quarter second: by the key frame at or before it where that
// lies past the next frame (the frames before it are never decoded), and
// by as many frames it does not show as cost a tenth of a second
// (OutsideMovieStep::nextFrame); else it goes on in order, late. Every
// answer shows what it decoded, and a late answer's picture is still
// shown: a slow decoder shows fewer frames, late, and never stands on one
// while it works toward a frame far ahead, nor lands seconds ahead of the
// clock and stands there until the clock comes.
//
// Who waits for whom, and for how long at most:
//
//   main thread .... nobody, on the real clock: it reads what the worker
//                    and the sound thread last left, under the session's
//                    lock (held by nobody across a wait). On frame time,
//                    planesAt waits for the frame due, within twice a
//                    question's deadline and a second, and not again once
//                    such a wait was in vain
//   the picture .... never for its sound: the clock moves with the real
//                    clock whatever the sound does
//   worker ......... (a thread per playing movie) for the child's answer to
//                    one question, within the question's deadline
//                    (childDeadline: its processor time, then the clock);
//                    between questions for something to ask: a free slot,
//                    the sound's need (looked at every 15 ms), a sound to
//                    start anew or a stop. A ring full of frames whose time
//                    has passed gives them back (dropped), whatever the
//                    sound wants, so the worker waits for a slot only while
//                    the frames in it are still to come (a quarter second
//                    at most past the clock when it is behind) or held by a
//                    compositor, and asks for sound meanwhile. It asks for
//                    pictures and sound in turn: a sound alone when a
//                    picture's answer would let the sound run dry, never
//                    twice in a row while a slot is free (SoundFirst.h), so
//                    that a sound that comes short (late, cut, a new stream)
//                    never holds the pictures back
//   start anew ..... the main thread marks the time the sound is to go on
//                    from and waits for nothing; the worker makes the new
//                    stream, lets the old one go (the sound thread deletes
//                    it) and asks the child for the sound from there in its
//                    next question. The player's clock moves on meanwhile
//   new decoder .... (play, a seek, frames of a new size) the old worker is
//                    told to stop and is waited for by nobody; it ends its
//                    child when its answer in hand comes (or, stopped at a
//                    time whose frame is yet to come, once its child has
//                    answered one more question for that frame, after up
//                    to a second for a slot the layers let go of; the still
//                    waits for that answer, not for a question's child;
//                    one that brought the last frame keeps its child,
//                    below). The new one waits its turn in the budget (for
//                    its ring's bytes alone, with a kept child); the
//                    player's clock holds where it stands until its first
//                    frame
//   kept child ..... its worker's thread waits for a play to take it, its
//                    bound, its movie let go of or another ask's wait
//                    (the budget tells it), whichever comes first, then
//                    ends it; the main thread takes it without a wait, and
//                    a kept child taken by a play that is stopped before
//                    its turn ends on a thread of its own
//   child .......... for the next question, nothing else: it writes into
//                    the slot it is given, and an answer carries the sound
//                    asked for first, then the picture
//   sound thread ... for nobody of the movie: the worker queues the sound
//                    and the main thread reads what was played, both
//                    without a wait (AudioOutput.h)
//
// Failures: the item hears of the first one (its load's, or its decoder's
// later) as an Error of kMovieErrorDomain; MovieError::CouldNotRun when the
// child could not run (childCouldNotRun), which says nothing of the file.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/foundation/Error.h"
#include "platform/foundation/MediaUse.h"
#include "platform/gles/FramePlanes.h"
#include "platform/media/MediaTime.h"

namespace platform {

// What every movie from outside in the program shares: the decoding
// children (each playing movie's, each question's) and the memory of the
// frames decoded ahead (each playing movie's ring).
struct OutsideMovieBudget {
    // The movie playing and one more: the one just stopped, winding down, or
    // kept after its end for its next play (given up for any other ask), or
    // a question for a still. More would only share the same cores: a movie
    // of the largest use decodes at about its own pace on one.
    static constexpr int kChildren = 2;
    // Two rings of six frames of the largest use (2048 x 1536 in 4:2:0 is
    // 4.7 MB): the movie playing and the one just stopped, whose frames are
    // let go of as soon as nothing shows them. A smaller movie's ring holds
    // more frames, at most kMostSlots.
    static constexpr std::size_t kFrameBytes = std::size_t{64} << 20;
    static constexpr int kFewestSlots = 4;
    static constexpr int kMostSlots = 12;

    struct Use {
        int children = 0;
        std::size_t frameBytes = 0;
        int waiting = 0;  // asks not yet admitted
    };
    // Now, and the most at any time since resetMost().
    static Use now();
    static Use most();
    static void resetMost();
};

class OutsideMovie {
public:
    // The decoding child's bounds. Memory over its life: a frame of the
    // largest movie taken (four times the carousel's 2048 x 1536 a side) is
    // 72 MB in 4:2:0, and the codec keeps a few as references; the frames it
    // writes are in the shared ring, not counted here. Processor time for
    // each question: the open (the header walk, the index read from every
    // packet, a first picture decoded to find the parameters) as each frame
    // (decoded from the last key frame at worst, after a jump, and scaled).
    // The sanitizer builds take longer for the code of ours they
    // instrument; the codecs are not, so their bound is a few times longer.
    static constexpr std::size_t kChildMemory = std::size_t{256} << 20;
    static const std::chrono::milliseconds kChildTimePerQuestion;
    // What a start waits for of its sound. The sound comes first
    // (SoundFirst.h): it is kept queued ahead of what the output has played,
    // more while pictures cost more.
    static constexpr double kSoundPrime = 0.15;
    // Of the movie's start, in seconds: the frames its plays show there are
    // kept (see _kept).
    static constexpr double kKeptFromStart = 0.1;
    // How long a decoder that played its movie to the end is kept for the
    // next play of the same movie: the parents' carousel plays it again 4 s
    // after its end, after a slide, on a machine that may be late.
    static constexpr std::chrono::seconds kDecoderKeptFor{10};

    // A seam for tests: runs in the decoding child before each question is
    // answered (to make it hang, spin, grow or lag). Never set outside tests.
    using ChildHook = void (*)();
    static void setChildHook(ChildHook hook);

    struct Description {
        // Of its pictures as shown: turned upright where the movie says it
        // was filmed on its side, as its frames come.
        int naturalWidth = 0, naturalHeight = 0;
        // Of its longest track: the last picture stands while a longer
        // sound plays on.
        MediaTime duration = MediaTime::zero();
        double frameRate = 0;
        bool hasSound = false;
    };
    // Told on the main thread, never once the movie is destroyed: the
    // description once loaded, or the first failure.
    using Event = std::variant<Description, Error>;
    using EventBlock = std::function<void(Event)>;

    OutsideMovie(const std::string& path, const MediaUse& use, EventBlock tell);
    // Ends the decoder and the sound at once, and a decoder kept after its
    // end; waits for nothing.
    ~OutsideMovie();
    OutsideMovie(const OutsideMovie&) = delete;
    OutsideMovie& operator=(const OutsideMovie&) = delete;

    // Main thread, all of them.

    // Asks for the description and the still at `time`.
    void load(const MediaTime& time);
    // The movie is asked to play soon: its load goes ahead of other stills.
    void hurry();
    // The size the frames are shown at, in pixels (a layer's bounds times
    // the screen's scale); the use's box until set. Frames are this size at
    // most, fitted into the use's box; a playing movie whose frames change
    // size with it starts decoding again where it stands.
    void setShownSize(int width, int height);

    // Starts a decoder at `time` (in its turn), or again there when one
    // runs; the sound plays at `rate`. A decoder kept from a play that
    // reached the end plays again, with no child opening the movie.
    void play(const MediaTime& time, double rate);
    void setRate(double rate);
    // Ends the decoder and its sound, at once, and a decoder kept after
    // the movie's end.
    void stop();
    // The same, where the player stopped at `at` (its end, a pause): the
    // picture there is the still from then on. A decoder that has not yet
    // brought that frame, where it lies ahead of it, brings it before its
    // child ends (meanwhile the frame shown last stays): no new child opens
    // the movie again for it.
    void stop(const MediaTime& at);
    bool isPlaying() const;
    // Playing, and the frame it started at is in (with enough sound to
    // start with): the player's clock moves from then on. The sound starts
    // with the first picture planesAt shows after that.
    bool hasStarted();

    // The picture at `time` (see the header's notes); null before the still
    // is in.
    std::shared_ptr<const FramePlanes> planesAt(const MediaTime& time);

    // For tests and diagnostics: frames decoded (stills and played ones),
    // those never shown because a newer one was due first, sound frames the
    // output played, and frame bytes this side copied (a still kept from a
    // ring when play stops).
    std::uint64_t framesDecoded() const;
    std::uint64_t framesDropped() const;
    std::uint64_t soundFramesPlayed() const;
    std::uint64_t bytesCopied() const;
    // Where in the movie the sound heard now stands, while it plays.
    std::optional<MediaTime> soundTime() const;
    // The processor time its decoding children took for its questions.
    std::chrono::microseconds childProcessorTime() const;
    // The times a child opened the movie: a still's question, a decoder's
    // start.
    std::uint64_t opens() const;

    struct Shared;
    struct Session;
    struct StillFrame {
        std::shared_ptr<const FramePlanes> planes;
        MediaTime start = MediaTime::zero(), end = MediaTime::zero();
        bool last = false;  // the movie's last frame, shown at its end and past it
    };

private:
    void askStill(const MediaTime& time);
    // Takes the still a question brought, if one did.
    void takeStill();
    void stopSession(const MediaTime& at = MediaTime::invalid());
    // A copy of the frame shown, kept when it lies in the movie's first
    // kKeptFromStart (where a seek back to its start lands).
    void keepFromStart(const StillFrame& frame);
    // The box frames are fitted into: the size shown, within the use's.
    std::pair<int, int> frameBox() const;

    std::shared_ptr<Shared> _shared;
    std::shared_ptr<Session> _session;  // while playing
    std::optional<Description> _description;
    std::optional<StillFrame> _still;
    // Copies of the frames its plays showed of its first kKeptFromStart: a
    // loop or a carousel that goes back to the start shows one at once,
    // without a question (which a child short of processor time answers
    // in seconds).
    std::vector<StillFrame> _kept;
    MediaTime _asked = MediaTime::invalid();  // the time a still was asked for last
    std::pair<int, int> _shownSize{0, 0};
    double _rate = 0;
};

}  // namespace platform
