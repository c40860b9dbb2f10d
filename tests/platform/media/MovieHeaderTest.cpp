#include "platform/media/MovieHeader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/foundation/Log.h"
#include "platform/media/MovieDecoder.h"
#include "support/CostComparison.h"
#include "support/TestSupport.h"
#include "support/platform/TestClip.h"
#include "tests/platform/media/MovieFamilies.h"
#include "tests/platform/ui/PictureFamilies.h"

namespace movie_header_test_cpp {

using namespace platform;
namespace mf = movie_families;
using mf::Bytes;

namespace {

Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) mf::append(out, p);
    return out;
}

// A handler box of the given kind.
Bytes handler(const char* kind) { return mf::fullBox("hdlr", 0, concat({Bytes(4, 0), text(kind), Bytes(13, 0)})); }

// A size table of `count` samples of one constant size.
Bytes sizeTable(std::uint32_t count) {
    Bytes p;
    mf::be(p, 1, 4);
    mf::be(p, count, 4);
    return mf::fullBox("stsz", 0, p);
}

// A segment index of version 0 or 1 declaring `count` references, holding
// `held` of them.
Bytes segmentIndex(int version, std::uint16_t count, std::uint16_t held) {
    Bytes p;
    mf::be(p, 1, 4);                      // reference
    mf::be(p, 24, 4);                     // time scale
    mf::be(p, 0, version == 0 ? 8 : 16);  // earliest time, first offset
    mf::be(p, 0, 2);
    mf::be(p, count, 2);
    p.resize(p.size() + 12u * held);
    return mf::fullBox("sidx", static_cast<std::uint32_t>(version) << 24, p);
}

Bytes nested(int depth) {
    Bytes b = mf::box("free", {});
    for (int i = 0; i < depth; ++i) b = mf::box("udta", b);
    return b;
}

Bytes u32(std::uint64_t v) {
    Bytes b;
    mf::be(b, v, 4);
    return b;
}

std::uint32_t readBe32(const Bytes& b, std::size_t at) {
    return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) |
           b[at + 3];
}

// `movie` with `box` put at the end of the box that `path` names (boxes of
// boxes only, from the top), every box on the way grown to hold it.
Bytes insertInto(Bytes movie, const std::vector<const char*>& path, const Bytes& box) {
    std::size_t begin = 0, end = movie.size();
    std::vector<std::size_t> heads;
    for (const char* type : path) {
        std::size_t at = begin;
        while (at + 8 <= end && std::memcmp(&movie[at + 4], type, 4) != 0) at += readBe32(movie, at);
        if (at + 8 > end) return {};
        heads.push_back(at);
        begin = at + 8;
        end = at + readBe32(movie, at);
    }
    movie.insert(movie.begin() + static_cast<std::ptrdiff_t>(end), box.begin(), box.end());
    for (std::size_t at : heads) {
        const std::uint32_t size = readBe32(movie, at) + static_cast<std::uint32_t>(box.size());
        for (int i = 0; i < 4; ++i) movie[at + i] = static_cast<std::uint8_t>(size >> (8 * (3 - i)));
    }
    return movie;
}

// The walk of `bytes`, written to the file `path`.
MovieHeaderCheck walked(const std::string& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return checkMovieHeaderOfFile(path);
}

// Whether the walk refused the movie with `refusal` in its reason, or took
// it when there is none.
bool walkedAsExpected(const MovieHeaderCheck& check, const char* refusal) {
    if (!refusal) {
        EXPECT_TRUE(check) << check.reason;
        return static_cast<bool>(check);
    }
    EXPECT_FALSE(check);
    EXPECT_NE(check.reason.find(refusal), std::string::npos) << check.reason;
    return !check && check.reason.find(refusal) != std::string::npos;
}

// A movie, and the walk's refusal of it or, when it takes it, the samples
// it counts.
struct CountedCase {
    const char* name;
    Bytes bytes;
    const char* refusal;  // nullptr: taken
    std::uint64_t samples = 0;
};

// `count` boxes made by `make` for each index, one after another.
template <class Make>
Bytes repeated(std::uint32_t count, Make make) {
    Bytes b;
    for (std::uint32_t i = 0; i < count; ++i) mf::append(b, make(i));
    return b;
}

}  // namespace

