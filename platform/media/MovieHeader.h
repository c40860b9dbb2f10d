// What a movie file declares, read from its header alone and bounded before
// any demuxer sizes a thing from it. Movies come from the content bundle
// and from the parents' back end (plain http: anyone on the path chooses
// every byte), and a demuxer builds its structures from what the header
// declares, not from what the file holds: an MP4 sample table of twelve
// bytes may declare 2^28 samples, each an index entry. So the movie is
// walked first, box by box with bounded reads, and refused when it declares
// more than a movie the program plays:
//
//   container ....... MP4 / QuickTime (the clips and the promotions), or a
//                     raw movie (YUV4MPEG2, its size read from its header);
//                     anything else is refused
//   boxes ........... at most kMovieMaxBoxes in all, nested at most 16
//                     deep
//   movie box ....... one, of at most kMovieMaxHeaderBytes (fragment boxes
//                     too); no compressed movie box
//   tracks .......... at most kMovieMaxTracks
//   sample tables ... each table's entries within its box's bytes; the
//                     samples a track declares (the most its size, time,
//                     chunk and composition tables add up to; for
//                     uncompressed sound, which the demuxer reads in
//                     packets of up to 1,024 frames, the packets its chunks
//                     make) and those of every fragment run and segment
//                     index together at most kMovieMaxSamples; edits at
//                     most kMovieMaxEdits a track, and the samples times the
//                     edits (what the index a demuxer builds holds) at most
//                     kMovieMaxIndexEntries
//   descriptions .... at most kMovieMaxDescriptions and 1 MB a track, and
//                     no counted box's name in them: the demuxer reads
//                     their boxes like the movie's
//   other counts .... every other box the demuxer sizes a table from a
//                     count in, wherever it stands (the top level too): its
//                     entries within its box's bytes, and at most
//                     kMovieMaxMetadataItems metadata keys, items in a
//                     list or entries in a user data box (and
//                     kMovieMaxMetadataEntries items and entries in the
//                     file), kMovieMaxReferences data references or tracks
//                     named by a track reference, kMovieMaxTracks track
//                     defaults, kMovieMaxSamples entries in a per-sample
//                     table (sync, shadow sync, padding, dependency flags,
//                     sub-samples, sample groups) or a fragment index, and
//                     a file type box of at most 4 KB
//   chapters ........ at most kMovieMaxChapterTracks tracks named as
//                     chapters, each making at most kMovieMaxChapters
//                     chapters: its samples (in its tables and its
//                     fragments) once for each of its edits; their titles
//                     (each sample's bytes, up to the 64 KB a title may
//                     take) at most kMovieMaxChapterBytes in all
//   track numbers ... each within the signed range the demuxer keeps it
//                     in, each fragment's one of the movie's tracks, and
//                     in a movie in fragments every track box numbered by
//                     a track header of its own: beside a track it made
//                     without a number, the demuxer looks for each run of
//                     samples' place across the whole range of its index
//                     (half a second a run). The names of track boxes and
//                     of runs are counted in every box but the samples'
//                     (at most kMovieMaxHeaderBytes four times over), so
//                     that one in a box this walk does not read, where the
//                     demuxer reads it, counts too
//   encryption ...... refused: no key is ever held to play it
//
// Uncompressed sound in a QuickTime movie declares a sample for each frame
// of sound (2.6 million in a minute at 44.1 kHz); it counts as the packets
// the demuxer makes of it, some 2,600 a minute, so an hour of it is taken.
//
//   MovieHeaderCheck check = platform::checkMovieHeaderOfFile(path);
//   if (!check) refuse(check.reason);
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// A one-hour movie at 60 frames a second has 216,000 pictures and some
// 170,000 sound frames; its sample tables take a few megabytes, and with an
// edit or two over each track its index holds fewer than a million entries.
// At the bounds, a demuxer's index and tables take some 40 MB.
inline constexpr std::uint32_t kMovieMaxTracks = 16;
inline constexpr std::uint64_t kMovieMaxHeaderBytes = std::uint64_t{16} << 20;
inline constexpr std::uint64_t kMovieMaxSamples = std::uint64_t{1} << 20;
inline constexpr std::uint32_t kMovieMaxEdits = 64;
inline constexpr std::uint64_t kMovieMaxIndexEntries = kMovieMaxSamples;
// Boxes in the whole file, at every level: a movie box holds a few hundred,
// an hour in fragments of a second some 25,000.
inline constexpr std::uint32_t kMovieMaxBoxes = 65536;
// A movie's metadata names a title, a maker, a date and a few more: a key
// table or item list of more is a lie that only makes the demuxer allocate
// and clear a table of its count (eight bytes a key).
inline constexpr std::uint32_t kMovieMaxMetadataItems = 256;
// A track's data references (one: "in this file") and the tracks one track
// refers to (its chapters, its time code): each costs the demuxer some
// hundreds of bytes and a pass over the others.
inline constexpr std::uint32_t kMovieMaxReferences = 16;
// An item list's or user data box's entries, in the whole file: each a key
// the demuxer keeps in a dictionary it searches in full for each new key (a
// movie of 8,000 titles, each in a language of its own, took a second).
inline constexpr std::uint32_t kMovieMaxMetadataEntries = 1024;
// A chapter track's samples are the movie's chapters: the demuxer reads
// each one and keeps a chapter for it while the movie is open, once for each
// of the track's edits (300,000 took 1.4 s and 100 MB; each new one is
// looked for among the others, so two tracks of 1,024 samples and 64 edits
// each took 28.6 s). A movie has a few dozen; a track of more is no chapter
// list. A movie past the bound is refused rather than played without its
// chapters: the walk only reads the file, and what a demuxer would make of
// a reference dropped from it is what the walk could no longer vouch for,
// while an ordinary movie, a few chapters in one or two tracks (titles and
// their pictures), plays with them. Naming a track again costs nothing: it
// is read once.
inline constexpr std::uint64_t kMovieMaxChapters = 1024;
inline constexpr std::uint32_t kMovieMaxChapterTracks = 2;
// The bytes of the titles those chapters read and keep: a movie's titles
// are some tens of bytes each; 1,024 chapters of one title of 64 KB made
// the demuxer read and keep 64 MB.
inline constexpr std::uint64_t kMovieMaxChapterBytes = std::uint64_t{1} << 20;
// A track's sample descriptions: one per codec setting it switches to.
inline constexpr std::uint32_t kMovieMaxDescriptions = 16;

enum class MovieContainer { MP4, RawVideo };

struct MovieHeader {
    MovieContainer container = MovieContainer::MP4;
    // MP4: the tracks, and the samples declared in all of them and in the
    // fragments. A raw movie: its picture size.
    std::uint32_t tracks = 0;
    std::uint64_t samples = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct MovieHeaderCheck {
    std::optional<MovieHeader> header;
    std::string reason;  // why the movie is refused, when it is

    explicit operator bool() const { return header.has_value(); }
};

// Reads only the header's parts of the file at `path`, in reads of at most
// 64 KiB, a bounded number of them.
[[nodiscard]] MovieHeaderCheck checkMovieHeaderOfFile(const std::string& path);
// The same through an open file (a regular file or a memory file), read
// with pread: its position is left as it is, and it stays open.
[[nodiscard]] MovieHeaderCheck checkMovieHeaderOfDescriptor(int fd);

}  // namespace platform
