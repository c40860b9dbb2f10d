#include "platform/media/MovieHeader.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/TestSupport.h"
#include "tests/platform/media/MovieFamilies.h"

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

    struct Case {
        const char* name;
        Bytes bytes;
        const char* refusal;  // nullptr: taken
        std::uint64_t samples = 0;
    };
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
        const std::string path = dir.file("movie");
        std::ofstream(path, std::ios::binary | std::ios::trunc)
            .write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
        const MovieHeaderCheck check = checkMovieHeaderOfFile(path);
        if (c.refusal) {
            EXPECT_FALSE(check);
            EXPECT_NE(check.reason.find(c.refusal), std::string::npos) << check.reason;
            continue;
        }
        ASSERT_TRUE(check) << check.reason;
        if (check.header->container == MovieContainer::RawVideo) {
            EXPECT_EQ(check.header->width, 160u);
            EXPECT_EQ(check.header->height, 96u);
        } else {
            EXPECT_EQ(check.header->samples, c.samples);
        }
    }
    EXPECT_FALSE(checkMovieHeaderOfFile(dir.file("missing")));
}

}  // namespace movie_header_test_cpp