// What the header walk takes and what it refuses, with the reason it gives:
// each bound at and past its limit, and the places a table may hide in.
TEST(MovieHeaderTest, TakesMoviesWithinTheBoundsAndSaysWhyItRefusesTheOthers) {
    const std::uint32_t max = static_cast<std::uint32_t>(kMovieMaxSamples);
    Bytes freeBoxes;
    for (std::uint32_t i = 0; i < kMovieMaxBoxes; ++i) mf::append(freeBoxes, mf::box("free", {}));
    Bytes twoMovies = mf::mp4({});
    mf::append(twoMovies, mf::box("moov", {}));
    Bytes cutMovie = mf::mp4({});
    cutMovie.resize(100);
    auto withIndex = [](const Bytes& index) { return concat({mf::mp4({}), index}); };
    Bytes cutData = mf::mp4({});
    cutData.resize(cutData.size() - 10);
    // Boxes beside the movie box at their bound each, which the walk looks
    // through for the names of tracks: four of them and the movie box pass
    // the bound of all it looks through.
    Bytes largeBoxes = mf::mp4({});
    for (int i = 0; i < 4; ++i) mf::append(largeBoxes, mf::box("uuid", Bytes(kMovieMaxHeaderBytes - 8, 0)));

    using Case = CountedCase;
    const Case cases[] = {
        {"a small movie", mf::mp4({}), nullptr, 8},
        {"its data cut short", cutData, nullptr, 8},
        {"its movie box cut short", cutMovie, "cut short"},
        {"no movie at all", text("This is not a movie at all.\n"), "Not an MP4"},
        {"an empty file", {}, "No movie box"},
        {"two movie boxes", twoMovies, "More than one movie box"},
        // Samples: every table at the bound, one past it, and the chunk
        // table's runs over the chunks.
        {"samples at the bound", mf::mp4({.samples = max, .samplesPerChunk = max, .timedSamples = max}), nullptr, max},
        {"samples past the bound", mf::mp4({.samples = max + 1, .samplesPerChunk = max + 1, .timedSamples = max + 1}),
         "samples, more than"},
        {"chunk runs within the bound", mf::mp4({.samplesPerChunk = max / 4, .chunks = 4}), nullptr, max},
        {"chunk runs past the bound", mf::mp4({.samplesPerChunk = max / 4 + 1, .chunks = 4}), "samples, more than"},
        {"16 tracks", mf::mp4({.tracks = kMovieMaxTracks}), nullptr, 8 * kMovieMaxTracks},
        {"17 tracks", mf::mp4({.tracks = kMovieMaxTracks + 1}), "More than 16 tracks"},
        {"edits at the bound", mf::mp4({.edits = kMovieMaxEdits}), nullptr, 8},
        {"edits past the bound", mf::mp4({.edits = kMovieMaxEdits + 1}), "edits, more than"},
        {"edits repeating the samples past the bound",
         mf::mp4({.samples = max / 2, .samplesPerChunk = max / 2, .timedSamples = max / 2, .edits = 3}),
         "Its edits repeat"},
        {"a movie box past its bound", mf::mp4({.freeBytes = static_cast<std::uint32_t>(kMovieMaxHeaderBytes)}),
         "more than"},
        {"boxes past their bound", mf::mp4({.inMovie = freeBoxes}), "boxes"},
        {"boxes other than samples past their bound", largeBoxes, "boxes other than samples take more than"},
        {"boxes nested too deep", mf::mp4({.inMovie = nested(20)}), "nested"},
        // Segment indexes of either version: their references within their
        // bytes, and counted as samples.
        {"a segment index", withIndex(segmentIndex(0, 2, 2)), nullptr, 10},
        {"a segment index of version 1", withIndex(segmentIndex(1, 2, 2)), nullptr, 10},
        {"a segment index past its bytes", withIndex(segmentIndex(1, 1000, 2)), "declares 1000 entries"},
        // What cannot be played at all.
        {"a compressed movie box", mf::mp4({.inMovie = mf::box("cmov", {})}), "compressed"},
        {"an encrypted movie", mf::mp4({.inMovie = mf::fullBox("pssh", 0, Bytes(20, 0))}), "encrypted"},
        // Tables where the demuxer reads them too: in a sample description's
        // boxes, and in metadata with or without version and flags.
        {"a table in a sample description", mf::mp4({.inDescription = sizeTable(8)}), "sample description holds"},
        {"sample descriptions past their bound", mf::mp4({.inDescription = mf::box("free", Bytes(1 << 20, 0))}),
         "Sample descriptions of"},
        {"a table in metadata",
         mf::mp4(
             {.inMovie = mf::box("udta", mf::box("meta", concat({Bytes(4, 0), handler("mdir"), sizeTable(max + 1)})))}),
         "samples, more than"},
        {"a table in QuickTime metadata",
         mf::mp4({.inMovie = mf::box("meta", concat({handler("mdta"), sizeTable(max + 1)}))}), "samples, more than"},
        {"metadata without a handler", mf::mp4({.inMovie = mf::box("meta", concat({Bytes(4, 0), sizeTable(max + 1)}))}),
         nullptr, 8},
        // Raw movies: their size from their header line.
        {"a raw movie", mf::rawMovie(160, 96, "24:1", 2), nullptr},
        {"a raw movie without a size", text("YUV4MPEG2 F24:1\nFRAME\n"), "without a size"},
        {"a raw movie of no width", text("YUV4MPEG2 W0 H4\nFRAME\n"), "bad size"},
        {"a raw movie's header without end", text("YUV4MPEG2 W4 H4 " + std::string(300, 'X')), "longer than"},
    };
    knot_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const MovieHeaderCheck check = walked(dir.file("movie"), c.bytes);
        if (!walkedAsExpected(check, c.refusal) || c.refusal) continue;
        if (check.header->container == MovieContainer::RawVideo) {
            EXPECT_EQ(check.header->width, 160u);
            EXPECT_EQ(check.header->height, 96u);
        } else {
            EXPECT_EQ(check.header->samples, c.samples);
        }
    }
    EXPECT_FALSE(checkMovieHeaderOfFile(dir.file("missing")));
}

// Every other box the demuxer sizes a table from a count in, wherever it
// reads it: a count that its box's bytes do not hold, or one past the bound
// beside the walk, is refused with its reason before the demuxer sees it.
// Before the walk bounded them, the lying keys table below (a 25-byte box
// declaring 268,435,454 keys) made the demuxer allocate and clear 2 GB and
// spend more than 30 s of CPU; a track reference naming a million tracks,
// 265 MB and 16 s; a million data references, 120 MB.
TEST(MovieHeaderTest, RefusesEveryCountedBoxThatDeclaresMoreThanItsBytesOrItsBound) {
    constexpr std::uint32_t kLie = 0x0FFFFFFE;
    const Bytes movie = mf::mp4({});
    const Bytes fragmented = mf::mp4({.fragmentSamples = 1});
    const std::vector<const char*> table = {"moov", "trak", "mdia", "minf", "stbl"};
    const std::vector<const char*> track = {"moov", "trak"};
    const std::vector<const char*> dinf = {"moov", "trak", "mdia", "minf", "dinf"};
    const std::vector<const char*> fragment = {"moof", "traf"};
    auto keys = [](std::uint32_t declared, std::uint32_t held) {
        Bytes p = u32(declared);
        mf::append(p, repeated(held, [](std::uint32_t) { return mf::box("mdta", text("k")); }));
        return mf::box("meta", concat({handler("mdta"), mf::fullBox("keys", 0, p)}));
    };
    auto items = [](std::uint32_t count) {
        return mf::box("udta", mf::box("meta", concat({Bytes(4, 0), handler("mdir"),
                                                       mf::box("ilst", repeated(count, [](std::uint32_t) {
                                                                   return mf::box("\xa9nam",
                                                                                  mf::fullBox("data", 1, text("x")));
                                                               }))})));
    };
    auto references = [](std::uint32_t count) {
        return mf::box("tref", mf::box("tmcd", repeated(count, [](std::uint32_t i) { return u32(i + 1); })));
    };
    auto dataReferences = [](std::uint32_t declared, std::uint32_t held) {
        Bytes p = u32(declared);
        mf::append(p, repeated(held, [](std::uint32_t) { return mf::fullBox("url ", 1, {}); }));
        return mf::fullBox("dref", 0, p);
    };
    auto withTail = [&](const Bytes& tail) { return concat({movie, tail}); };
    auto fragmentIndex = [](std::uint32_t count) {
        const Bytes index = mf::fullBox("tfra", 0, concat({u32(1), u32(0), u32(count)}));
        return mf::box("mfra", concat({index, mf::fullBox("mfro", 0, u32(8 + index.size() + 16))}));
    };
    Bytes bigType = mf::box("ftyp", concat({text("isom"), u32(0x200), Bytes(4096, 'i')}));
    mf::append(bigType, Bytes(movie.begin() + 24, movie.end()));  // the movie after its own type box

    struct Case {
        const char* name;
        Bytes bytes;
        const char* refusal;  // nullptr: taken
    };
    const Case cases[] = {
        // Metadata: keys, in the movie, a track or at the top level, and the
        // items of a list.
        {"metadata keys within their bound",
         insertInto(movie, {"moov"}, keys(kMovieMaxMetadataItems, kMovieMaxMetadataItems)), nullptr},
        {"metadata keys past their bound",
         insertInto(movie, {"moov"}, keys(kMovieMaxMetadataItems + 1, kMovieMaxMetadataItems + 1)), "more than 256"},
        {"metadata keys past their bytes", insertInto(movie, {"moov"}, keys(kLie, 0)), "more than its bytes hold"},
        {"metadata keys in a track", insertInto(movie, track, keys(kLie, 0)), "keys box declares"},
        {"metadata keys at the top level", withTail(keys(kLie, 0)), "keys box declares"},
        {"metadata items within their bound", insertInto(movie, {"moov"}, items(kMovieMaxMetadataItems)), nullptr},
        {"metadata items past their bound", insertInto(movie, {"moov"}, items(kMovieMaxMetadataItems + 1)),
         "ilst box holds 257 entries"},
        {"chapters past their bytes",
         insertInto(movie, {"moov"}, mf::box("udta", mf::fullBox("chpl", 0x01000000, concat({u32(0), Bytes{255}})))),
         "chpl box declares 255"},
        // References: a track's data references and the tracks it names.
        {"data references within their bound",
         insertInto(movie, dinf, dataReferences(kMovieMaxReferences, kMovieMaxReferences)), nullptr},
        {"data references past their bound",
         insertInto(movie, dinf, dataReferences(kMovieMaxReferences + 1, kMovieMaxReferences + 1)), "more than 16"},
        {"data references past their bytes", insertInto(movie, dinf, dataReferences(kLie, 0)), "dref box declares"},
        {"track references within their bound", insertInto(movie, track, references(kMovieMaxReferences)), nullptr},
        {"track references past their bound", insertInto(movie, track, references(kMovieMaxReferences + 1)),
         "tmcd box names 17 tracks"},
        {"track defaults past the tracks' bound",
         insertInto(movie, {"moov"},
                    mf::box("mvex", repeated(kMovieMaxTracks + 1,
                                             [](std::uint32_t) { return mf::fullBox("trex", 0, Bytes(20, 0)); }))),
         "trex boxes"},
        {"sample descriptions past their bound",
         insertInto(movie, table,
                    mf::fullBox("stsd", 0,
                                concat({u32(kMovieMaxDescriptions + 1),
                                        repeated(kMovieMaxDescriptions + 1,
                                                 [](std::uint32_t) { return mf::box("jpeg", {}); })}))),
         "stsd box declares 17 entries, more than 16"},
        // Per-sample tables and groups, in a track and in a fragment.
        {"sync samples past their bytes", insertInto(movie, table, mf::fullBox("stss", 0, u32(kLie))),
         "stss box declares"},
        {"shadow sync past its bytes", insertInto(movie, table, mf::fullBox("stsh", 0, u32(kLie))),
         "stsh box declares"},
        {"padding bits past their bytes", insertInto(movie, table, mf::fullBox("padb", 0, u32(kLie))),
         "padb box declares"},
        {"dependency flags past the samples' bound",
         insertInto(movie, table, mf::fullBox("sdtp", 0, Bytes(kMovieMaxSamples + 1, 0))), "sdtp box declares"},
        {"sub-samples past their bytes", insertInto(movie, table, mf::fullBox("subs", 0, u32(kLie))),
         "subs box declares"},
        {"sub-samples of an entry past their bytes",
         insertInto(movie, table, mf::fullBox("subs", 0, concat({u32(1), u32(1), Bytes{0xFF, 0xFF}}))),
         "sub-samples past its bytes"},
        {"group descriptions of version 1 past their bytes",
         insertInto(movie, table, mf::fullBox("sgpd", 0x01000000, concat({text("rap "), u32(1), u32(kLie)}))),
         "sgpd box declares"},
        {"group descriptions of version 2 past their bytes",
         insertInto(movie, table, mf::fullBox("sgpd", 0x02000000, concat({text("sync"), u32(1), u32(kLie)}))),
         "sgpd box declares"},
        {"sample groups of a fragment past their bytes",
         insertInto(fragmented, fragment, mf::fullBox("sbgp", 0, concat({text("rap "), u32(kLie)}))),
         "sbgp box declares"},
        {"sub-samples of a fragment past their bytes",
         insertInto(fragmented, fragment, mf::fullBox("subs", 0, u32(kLie))), "subs box declares"},
        // A fragment index at the end of the file, and the file type box.
        {"a fragment index past its bytes", withTail(fragmentIndex(kLie)), "tfra box declares"},
        {"a fragment index that holds nothing", withTail(fragmentIndex(0)), nullptr},
        {"a file type box past its bound", bigType, "ftyp box of 4112 bytes"},
        // A counted box hidden in a sample description, and a handler, which
        // would change what the track is.
        {"metadata keys in a sample description", mf::mp4({.inDescription = mf::fullBox("keys", 0, u32(kLie))}),
         "sample description holds a keys"},
        {"a handler in a sample description", mf::mp4({.inDescription = handler("vide")}),
         "sample description holds a hdlr"},
    };
    knot_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty()) << "the box has a place in the movie";
        walkedAsExpected(walked(dir.file("movie"), c.bytes), c.refusal);
    }
}

// Chapters and user data, each bound at its limit and one past it: the
// samples of a chapter track (in its tables and in fragments), the chapter
// tracks named (a track named again counts once), the entries of a user data
// box and those of the whole file's item lists and user data boxes.
TEST(MovieHeaderTest, BoundsChaptersAndUserDataAtTheirLimits) {
    constexpr std::uint32_t kChapters = static_cast<std::uint32_t>(kMovieMaxChapters);
    constexpr std::uint32_t kPerBox = kMovieMaxMetadataItems;
    const std::vector<const char*> track = {"moov", "trak"};
    // A chap box in the first track naming these tracks.
    auto naming = [](std::initializer_list<std::uint32_t> ids) {
        Bytes p;
        for (std::uint32_t id : ids) mf::append(p, u32(id));
        return mf::box("tref", mf::box("chap", p));
    };
    // The first track (8 samples in its tables) as its own chapters, with
    // `inFragment` more in a fragment.
    auto selfChapters = [&](std::uint32_t inFragment) {
        return insertInto(mf::mp4({.fragmentSamples = inFragment}), track, naming({1}));
    };
    // Item lists: a user data box holding a metadata box of `count` items.
    auto items = [](std::uint32_t count) {
        return mf::box("udta", mf::box("meta", concat({Bytes(4, 0), handler("mdir"),
                                                       mf::box("ilst", repeated(count, [](std::uint32_t) {
                                                                   return mf::box("\xa9nam",
                                                                                  mf::fullBox("data", 1, text("x")));
                                                               }))})));
    };
    const std::uint32_t total = kMovieMaxMetadataEntries;
    struct Case {
        const char* name;
        Bytes bytes;
        const char* refusal;  // nullptr: taken
    };
    const Case cases[] = {
        {"a chapter track at the bound", mf::mp4({.chapterSamples = kChapters}), nullptr},
        {"a chapter track past the bound", mf::mp4({.chapterSamples = kChapters + 1}),
         "chapter track 2 declares 1025 chapters, more than 1024"},
        {"a chapter track of 300,000 samples", mf::mp4({.chapterSamples = 300000}), "300000 chapters"},
        {"chapters in a fragment at the bound", selfChapters(kChapters - 8), nullptr},
        {"chapters in a fragment past the bound", selfChapters(kChapters - 7), "1025 chapters"},
        {"a chapter track named by every track", mf::mp4({.tracks = 8, .chapterSamples = 8, .chapterReferences = 8}),
         nullptr},
        {"a chapter track named again and again", insertInto(mf::mp4({}), track, naming({1, 1, 1, 1})), nullptr},
        {"two chapter tracks", insertInto(mf::mp4({}), track, naming({1, 2})), nullptr},
        {"three chapter tracks", insertInto(mf::mp4({}), track, naming({1, 2, 3})), "More than 2 chapter tracks"},
        {"a chapter track that is not there", insertInto(mf::mp4({}), track, naming({9})), nullptr},
        {"titles at a box's bound", mf::mp4({.inMovie = mf::userDataStrings(kPerBox)}), nullptr},
        {"titles past a box's bound", mf::mp4({.inMovie = mf::userDataStrings(kPerBox + 1)}),
         "udta box holds 257 entries"},
        {"titles past a box's bound at the top level", concat({mf::mp4({}), mf::userDataStrings(kPerBox + 1)}),
         "udta box holds 257"},
        {"titles in a track past a box's bound", insertInto(mf::mp4({}), track, mf::userDataStrings(kPerBox + 1)),
         "udta box holds 257"},
        {"titles at the file's bound", mf::mp4({.inMovie = mf::userDataStrings(total, kPerBox)}), nullptr},
        {"titles past the file's bound", mf::mp4({.inMovie = mf::userDataStrings(total + 1, kPerBox)}),
         "more than 1024 entries"},
        {"titles and items at the file's bound",
         mf::mp4({.inMovie = concat({items(kPerBox), mf::userDataStrings(total - kPerBox - 1, kPerBox)})}), nullptr},
        {"titles and items past the file's bound",
         mf::mp4({.inMovie = concat({items(kPerBox), mf::userDataStrings(total - kPerBox, kPerBox)})}),
         "more than 1024 entries"},
        {"8,000 titles", mf::mp4({.inMovie = mf::userDataStrings(8000)}), "udta box holds 8000 entries"},
        // Titles by their bytes: each sample up to the 64 KB a title takes.
        {"chapters' titles at the bound", mf::mp4({.chapterSamples = 16, .chapterSampleBytes = 65536}), nullptr},
        {"chapters' titles past the bound", mf::mp4({.chapterSamples = 17, .chapterSampleBytes = 65536}),
         "titles take 1114112 bytes, more than 1048576"},
        {"1,024 chapters of one title of 64 KB", mf::mp4({.chapterSamples = 1024, .chapterSampleBytes = 65537}),
         "titles take 67109888 bytes"},
        {"chapters of one title past a title's length", mf::mp4({.chapterSamples = 15, .chapterSampleBytes = 1 << 20}),
         nullptr},
        {"titles repeated by their edits past the bound",
         mf::mp4({.chapterSamples = 2, .chapterEdits = 9, .chapterSampleBytes = 65536}), "titles take 1179648 bytes"},
    };
    knot_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty()) << "the box has a place in the movie";
        walkedAsExpected(walked(dir.file("movie"), c.bytes), c.refusal);
    }
}

// A fragmented movie (the library's own, with sound) whose sound track's
// number reads as negative, one byte of its track header changed, or whose
// fragments name a track it does not hold: the demuxer looked for the
// fragments' track at length, 2 to 3 s for each copy of a movie of 30 KB
// (the decoder's and the sound's), past the child's bound. A track with no
// header of its own cost it half a second for each run of samples in a
// fragment, wherever the track stood: beside the movie box, in it, in a
// movie box within a box of the movie's, or numbered by a header in a box
// of the track's where the demuxer does not read it (3.1 s, 1.2 s, 3.6 s to
// open a movie of 3 KB). The walk refuses them all, and takes the movie as
// made and with a numbered track beside its movie box; each opens, or is
// refused, within half a second of a child's processor time.
TEST(MovieHeaderTest, RefusesATrackNumberPastTheSignedRangeAndAFragmentOfNoTrack) {
    knot_test::TempDir dir;
    const std::string made = dir.file("fragmented.mp4");
    ASSERT_EQ(
        media_test::ffmpeg({"-f", "lavfi", "-i", "testsrc=s=32x32:r=10:d=3", "-f", "lavfi", "-i", "sine=d=3", "-c:v",
                            "libx264", "-g", "10", "-c:a", "aac", "-movflags", "frag_keyframe+empty_moov", made}),
        "");
    std::ifstream in(made, std::ios::binary);
    const Bytes movie((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The byte at `offset` into the `nth` box of `type` (from its size) set to `value`.
    auto changed = [&](const char* type, int nth, std::size_t offset, std::uint8_t value) {
        Bytes b = movie;
        std::size_t at = 0;
        for (int i = 0; i <= nth; ++i) {
            const auto found =
                std::search(b.begin() + static_cast<std::ptrdiff_t>(at ? at + 1 : 0), b.end(), type, type + 4);
            if (found == b.end()) return Bytes{};
            at = static_cast<std::size_t>(found - b.begin());
        }
        b[at - 4 + offset] = value;
        return b;
    };
    // A track header of version 0: its number 12 bytes after its flags.
    constexpr std::size_t kTrackNumber = 8 + 4 + 8;
    // The movie with `box` before its first fragment, or at the end of its
    // movie box.
    auto beforeTheFragments = [&](const Bytes& box) {
        Bytes b = movie;
        const char moof[] = {'m', 'o', 'o', 'f'};
        const auto found = std::search(b.begin(), b.end(), moof, moof + 4);
        if (found == b.end()) return Bytes{};
        b.insert(found - 4, box.begin(), box.end());
        return b;
    };
    auto inTheMovieBox = [&](const Bytes& box) {
        Bytes b = movie;
        const char moov[] = {'m', 'o', 'o', 'v'};
        const auto found = std::search(b.begin(), b.end(), moov, moov + 4);
        if (found == b.end()) return Bytes{};
        const std::size_t at = static_cast<std::size_t>(found - b.begin()) - 4;
        const std::uint32_t size = (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
                                   (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
        b.insert(b.begin() + static_cast<std::ptrdiff_t>(at + size), box.begin(), box.end());
        for (int i = 0; i < 4; ++i)
            b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((size + box.size()) >> (24 - 8 * i));
        return b;
    };
    Bytes numbered(80, 0);
    numbered[11] = 7;  // track 7, which no fragment names
    const Bytes trackHeader = mf::fullBox("tkhd", 7, numbered);
    const Bytes numberedTrack = mf::box("trak", trackHeader);
    const Bytes headerless = mf::box("trak", {});
    // A track box whose size is in 64 bits: the name after a size of 1.
    Bytes longHeaderless = concat({u32(1), text("trak")});
    mf::be(longHeaderless, 16, 8);
    // A run of one sample in a fragment, of the fragment's defaults.
    const Bytes run = mf::fullBox("trun", 0, concat({u32(1)}));
    const struct {
        const char* name;
        Bytes bytes;
        const char* refusal;
    } cases[] = {
        {"as made", movie, nullptr},
        {"its sound's number negative", changed("tkhd", 1, kTrackNumber, 0xFF), "past what a track may be"},
        {"its pictures' number negative", changed("tkhd", 0, kTrackNumber, 0x80), "past what a track may be"},
        {"a fragment of a track it does not hold", changed("tfhd", 0, 8 + 4 + 3, 9), "fragment of track 9"},
        // Each cost the demuxer half a second a fragment: 3.5 s to open a
        // movie of 8 KB.
        {"a track without a header beside the movie box", beforeTheFragments(mf::box("trak", {})),
         "without a track header"},
        {"a track without a header in the movie box", inTheMovieBox(mf::box("trak", {})), "without a track header"},
        {"a numbered track beside the movie box", beforeTheFragments(numberedTrack), nullptr},
        // The demuxer reads a movie box within these in the movie box, and
        // the tracks in it; the walk did not.
        {"a track without a header in a movie box in a box of sound settings",
         inTheMovieBox(mf::box("wave", mf::box("moov", headerless))), "1 track without a track header"},
        {"a track without a header in a movie box in a box of a scheme",
         inTheMovieBox(mf::box("schi", mf::box("moov", headerless))), "1 track without a track header"},
        // The walk took the header as the track's; the demuxer does not
        // read it there.
        {"a track numbered by a header in its own base media box",
         beforeTheFragments(mf::box("trak", mf::box("gmhd", trackHeader))), "1 track without a track header"},
        {"a track numbered by a header in its own aperture box",
         beforeTheFragments(mf::box("trak", mf::box("tapt", trackHeader))), "1 track without a track header"},
        {"two tracks without a header", beforeTheFragments(concat({headerless, headerless})),
         "2 tracks without a track header"},
        {"a track without a header whose size is in 64 bits", beforeTheFragments(longHeaderless),
         "1 track without a track header"},
        {"a run of samples in a box the walk does not read", inTheMovieBox(mf::box("wave", run)),
         "in boxes the walk does not read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty());
        const std::string path = dir.file("changed.mp4");
        walkedAsExpected(walked(path, c.bytes), c.refusal);
        // The open, walk and all, as the player does it.
        if (knot_test::kUnderThreadSanitizer) continue;  // a forked child may start no thread there
        const picture_families::Measured d = picture_families::measureInChild([&] {
            platform::LogCapture quiet;
            return static_cast<bool>(MovieDecoder::open(path));
        });
        ASSERT_TRUE(d.ended);
        EXPECT_EQ(d.decoded, c.refusal == nullptr);
        EXPECT_LE(d.cpuSeconds, knot_test::childCpuBudget(0.5)) << (d.decoded ? "opened" : "refused");
    }
}

// The chapter, user data and sound families at n and 10n: the walk's cost
// is linear in what it walks, and what it lets through the demuxer opens
// within the budget beside it, in a child of its own as the player opens
// it. Before the walk bounded them, a chapter track of 300,000 samples took
// the demuxer 1.7 s and 100 MB (600,000: 2.3 s and 197 MB), 8,000 titles in
// as many languages 0.7 to 0.9 s, on a busy machine, and two chapter tracks
// of 1,024 samples and 64 edits 28.6 s.
TEST(MovieHeaderTest, ChapterUserDataAndSoundFamiliesCostLinearWalksAndBoundedOpens) {
    struct Family {
        const char* name;
        std::function<Bytes(std::uint32_t)> make;  // at n (1) or 10n (10)
        bool takenAtN, takenAt10N;
        double cpuSeconds;  // the demuxer's open in a child
        std::size_t bytes;
    };
    constexpr std::size_t kMB = std::size_t{1} << 20;
    const Family families[] = {
        // 100 and 1,000 chapters, 80 and 800 titles: some 10 MB at the
        // peak, the libraries' first use in the child among them.
        {"chapters", [](std::uint32_t m) { return mf::mp4({.chapterSamples = 100 * m}); }, true, true, 0.5, 32 * kMB},
        {"chapters past the bound", [](std::uint32_t m) { return mf::mp4({.chapterSamples = 30000 * m}); }, false,
         false, 0.5, 16 * kMB},
        {"titles in languages of their own",
         [](std::uint32_t m) { return mf::mp4({.inMovie = mf::userDataStrings(80 * m, 200)}); }, true, true, 0.5,
         32 * kMB},
        {"titles past the bound", [](std::uint32_t m) { return mf::mp4({.inMovie = mf::userDataStrings(800 * m)}); },
         false, false, 0.5, 16 * kMB},
        // Two chapter tracks of 50 edits: 500 chapters each at n, 5,000
        // past the bound at 10n; of 1,024 samples and 64 edits each (the
        // 8 KB movie that took 28.6 s), 65,536 and 655,360.
        {"chapters repeated by their edits",
         [](std::uint32_t m) { return mf::mp4({.chapterSamples = 10 * m, .chapterTracks = 2, .chapterEdits = 50}); },
         true, false, 0.5, 32 * kMB},
        {"chapters repeated past the bound",
         [](std::uint32_t m) { return mf::mp4({.chapterSamples = 1024 * m, .chapterTracks = 2, .chapterEdits = 64}); },
         false, false, 0.5, 16 * kMB},
        // A minute and ten minutes of uncompressed sound at 48 kHz, in
        // chunks of a second: 2,813 and 28,125 packets.
        {"uncompressed sound by the minute",
         [](std::uint32_t m) {
             return mf::mp4({.soundFrames = 48000 * 60 * m, .soundRate = 48000, .soundChunkFrames = 48000});
         },
         true, true, 0.5, 32 * kMB},
    };
    knot_test::TempDir dir;
    for (const Family& family : families) {
        SCOPED_TRACE(family.name);
        std::map<std::size_t, std::string> paths;
        for (std::uint32_t m : {1u, 10u}) {
            const Bytes bytes = family.make(m);
            const std::string path = dir.file(std::to_string(m) + ".mp4");
            std::ofstream(path, std::ios::binary)
                .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
            paths[m] = path;
            const MovieHeaderCheck check = checkMovieHeaderOfFile(path);
            EXPECT_EQ(static_cast<bool>(check), m == 1 ? family.takenAtN : family.takenAt10N) << check.reason;
            // The open, walk and all, as the player does it.
            if (knot_test::kUnderThreadSanitizer) continue;  // a forked child may start no thread there
            const picture_families::Measured d = picture_families::measureInChild([&] {
                platform::LogCapture quiet;
                return static_cast<bool>(MovieDecoder::open(path));
            });
            ASSERT_TRUE(d.ended);
            std::printf("%-36s %4s %s %7.3f s %6.1f MB\n", family.name, m == 1 ? "n" : "10n",
                        d.decoded ? "opened" : "refused", d.cpuSeconds, static_cast<double>(d.grownBytes) / kMB);
            EXPECT_EQ(d.decoded, m == 1 ? family.takenAtN : family.takenAt10N);
            EXPECT_LE(d.cpuSeconds, knot_test::childCpuBudget(family.cpuSeconds));
            EXPECT_LE(d.grownBytes, family.bytes) << d.grownBytes / kMB << " MB";
        }
        knot_test::expectLinear({1, 10}, [&](std::size_t m) { (void)checkMovieHeaderOfFile(paths.at(m)); });
    }
}

// Uncompressed sound declares a sample for each frame of sound, which the
// demuxer reads in packets of up to 1,024 frames: the walk counts the
// packets, so that a minute or an hour of it is taken; compressed sound
// described a sample a frame counts a packet for every 160 frames. Where the
// demuxer would index the track sample by sample (another handler makes it
// no sound track, a second time table, a handler hidden in a description),
// each frame counts. Before the walk counted packets, every QuickTime movie
// with more than 23.8 s of uncompressed sound at 44.1 kHz was refused.
TEST(MovieHeaderTest, CountsTheSoundPacketsTheDemuxerMakesOfUncompressedSound) {
    // The movie with `box` at the end of its sound track (its third track
    // box: the picture track comes first).
    auto inSoundTrack = [](const mf::Mp4Shape& shape, const std::vector<const char*>& path, const Bytes& box) {
        Bytes movie = mf::mp4(shape);
        // Past the first track: the walk's helper takes the first box of a
        // kind, so the picture track is renamed while the box goes in.
        std::size_t first = 0;
        for (std::size_t at = 0; at + 4 <= movie.size(); ++at)
            if (std::memcmp(&movie[at], "trak", 4) == 0) {
                first = at;
                break;
            }
        std::memcpy(&movie[first], "skip", 4);
        Bytes out = insertInto(movie, path, box);
        if (!out.empty()) std::memcpy(&out[first], "trak", 4);
        return out;
    };
    // The sample-to-chunk table's one run, made to start at chunk `first`.
    auto runFrom = [](Bytes movie, std::uint32_t chunkFrames, std::uint32_t first) {
        const Bytes run = concat({u32(1), u32(1), u32(chunkFrames), u32(1)});
        for (std::size_t at = 0; at + run.size() <= movie.size(); ++at)
            if (std::equal(run.begin(), run.end(), movie.begin() + static_cast<std::ptrdiff_t>(at))) {
                for (int i = 0; i < 4; ++i) movie[at + 4 + i] = static_cast<std::uint8_t>(first >> (8 * (3 - i)));
                return movie;
            }
        return Bytes{};
    };
    const mf::Mp4Shape minute{.soundFrames = 44100 * 60, .soundRate = 44100};
    const mf::Mp4Shape hour{.soundFrames = 48000u * 3600, .soundRate = 48000, .soundChunkFrames = 48000};
    const mf::Mp4Shape compressed{
        .soundFrames = 8000u * 3600, .soundRate = 8000, .soundChunkFrames = 8000, .soundFormat = "agsm"};
    using Case = CountedCase;
    const Case cases[] = {
        {"a minute at 44.1 kHz in chunks of 1,024 frames", mf::mp4(minute), nullptr, 8 + 2584},
        {"an hour at 48 kHz in chunks of a second", mf::mp4(hour), nullptr, 8 + 3600 * 47},
        {"an hour of compressed sound a sample a frame", mf::mp4(compressed), nullptr, 8 + 3600 * 50},
        {"its runs out of order", runFrom(mf::mp4(minute), 1024, 0), nullptr, 8 + 2584},
        {"its run starting past its chunks", runFrom(mf::mp4(minute), 1024, 3000), "start past its 2584 chunks"},
        {"made a picture track by a later handler", inSoundTrack(minute, {"moov", "trak", "mdia"}, handler("vide")),
         "samples, more than"},
        {"with a second time table",
         inSoundTrack(minute, {"moov", "trak", "mdia", "minf", "stbl"},
                      mf::fullBox("stts", 0, concat({u32(1), u32(44100 * 60), u32(1)}))),
         "samples, more than"},
    };
    knot_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_FALSE(c.bytes.empty()) << "the box has a place in the movie";
        const MovieHeaderCheck check = walked(dir.file("movie"), c.bytes);
        if (!walkedAsExpected(check, c.refusal) || c.refusal) continue;
        EXPECT_EQ(check.header->samples, c.samples);
    }
}

// A chapter track's samples are chapters once for each of its edits, as
// the demuxer makes them: the bound counts the samples times the edits.
// Before it did, an 8 KB movie of two chapter tracks of 1,024 samples and
// 64 edits each (131,072 chapters) took the demuxer 28.6 s to open.
TEST(MovieHeaderTest, CountsAChapterTracksSamplesOnceForEachOfItsEdits) {
    constexpr auto kChapters = static_cast<std::uint32_t>(kMovieMaxChapters);
    struct Case {
        const char* name;
        mf::Mp4Shape shape;
        const char* refusal;  // nullptr: taken
    };
    const Case cases[] = {
        {"samples times edits at the bound", {.chapterSamples = kChapters / 64, .chapterEdits = 64}, nullptr},
        {"samples times edits past the bound",
         {.chapterSamples = kChapters / 64 + 1, .chapterEdits = 64},
         "declares 1088 chapters, more than 1024"},
        {"two tracks at the bound",
         {.chapterSamples = kChapters / 64, .chapterTracks = 2, .chapterEdits = 64},
         nullptr},
        {"two tracks of 1,024 samples and 64 edits",
         {.chapterSamples = 1024, .chapterTracks = 2, .chapterEdits = 64},
         "declares 65536 chapters"},
    };
    knot_test::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        walkedAsExpected(walked(dir.file("movie"), mf::mp4(c.shape)), c.refusal);
    }
}

// The movie fuzz target's seeds in MP4 and QuickTime movies
// (fuzz/make-movie-corpus), with their metadata, chapters, time codes,
// fragments, indexes and sample groups, are all within the bounds.
TEST(MovieHeaderTest, TakesEverySeedMovie) {
    const std::filesystem::path corpus =
        knot_test::fixturesDir().parent_path().parent_path() / "fuzz/corpus/fuzz_movie";
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
        const std::string extension = entry.path().extension().string();
        if (extension != ".mp4" && extension != ".mov" && extension != ".m4a") continue;
        SCOPED_TRACE(entry.path().filename().string());
        const MovieHeaderCheck check = checkMovieHeaderOfFile(entry.path().string());
        ASSERT_TRUE(check) << check.reason;
        EXPECT_GT(check.header->samples, 0u);
        ++seen;
    }
    EXPECT_GT(seen, 0) << "no seed movie in " << corpus;
}

}  // namespace movie_header_test_cpp
