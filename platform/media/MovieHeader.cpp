#include "platform/media/MovieHeader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include "platform/media/DescriptorInput.h"

namespace platform {

namespace {

std::uint32_t be16(const std::uint8_t* p) { return (std::uint32_t(p[0]) << 8) | p[1]; }
std::uint32_t be32(const std::uint8_t* p) { return (be16(p) << 16) | be16(p + 2); }
std::uint64_t be64(const std::uint8_t* p) { return (std::uint64_t(be32(p)) << 32) | be32(p + 4); }

constexpr int kMaxDepth = 16;
// Tables are read in blocks of this many bytes.
constexpr std::size_t kBlock = 64 * 1024;
// The most a chapter's title costs the demuxer: a length of 16 bits, then
// the title.
constexpr std::uint64_t kMostTitleBytes = 2 + 65535;
// A track's sample descriptions (a codec's settings: a few hundred bytes).
constexpr std::uint64_t kMaxDescriptionBytes = 1 << 20;
// A file type box: a few brands of four bytes each.
constexpr std::uint64_t kMaxFileTypeBytes = 4096;
// The boxes of the top level but the samples' (the movie box, its
// fragments, indexes and metadata), all of which the walk looks through for
// the names of tracks and runs: an hour's tables and fragments take some
// megabytes.
constexpr std::uint64_t kMaxNamedBytes = 4 * kMovieMaxHeaderBytes;

using Type = std::array<char, 4>;

bool is(const Type& t, const char* name) { return std::memcmp(t.data(), name, 4) == 0; }
bool isAny(const Type& t, std::initializer_list<const char*> names) {
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return is(t, n); });
}
std::string name(const Type& t) {
    std::string s(t.begin(), t.end());
    for (char& c : s)
        if (c < 0x20 || c > 0x7E) c = '?';
    return s;
}

// Sums saturate: a sum past the bounds is refused all the same.
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

class File {
public:
    explicit File(const std::string& path) : File(::open(path.c_str(), O_RDONLY | O_CLOEXEC), true) {}
    // Reads through `fd`, which it closes when `owned`.
    File(int fd, bool owned) : _fd(fd), _owned(owned), _reads(fd) {
        struct stat st {};
        if (_fd >= 0 && ::fstat(_fd, &st) == 0 && S_ISREG(st.st_mode)) _size = static_cast<std::uint64_t>(st.st_size);
    }
    ~File() {
        if (_fd >= 0 && _owned) ::close(_fd);
    }
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool isOpen() const { return _fd >= 0; }
    std::uint64_t size() const { return _size; }

    // `n` bytes at `offset`; false when fewer are there. Small reads come
    // from a block read ahead, so that walking many small boxes costs a
    // read a block rather than one a box.
    bool read(std::uint64_t offset, std::uint8_t* into, std::size_t n) {
        if (offset > _size || n > _size - offset) return false;
        if (n > kCache) return readFile(offset, into, n);
        if (offset < _cachedAt || offset + n > _cachedAt + _cached.size()) {
            _cached.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kCache, _size - offset)));
            if (!readFile(offset, _cached.data(), _cached.size())) {
                _cached.clear();
                return false;
            }
            _cachedAt = offset;
        }
        std::memcpy(into, _cached.data() + (offset - _cachedAt), n);
        return true;
    }

private:
    static constexpr std::size_t kCache = 4096;

    bool readFile(std::uint64_t offset, std::uint8_t* into, std::size_t n) {
        std::size_t done = 0;
        while (done < n) {
            const ssize_t got = _reads.read(into + done, n - done, static_cast<std::int64_t>(offset + done));
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    int _fd = -1;
    bool _owned = true;
    MovieFileReads _reads;
    std::uint64_t _size = 0;
    std::vector<std::uint8_t> _cached;
    std::uint64_t _cachedAt = 0;
};

// The kinds a handler box gives a track, as the demuxer takes them.
enum class Kind { Unknown, Sound, Other };

// What one track's tables declare.
struct Track {
    std::uint32_t id = 0;       // tkhd
    std::uint64_t sizes = 0;    // stsz / stz2
    std::uint64_t times = 0;    // stts
    std::uint64_t offsets = 0;  // ctts
    std::uint64_t chunks = 0;   // stco / co64
    std::uint64_t edits = 0;    // elst
    // A track header of its own gave its number: one among the track's
    // own boxes, which the demuxer reads wherever it reads the track.
    bool numbered = false;
    int depth = 0;  // of the track's own boxes
    // Its sample sizes (stsz / stz2): one size for every sample, or a table
    // of `listed` entries of `bits` bits at `sizesAt` (the last table read).
    std::uint64_t sampleSize = 0;
    std::uint64_t sizesAt = 0, listed = 0;
    std::uint32_t bits = 0;
    // The sample-to-chunk tables, summed once the chunks are known.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> chunkRuns;  // payload offset, length
    // What decides how the demuxer indexes a sound track: its kind (the
    // last handler inside the track), its time tables (how many, and the
    // last one's entries and first duration), whether any size table lists
    // each sample's size, the fewest chunks of a chunk table that lists any,
    // and whether every sample description is of uncompressed sound, a
    // sample a frame.
    Kind kind = Kind::Unknown;
    std::uint32_t timeTables = 0;
    std::uint64_t timeEntries = 0;
    std::uint64_t firstTimeDuration = 0;
    bool sizesListed = false;
    std::uint64_t fewestChunks = 0;
    bool framesOnly = true;
    bool pictures = false;  // its handler's kind is pictures
};

class Walker {
public:
    explicit Walker(File& file) : _file(file) {}

    MovieHeaderCheck check() {
        if (!walkTop()) return {std::nullopt, _reason};
        MovieHeader header;
        header.container = MovieContainer::MP4;
        header.tracks = static_cast<std::uint32_t>(_tracks.size());
        std::uint64_t index = 0;
        std::uint64_t samples = _fragmentSamples;
        std::vector<std::uint64_t> declaredOf;
        for (Track& t : _tracks) {
            std::uint64_t declared = 0;
            if (indexedByChunks(t)) {
                if (!soundChunkPackets(t, declared)) return {std::nullopt, _reason};
                declared = std::max({declared, t.sizesListed ? t.sizes : 0, t.offsets});
            } else {
                std::uint64_t perChunk = 0;
                for (const auto& [at, length] : t.chunkRuns)
                    if (!sumChunkRuns(at, length, t.chunks, perChunk)) return {std::nullopt, _reason};
                declared = std::max({t.sizes, t.times, t.offsets, perChunk});
            }
            declaredOf.push_back(declared);
            samples = add(samples, declared);
            index = add(index, mul(declared, std::max<std::uint64_t>(t.edits, 1)));
        }
        // A fragment's samples belong to the track it names: one the movie
        // does not hold is looked for by the demuxer at length, fragment
        // after fragment.
        for (const std::uint32_t id : _fragmentTracks)
            if (std::none_of(_tracks.begin(), _tracks.end(), [&](const Track& t) { return t.numbered && t.id == id; }))
                return {std::nullopt, "A fragment of track " + std::to_string(id) + ", which the movie does not hold"};
        // For each run of samples in a fragment the demuxer looks for the
        // run's place among the fragments it has indexed: 9,000 fragments of
        // a frame each took it 56 ms in all. Beside a track it made without
        // a number (no track header read in it) it looks at length, half a
        // second a run however small the movie, so such a track is refused
        // beside any run. The tracks it may make are counted by the names of
        // their boxes wherever those stand, in every box it may read boxes
        // in (a track box stood beside the movie box, in it, and in a movie
        // box within a box of the movie's), and each must be one the walk
        // read with a track header of its own; each run must be one the walk
        // read too.
        if (_fragments > 0 || _named.runs > 0) {
            const auto numbered = static_cast<std::uint64_t>(
                std::count_if(_tracks.begin(), _tracks.end(), [](const Track& t) { return t.numbered; }));
            if (_named.tracks > numbered) {
                const std::uint64_t unnumbered = _named.tracks - numbered;
                return {std::nullopt, std::to_string(unnumbered) + " track" + (unnumbered > 1 ? "s" : "") +
                                          " without a track header of its own, beside " + std::to_string(_named.runs) +
                                          " runs of samples in fragments: for each run the demuxer would look "
                                          "across the whole range of its index"};
            }
            if (_named.runs > _runs)
                return {std::nullopt, std::to_string(_named.runs - _runs) +
                                          " runs of samples in fragments in boxes the walk does not read"};
        }
        // Each entry of a chapter track's index is a chapter, which the
        // demuxer makes as it opens the movie (reading its sample, a title
        // of up to 64 KB, unless the chapters are pictures) and keeps: each
        // of its samples once for each of its edits.
        std::uint64_t chapterBytes = 0;
        for (const std::uint32_t id : _chapterTracks) {
            std::uint64_t chapters = 0;
            for (std::size_t i = 0; i < _tracks.size(); ++i) {
                if (_tracks[i].id != id) continue;
                const std::uint64_t edits = std::max<std::uint64_t>(_tracks[i].edits, 1);
                chapters = add(chapters, mul(declaredOf[i], edits));
                std::uint64_t bytes = 0;
                if (!titleBytes(_tracks[i], declaredOf[i], bytes)) return {std::nullopt, _reason};
                chapterBytes = add(chapterBytes, mul(bytes, edits));
            }
            if (const auto fragments = _fragmentSamplesOf.find(id); fragments != _fragmentSamplesOf.end())
                chapters = add(chapters, fragments->second);
            if (const auto fragments = _fragmentBytesOf.find(id); fragments != _fragmentBytesOf.end())
                chapterBytes = add(chapterBytes, fragments->second);
            if (chapters > kMovieMaxChapters)
                return {std::nullopt, "Its chapter track " + std::to_string(id) + " declares " +
                                          std::to_string(chapters) + " chapters, more than " +
                                          std::to_string(kMovieMaxChapters)};
        }
        if (chapterBytes > kMovieMaxChapterBytes)
            return {std::nullopt, "Its chapters' titles take " + std::to_string(chapterBytes) + " bytes, more than " +
                                      std::to_string(kMovieMaxChapterBytes)};
        if (samples > kMovieMaxSamples)
            return {std::nullopt,
                    "Declares " + std::to_string(samples) + " samples, more than " + std::to_string(kMovieMaxSamples)};
        if (index > kMovieMaxIndexEntries)
            return {std::nullopt, "Its edits repeat its samples " + std::to_string(index) + " times, more than " +
                                      std::to_string(kMovieMaxIndexEntries)};
        header.samples = samples;
        return {header, ""};
    }

private:
    bool fail(const std::string& reason) {
        if (_reason.empty()) _reason = reason;
        return false;
    }

    bool counted() {
        return ++_boxes <= kMovieMaxBoxes || fail("More than " + std::to_string(kMovieMaxBoxes) + " boxes");
    }

    // The top level: the boxes of the whole file. The first must be one an
    // MP4 or QuickTime movie starts with; a box that runs past the end is
    // cut data, which plays as far as it goes unless it is the movie box.
    bool walkTop() {
        std::uint64_t at = 0;
        bool first = true;
        while (at + 8 <= _file.size()) {
            if (!counted()) return false;
            std::uint8_t h[16];
            if (!_file.read(at, h, 8)) return fail("Cannot be read");
            Type type;
            std::memcpy(type.data(), h + 4, 4);
            std::uint64_t size = be32(h), header = 8;
            if (size == 1) {
                if (!_file.read(at + 8, h + 8, 8)) break;
                size = be64(h + 8);
                header = 16;
            } else if (size == 0) {
                size = _file.size() - at;
            }
            if (first && !isAny(type, {"ftyp", "moov", "mdat", "free", "skip", "wide", "pnot", "styp", "sidx", "uuid"}))
                return fail("Not an MP4 or QuickTime movie");
            first = false;
            if (size < header) return fail("A box of " + std::to_string(size) + " bytes");
            const bool cut = size > _file.size() - at;
            // Every box but the samples' and the padding's may hold boxes
            // the demuxer reads.
            if (!isAny(type, {"mdat", "free", "skip", "wide"}) && !countNames(at, std::min(at + size, _file.size())))
                return false;
            if (is(type, "moov") || is(type, "moof")) {
                if (cut) return fail("The " + name(type) + " box is cut short");
                if (size > kMovieMaxHeaderBytes)
                    return fail("A " + name(type) + " box of " + std::to_string(size) + " bytes, more than " +
                                std::to_string(kMovieMaxHeaderBytes));
                if (is(type, "moov") && _movies++ > 0) return fail("More than one movie box");
                if (is(type, "moof")) ++_fragments;
                if (!walk(at + header, at + size, 1, is(type, "moof"))) return false;
            } else if (is(type, "sidx")) {
                if (!cut && !visit(type, at + header, at + size, 1, false)) return false;
            } else if (isAny(type, {"cmov", "pssh"})) {
                return visit(type, at + header, at + size, 1, false);
            } else if (isAny(type, {"ftyp", "styp"})) {
                if (size > kMaxFileTypeBytes)
                    return fail("A " + name(type) + " box of " + std::to_string(size) + " bytes, more than " +
                                std::to_string(kMaxFileTypeBytes));
            } else if (isAny(type, {"meta", "udta", "uuid", "mfra", "trak", "mvex", "emsg"})) {
                // The demuxer reads these wherever they stand, the top level
                // too, and sizes what it keeps from their counts as it does
                // inside the movie box: they are held to the same bounds.
                if (!cut && size > kMovieMaxHeaderBytes)
                    return fail("A " + name(type) + " box of " + std::to_string(size) + " bytes, more than " +
                                std::to_string(kMovieMaxHeaderBytes));
                if (!visit(type, at + header, std::min(at + size, _file.size()), 1, false)) return false;
            }
            if (cut) break;
            at += size;
        }
        if (_movies == 0) return fail("No movie box");
        return true;
    }

    // The boxes in [begin, end). A child that runs past its parent is cut
    // at the parent's end, as the demuxer does; one too small for its
    // header ends the list.
    bool walk(std::uint64_t begin, std::uint64_t end, int depth, bool fragment, std::uint64_t* children = nullptr) {
        if (depth > kMaxDepth) return fail("Boxes nested more than " + std::to_string(kMaxDepth) + " deep");
        std::uint64_t at = begin;
        while (at + 8 <= end) {
            if (!counted()) return false;
            if (children) ++*children;
            std::uint8_t h[16];
            if (!_file.read(at, h, 8)) return fail("Cannot be read");
            Type type;
            std::memcpy(type.data(), h + 4, 4);
            std::uint64_t size = be32(h), header = 8;
            if (size == 1) {
                if (at + 16 > end || !_file.read(at + 8, h + 8, 8)) break;
                size = be64(h + 8);
                header = 16;
            } else if (size == 0) {
                size = end - at;
            }
            if (size < header) break;
            size = std::min(size, end - at);
            if (!visit(type, at + header, at + size, depth, fragment)) return false;
            at += size;
        }
        return true;
    }

    Track* current() { return _tracks.empty() ? nullptr : &_tracks.back(); }

    // Reads the full box header (version and flags) and `n` more bytes.
    template <std::size_t N>
    bool fields(std::uint64_t at, std::uint64_t end, std::uint8_t (&into)[N], std::size_t n, const Type& type) {
        static_assert(N >= 32);
        if (n > N) return fail("The " + name(type) + " box is read past its fields");
        if (end - at < n || !_file.read(at, into, n)) return fail("The " + name(type) + " box is cut short");
        return true;
    }

    // Whether `count` entries of `each` bytes fit in [at, end).
    bool fits(std::uint64_t count, std::uint64_t each, std::uint64_t at, std::uint64_t end, const Type& type) {
        if (mul(count, each) <= end - at) return true;
        return fail("The " + name(type) + " box declares " + std::to_string(count) +
                    " entries, more than its bytes hold");
    }

    // The sum of the first counts of `count` entries of eight bytes at `at`.
    bool sumCounts(std::uint64_t at, std::uint64_t count, std::uint64_t& sum) {
        std::vector<std::uint8_t> block(kBlock);
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t n = std::min<std::uint64_t>(count - done, kBlock / 8);
            if (!_file.read(at + done * 8, block.data(), n * 8)) return fail("Cannot be read");
            for (std::uint64_t i = 0; i < n; ++i) sum = add(sum, be32(&block[i * 8]));
            done += n;
        }
        return true;
    }

    // The bytes the demuxer reads and keeps of the titles of a chapter
    // track of `samples` samples: each sample's size, up to the longest
    // title it reads (a length of 16 bits, then the title). Of pictures it
    // reads the first alone, as a cover.
    bool titleBytes(const Track& t, std::uint64_t samples, std::uint64_t& bytes) {
        if (t.pictures) return true;
        if (t.listed == 0) {
            bytes = mul(samples, std::min(t.sampleSize, kMostTitleBytes));
            return true;
        }
        if (t.bits < 8) {
            bytes = mul(t.listed, (std::uint64_t{1} << t.bits) - 1);
            return true;
        }
        return sumTitleBytes(t.sizesAt, t.listed, t.bits / 8, 0, t.bits, bytes);
    }

    // The sizes of `count` entries of `each` bytes at `at`, each a number of
    // `bits` bits `offset` bytes into its entry, each at most a title's.
    bool sumTitleBytes(std::uint64_t at, std::uint64_t count, std::uint64_t each, std::uint64_t offset,
                       std::uint32_t bits, std::uint64_t& bytes) {
        if (each == 0 || offset + bits / 8 > each) return true;
        const std::uint64_t perBlock = kBlock / each;
        std::vector<std::uint8_t> block(static_cast<std::size_t>(perBlock * each));
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t n = std::min(count - done, perBlock);
            if (!_file.read(at + done * each, block.data(), static_cast<std::size_t>(n * each)))
                return fail("Cannot be read");
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint8_t* p = &block[static_cast<std::size_t>(i * each + offset)];
                const std::uint64_t size = bits == 32 ? be32(p) : bits == 16 ? be16(p) : p[0];
                bytes = add(bytes, std::min(size, kMostTitleBytes));
            }
            done += n;
        }
        return true;
    }

    // Whether the demuxer indexes the track's samples by the chunk rather
    // than one by one: uncompressed sound, whose only time table gives each
    // sample (a frame of sound) a duration of one. Such a track declares a
    // sample for each frame, 2.6 million in a minute at 44.1 kHz, and its
    // index holds a packet for each run of up to 1,024 of them.
    static bool indexedByChunks(const Track& t) {
        return t.kind == Kind::Sound && t.timeTables == 1 && t.timeEntries == 1 && t.firstTimeDuration == 1;
    }

    // The packets the demuxer makes of a track indexed by chunks: as many
    // for a chunk as runs of up to 1,024 frames fill its samples (of up to
    // 160 for a description of compressed sound, whose frames come in
    // packets of their own: 160 is the fewest a packet holds). Of its
    // sample-to-chunk tables the demuxer keeps the last; each is counted.
    bool soundChunkPackets(const Track& t, std::uint64_t& packets) {
        for (const auto& [at, length] : t.chunkRuns) {
            std::uint64_t n = 0;
            if (!soundChunkPacketsOf(t, at, length / 12, n)) return false;
            packets = std::max(packets, n);
        }
        return true;
    }

    // The same for the table of `count` runs at `at`. A table whose runs
    // each start after the one before, from the first chunk on, and name a
    // description, is counted run by run. The demuxer mends any other (a
    // run out of order takes the next one's place), after which its runs
    // still cover the chunks once: the chunks times the most samples a run
    // puts in a chunk bound it. A last run that would start past the
    // chunks (which the demuxer counts by wrapping around) is refused.
    bool soundChunkPacketsOf(const Track& t, std::uint64_t at, std::uint64_t count, std::uint64_t& packets) {
        if (t.chunks == 0 || count == 0) return true;  // no packets at all
        const std::uint64_t perPacket = t.framesOnly ? 1024 : 160;
        auto packetsOf = [&](std::uint64_t samples) { return (samples + perPacket - 1) / perPacket; };
        std::uint64_t mostSamples = 1, lastFirst = 0, previous = 0, previousSamples = 0, exact = 0;
        bool ordered = true;
        std::vector<std::uint8_t> block(kBlock / 12 * 12);
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t n = std::min<std::uint64_t>(count - done, kBlock / 12);
            if (!_file.read(at + done * 12, block.data(), n * 12)) return fail("Cannot be read");
            for (std::uint64_t i = 0; i < n; ++i) {
                // Read as the demuxer reads them, as signed numbers.
                const auto first = static_cast<std::int32_t>(be32(&block[i * 12]));
                const auto samples = static_cast<std::int32_t>(be32(&block[i * 12 + 4]));
                const auto description = static_cast<std::int32_t>(be32(&block[i * 12 + 8]));
                const std::uint64_t f = first > 0 ? static_cast<std::uint64_t>(first) : 0;
                if (f <= previous || samples < 1 || description < 1) ordered = false;
                if (done + i > 0) exact = add(exact, mul(f - std::min(f, previous), packetsOf(previousSamples)));
                previous = f;
                previousSamples = samples > 0 ? static_cast<std::uint64_t>(samples) : 0;
                lastFirst = std::max(lastFirst, f);
                mostSamples = std::max(mostSamples, previousSamples);
            }
            done += n;
        }
        // The last run starts at its own first chunk, or at its place in the
        // table or after the run before it, where the demuxer mends it.
        const std::uint64_t latestStart = ordered ? previous : std::max(lastFirst + 1, count);
        if (latestStart > t.fewestChunks + 1)
            return fail("A sound track's chunk runs start past its " + std::to_string(t.fewestChunks) + " chunks");
        packets = ordered ? add(exact, mul(t.chunks + 1 - previous, packetsOf(previousSamples)))
                          : mul(t.chunks, packetsOf(mostSamples));
        return true;
    }

    // The samples the sample-to-chunk table at [at, at + length) puts in
    // `chunks` chunks: each run of chunks up to the next run's first.
    bool sumChunkRuns(std::uint64_t at, std::uint64_t length, std::uint64_t chunks, std::uint64_t& sum) {
        const std::uint64_t count = length / 12;
        std::vector<std::uint8_t> block(kBlock / 12 * 12 + 12);
        std::uint64_t first = 0, perChunk = 0;
        bool started = false;
        for (std::uint64_t done = 0; done < count;) {
            const std::uint64_t n = std::min<std::uint64_t>(count - done, kBlock / 12);
            if (!_file.read(at + done * 12, block.data(), n * 12)) return fail("Cannot be read");
            for (std::uint64_t i = 0; i < n; ++i) {
                const std::uint64_t next = be32(&block[i * 12]);
                if (started && next > first)
                    sum = add(sum, mul(std::min(next, chunks + 1) - std::min(first, chunks + 1), perChunk));
                first = next;
                perChunk = be32(&block[i * 12 + 4]);
                started = true;
            }
            done += n;
        }
        if (started && chunks + 1 > first) sum = add(sum, mul(chunks + 1 - first, perChunk));
        return true;
    }

    bool visit(const Type& type, std::uint64_t at, std::uint64_t end, int depth, bool fragment) {
        std::uint8_t f[32];  // the longest fixed fields read: a segment index's of version 1
        if (isAny(type, {"moov", "trak", "mdia", "minf", "stbl", "edts", "dinf", "mvex", "udta", "traf", "mfra", "moof",
                         "gmhd", "tapt"})) {
            if (is(type, "trak")) {
                if (fragment) return fail("A track inside a fragment");
                if (_tracks.size() >= kMovieMaxTracks)
                    return fail("More than " + std::to_string(kMovieMaxTracks) + " tracks");
                _tracks.emplace_back().depth = depth + 1;
                ++_inTrack;
                const bool walked = walk(at, end, depth + 1, fragment);
                --_inTrack;
                return walked;
            }
            if (fragment && is(type, "moov")) return fail("A movie box inside a fragment");
            if (is(type, "udta")) return walkUserData(at, end, depth, fragment);
            return walk(at, end, depth + 1, fragment);
        }
        if (is(type, "meta")) return walkMeta(at, end, depth, fragment);
        if (is(type, "cmov")) return fail("A compressed movie box");
        if (isAny(type, {"senc", "saiz", "saio", "pssh", "tenc", "sinf", "encv", "enca"}))
            return fail("An encrypted movie");
        if (fragment && is(type, "uuid")) return fail("A fragment with a box of its own kind");
        Track* track = current();
        if (is(type, "tkhd")) {
            // Its number follows the times, of 4 bytes each in version 0, of 8 in 1.
            if (!fields(at, end, f, 1, type)) return false;
            const std::size_t n = f[0] == 1 ? 24 : 16;
            if (!fields(at, end, f, n, type)) return false;
            if (!track || fragment) return true;
            // The demuxer keeps a track's number as a signed one: past the
            // signed range no fragment finds its track, and the demuxer
            // looks for it at length for every one.
            track->id = be32(f + n - 4);
            track->numbered = track->numbered || depth == track->depth;
            if (track->id > static_cast<std::uint32_t>(INT32_MAX))
                return fail("A track numbered " + std::to_string(track->id) + ", past what a track may be");
            return true;
        }
        if (is(type, "hdlr")) {
            // The handler's kind after its version and a component type. The
            // demuxer takes the last one it reads in the track, wherever it
            // stands there (in a metadata box too). A kind that may make the
            // track anything but sound counts as another.
            if (end - at < 12) return true;
            if (!fields(at, end, f, 12, type)) return false;
            if (track && _inTrack > 0 && !fragment) {
                const Type kind = {char(f[8]), char(f[9]), char(f[10]), char(f[11])};
                if (is(kind, "soun"))
                    track->kind = Kind::Sound;
                else if (isAny(kind, {"vide", "subp", "clcp", "m1a "}))
                    track->kind = Kind::Other;
                track->pictures = is(kind, "vide");
            }
            return true;
        }
        if (is(type, "tfhd")) {
            if (!fields(at, end, f, 8, type)) return false;
            _fragmentTrack = be32(f + 4);
            _fragmentTracks.insert(_fragmentTrack);
            // A default size for its samples, after the data offset and the
            // description's number where the flags say they are there.
            const std::uint32_t flags = be32(f) & 0xFFFFFF;
            const std::size_t sizeAt = 8 + (flags & 0x1 ? 8 : 0) + (flags & 0x2 ? 4 : 0) + (flags & 0x8 ? 4 : 0);
            _fragmentSampleSize.reset();
            if ((flags & 0x10) && fields(at, end, f, sizeAt + 4, type)) _fragmentSampleSize = be32(f + sizeAt);
            return (flags & 0x10) == 0 || _fragmentSampleSize.has_value();
        }
        if (is(type, "stsz")) {
            if (!fields(at, end, f, 12, type)) return false;
            const std::uint64_t count = be32(f + 8);
            if (be32(f + 4) == 0 && !fits(count, 4, at + 12, end, type)) return false;
            if (track) {
                track->sizes = std::max(track->sizes, count);
                if (be32(f + 4) == 0) track->sizesListed = true;
                track->sampleSize = be32(f + 4);
                track->sizesAt = at + 12;
                track->listed = be32(f + 4) == 0 ? count : 0;
                track->bits = 32;
            }
            return true;
        }
        if (is(type, "stz2")) {
            if (!fields(at, end, f, 12, type)) return false;
            const std::uint64_t count = be32(f + 8), bits = f[7];
            if (bits != 4 && bits != 8 && bits != 16)
                return fail("The stz2 box has fields of " + std::to_string(bits) + " bits");
            if (!fits((count * bits + 7) / 8, 1, at + 12, end, type)) return false;
            if (track) {
                track->sizes = std::max(track->sizes, count);
                track->sizesListed = true;
                track->sampleSize = 0;
                track->sizesAt = at + 12;
                track->listed = count;
                track->bits = static_cast<std::uint32_t>(bits);
            }
            return true;
        }
        if (isAny(type, {"stts", "ctts"})) {
            if (!fields(at, end, f, 8, type)) return false;
            const std::uint64_t count = be32(f + 4);
            std::uint64_t sum = 0;
            if (!fits(count, 8, at + 8, end, type) || !sumCounts(at + 8, count, sum)) return false;
            if (track) (is(type, "stts") ? track->times : track->offsets) = sum;
            if (track && is(type, "stts")) {
                ++track->timeTables;
                track->timeEntries = count;
                std::uint8_t entry[8] = {};
                if (count > 0 && !_file.read(at + 8, entry, 8)) return fail("Cannot be read");
                track->firstTimeDuration = count > 0 ? be32(entry + 4) : 0;
            }
            return true;
        }
        if (is(type, "stsc")) {
            if (!fields(at, end, f, 8, type)) return false;
            const std::uint64_t count = be32(f + 4);
            if (!fits(count, 12, at + 8, end, type)) return false;
            if (track) track->chunkRuns.emplace_back(at + 8, count * 12);
            return true;
        }
        if (isAny(type, {"stco", "co64"})) {
            if (!fields(at, end, f, 8, type)) return false;
            const std::uint64_t count = be32(f + 4);
            if (!fits(count, is(type, "stco") ? 4 : 8, at + 8, end, type)) return false;
            if (track) track->chunks = std::max(track->chunks, count);
            if (track && count > 0)
                track->fewestChunks = track->fewestChunks ? std::min(track->fewestChunks, count) : count;
            return true;
        }
        if (isAny(type, {"stss", "stps"})) {
            if (!fields(at, end, f, 8, type)) return false;
            return bounded(be32(f + 4), 4, 8, at, end, kMovieMaxSamples, type);
        }
        if (is(type, "sbgp")) {
            const bool v1 = end - at >= 1 && fields(at, end, f, 1, type) && f[0] == 1;
            const std::size_t n = v1 ? 16 : 12;
            if (!fields(at, end, f, n, type)) return false;
            return bounded(be32(f + n - 4), 8, n, at, end, kMovieMaxSamples, type);
        }
        if (is(type, "sgpd")) {
            // Version 0: the kind and the count; later ones put a default
            // length (version 1: each entry's, or a length before each
            // entry when 0) or a default index between them.
            if (!fields(at, end, f, 1, type)) return false;
            const bool v0 = f[0] == 0;
            if (!fields(at, end, f, v0 ? 12 : 16, type)) return false;
            const std::uint64_t length = be32(f + 8);
            const std::uint64_t each = v0 || f[0] > 1 ? 1 : (length ? length : 4);
            return bounded(be32(f + (v0 ? 8 : 12)), each, v0 ? 12 : 16, at, end, kMovieMaxSamples, type);
        }
        if (is(type, "elst")) {
            if (!fields(at, end, f, 8, type)) return false;
            const std::uint64_t count = be32(f + 4);
            if (!fits(count, f[0] == 1 ? 20 : 12, at + 8, end, type)) return false;
            if (count > kMovieMaxEdits)
                return fail(std::to_string(count) + " edits, more than " + std::to_string(kMovieMaxEdits));
            if (track) track->edits = std::max(track->edits, count);
            return true;
        }
        if (is(type, "stsd")) {
            if (!fields(at, end, f, 8, type)) return false;
            if (!bounded(be32(f + 4), 8, 8, at, end, kMovieMaxDescriptions, type)) return false;
            if (end - at > kMaxDescriptionBytes)
                return fail("Sample descriptions of " + std::to_string(end - at) + " bytes, more than " +
                            std::to_string(kMaxDescriptionBytes));
            if (track && !framesOnlyDescriptions(at + 8, end)) track->framesOnly = false;
            return scanSampleDescriptions(at + 8, end);
        }
        if (is(type, "trun")) {
            if (!fields(at, end, f, 8, type)) return false;
            const std::uint32_t flags = be32(f) & 0xFFFFFF;
            const std::uint64_t count = be32(f + 4);
            const std::uint64_t first = 8 + (flags & 0x1 ? 4 : 0) + (flags & 0x4 ? 4 : 0);
            const std::uint64_t each = 4 * static_cast<std::uint64_t>(__builtin_popcount(flags & 0xF00));
            if (first > end - at || !fits(count, each, at + first, end, type)) return false;
            _fragmentSamples = add(_fragmentSamples, count);
            ++_runs;
            if (!fragment) return true;
            _fragmentSamplesOf[_fragmentTrack] = add(_fragmentSamplesOf[_fragmentTrack], count);
            // What its samples would cost as chapters: the sizes it lists,
            // or the fragment's default, or the track's.
            std::uint64_t bytes = 0;
            if (flags & 0x200) {
                const std::uint64_t sizeAt = (flags & 0x100) ? 4 : 0;
                if (!sumTitleBytes(at + first, count, each, sizeAt, 32, bytes)) return false;
            } else {
                const auto defaults = _trackDefaultSizes.find(_fragmentTrack);
                const std::uint64_t size = _fragmentSampleSize                    ? *_fragmentSampleSize
                                           : defaults != _trackDefaultSizes.end() ? defaults->second
                                                                                  : kMostTitleBytes;
                bytes = mul(count, std::min(size, kMostTitleBytes));
            }
            _fragmentBytesOf[_fragmentTrack] = add(_fragmentBytesOf[_fragmentTrack], bytes);
            return true;
        }
        if (is(type, "sidx")) {
            if (!fields(at, end, f, 1, type)) return false;
            const std::size_t n = f[0] == 0 ? 24 : 32;
            if (!fields(at, end, f, n, type)) return false;
            const std::uint64_t count = be16(f + n - 2);
            if (!fits(count, 12, at + n, end, type)) return false;
            _fragmentSamples = add(_fragmentSamples, count);
            return true;
        }
        return visitCounted(type, at, end, depth, fragment);
    }

    // A count checked against the entries its box's bytes hold (each at
    // least `each` bytes from `first`) and against `bound`.
    bool bounded(std::uint64_t count, std::uint64_t each, std::uint64_t first, std::uint64_t at, std::uint64_t end,
                 std::uint64_t bound, const Type& type) {
        if (first > end - at || !fits(count, each, at + first, end, type)) {
            return first > end - at ? fail("The " + name(type) + " box is cut short") : false;
        }
        if (count <= bound) return true;
        return fail("The " + name(type) + " box declares " + std::to_string(count) + " entries, more than " +
                    std::to_string(bound));
    }

    // The other boxes the demuxer sizes a table from a count in: metadata,
    // references, per-sample flags and groups, fragment indexes, chapters.
    bool visitCounted(const Type& type, std::uint64_t at, std::uint64_t end, int depth, bool fragment) {
        std::uint8_t f[32];
        if (is(type, "keys")) {
            // Each key is a box of its own, eight bytes at least.
            if (!fields(at, end, f, 8, type)) return false;
            return bounded(be32(f + 4), 8, 8, at, end, kMovieMaxMetadataItems, type);
        }
        if (is(type, "ilst")) return walkEntries(type, at, end, depth, fragment);
        if (is(type, "chpl")) {
            // Chapters: a time of eight bytes and a title's length at least.
            if (!fields(at, end, f, 1, type)) return false;
            const std::size_t n = f[0] == 1 ? 9 : 5;
            if (!fields(at, end, f, n, type)) return false;
            return bounded(f[n - 1], 9, n, at, end, UINT64_MAX, type);
        }
        if (is(type, "dref")) {
            // Each reference a full box of twelve bytes at least.
            if (!fields(at, end, f, 8, type)) return false;
            return bounded(be32(f + 4), 12, 8, at, end, kMovieMaxReferences, type);
        }
        if (is(type, "tref")) {
            // Its boxes list tracks by number, four bytes each.
            _inReferences = true;
            const bool walked = walk(at, end, depth + 1, fragment);
            _inReferences = false;
            return walked;
        }
        if (_inReferences) {
            const std::uint64_t ids = (end - at) / 4;
            if (ids > kMovieMaxReferences)
                return fail("The " + name(type) + " box names " + std::to_string(ids) + " tracks, more than " +
                            std::to_string(kMovieMaxReferences));
            if (is(type, "chap")) return chapterReferences(at, ids);
            return true;
        }
        if (is(type, "trex")) {
            if (++_trackDefaults > kMovieMaxTracks)
                return fail("More than " + std::to_string(kMovieMaxTracks) + " trex boxes");
            // The track's default sample size, after its number, description
            // and duration.
            if (end - at >= 20 && fields(at, end, f, 20, type)) _trackDefaultSizes[be32(f + 4)] = be32(f + 16);
            return true;
        }
        if (is(type, "stsh")) {
            if (!fields(at, end, f, 8, type)) return false;
            return bounded(be32(f + 4), 8, 8, at, end, kMovieMaxSamples, type);
        }
        if (is(type, "padb")) {
            if (!fields(at, end, f, 8, type)) return false;
            const std::uint64_t count = be32(f + 4);
            return bounded((count + 1) / 2, 1, 8, at, end, kMovieMaxSamples / 2, type);
        }
        if (is(type, "sdtp")) {
            // A byte for each sample, as many as its bytes.
            if (!fields(at, end, f, 4, type)) return false;
            return bounded(end - at - 4, 1, 4, at, end, kMovieMaxSamples, type);
        }
        if (is(type, "subs")) return visitSubSamples(type, at, end);
        if (is(type, "tfra")) {
            if (!fields(at, end, f, 16, type)) return false;
            const std::uint32_t sizes = be32(f + 8);
            const std::uint64_t each =
                (f[0] == 1 ? 16 : 8) + ((sizes >> 4) & 3) + 1 + ((sizes >> 2) & 3) + 1 + (sizes & 3) + 1;
            return bounded(be32(f + 12), each, 16, at, end, kMovieMaxSamples, type);
        }
        return true;
    }

    // A box of metadata entries (an item list, user data): each entry is a
    // key the demuxer keeps in a dictionary it searches in full for each
    // new one, so a box holds at most kMovieMaxMetadataItems and the file
    // kMovieMaxMetadataEntries, whatever their kinds or languages.
    bool walkEntries(const Type& type, std::uint64_t at, std::uint64_t end, int depth, bool fragment) {
        std::uint64_t entries = 0;
        if (!walk(at, end, depth + 1, fragment, &entries)) return false;
        if (entries > kMovieMaxMetadataItems)
            return fail("The " + name(type) + " box holds " + std::to_string(entries) + " entries, more than " +
                        std::to_string(kMovieMaxMetadataItems));
        _metadataEntries = add(_metadataEntries, entries);
        if (_metadataEntries <= kMovieMaxMetadataEntries) return true;
        return fail("Its metadata holds more than " + std::to_string(kMovieMaxMetadataEntries) + " entries");
    }

    bool walkUserData(std::uint64_t at, std::uint64_t end, int depth, bool fragment) {
        static const Type kUserData = {'u', 'd', 't', 'a'};
        return walkEntries(kUserData, at, end, depth, fragment);
    }

    // The tracks a chap box names (`ids` numbers of four bytes at `at`): each
    // is a chapter track, counted once however many boxes name it.
    bool chapterReferences(std::uint64_t at, std::uint64_t ids) {
        std::uint8_t id[4];
        for (std::uint64_t i = 0; i < ids; ++i) {
            if (!_file.read(at + 4 * i, id, 4)) return fail("Cannot be read");
            const std::uint32_t track = be32(id);
            if (std::find(_chapterTracks.begin(), _chapterTracks.end(), track) != _chapterTracks.end()) continue;
            if (_chapterTracks.size() >= kMovieMaxChapterTracks)
                return fail("More than " + std::to_string(kMovieMaxChapterTracks) + " chapter tracks");
            _chapterTracks.push_back(track);
        }
        return true;
    }

    // Sub-sample information: entries of a sample's sub-samples, each
    // entry's count of sub-samples read and held within the box's bytes.
    bool visitSubSamples(const Type& type, std::uint64_t at, std::uint64_t end) {
        std::uint8_t f[32];
        if (!fields(at, end, f, 8, type)) return false;
        const std::uint64_t count = be32(f + 4), each = f[0] == 1 ? 10 : 8;
        if (!bounded(count, 6, 8, at, end, kMovieMaxSamples, type)) return false;
        std::uint64_t next = at + 8, subSamples = 0;
        for (std::uint64_t i = 0; i < count; ++i) {
            std::uint8_t entry[6];
            if (end - next < 6 || !_file.read(next, entry, 6)) return fail("The subs box is cut short");
            const std::uint64_t n = be16(entry + 4);
            subSamples += n;
            if (n * each > end - next - 6) return fail("The subs box declares sub-samples past its bytes");
            next += 6 + n * each;
        }
        if (subSamples <= kMovieMaxSamples) return true;
        return fail("The subs box declares " + std::to_string(subSamples) + " sub-samples, more than " +
                    std::to_string(kMovieMaxSamples));
    }

    // A metadata box: with or without a version and flags first, so the
    // demuxer looks for its handler box four bytes at a time and reads the
    // boxes from there on; so does this walk.
    bool walkMeta(std::uint64_t begin, std::uint64_t end, int depth, bool fragment) {
        std::vector<std::uint8_t> block(kBlock);
        for (std::uint64_t at = begin; end - at > 8;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, (end - at - 8 + 3) / 4 * 4));
            if (!_file.read(at, block.data(), n)) return fail("Cannot be read");
            for (std::size_t i = 0; i + 4 <= n; i += 4)
                if (std::memcmp(&block[i], "hdlr", 4) == 0) return walk(at + i - 4, end, depth + 1, fragment);
            at += n;
        }
        return true;
    }

    // Whether every sample description in [begin, end) is of uncompressed
    // sound a sample a frame: a kind of plain samples, of the first form,
    // or of a later one that states one frame a packet.
    bool framesOnlyDescriptions(std::uint64_t begin, std::uint64_t end) {
        for (std::uint64_t at = begin; end - at >= 8;) {
            std::uint8_t d[72];
            if (!_file.read(at, d, 8)) return false;
            const std::uint64_t size = be32(d);
            if (size < 8 || size > end - at) return false;
            const Type kind = {char(d[4]), char(d[5]), char(d[6]), char(d[7])};
            if (!isAny(kind, {"raw ", "twos", "sowt", "NONE", "in24", "in32", "fl32", "fl64", "lpcm", "ulaw", "alaw"}))
                return false;
            // After the box header: six reserved bytes, a reference, then
            // the version.
            if (size < 8 + 28 || !_file.read(at, d, std::min<std::uint64_t>(size, sizeof d))) return false;
            const std::uint32_t version = be16(d + 16);
            if (version == 1 && (size < 8 + 32 || be32(d + 8 + 28) > 1)) return false;
            if (version == 2 && (size < 8 + 64 || be32(d + 8 + 60) > 1)) return false;
            if (version > 2) return false;
            at += size;
        }
        return true;
    }

    // The sample descriptions. The demuxer reads the boxes after each
    // description's fixed fields (whose length depends on its kind) with
    // the same table of boxes as the movie's, so a sample table may hide
    // in one, or a handler that changes what its track is: any of the kinds
    // read here, anywhere in their bytes, is refused. Descriptions take a
    // few hundred bytes; only a table's name in those bytes by chance would
    // be refused with them.
    bool scanSampleDescriptions(std::uint64_t begin, std::uint64_t end) {
        static const char* const kTables[] = {"stsz", "stz2", "stts", "ctts", "stsc", "stco", "co64", "stss", "stps",
                                              "sbgp", "sgpd", "elst", "stsd", "trak", "moov", "moof", "traf", "trun",
                                              "sidx", "cmov", "senc", "saiz", "saio", "pssh", "tenc", "sinf", "encv",
                                              "enca", "encs", "enct", "keys", "ilst", "chpl", "dref", "tref", "trex",
                                              "stsh", "padb", "sdtp", "subs", "tfra", "mfra", "hdlr"};
        const char* found = nullptr;
        if (!findNames(begin, end, kTables, [&](const char* table, std::uint64_t) {
                found = table;
                return false;
            }))
            return found ? fail(std::string("A sample description holds a ") + found + " box") : false;
        return true;
    }

    // Calls `found(name, at)` for each place in [begin, end) where one of
    // `names` stands, until it returns false; false then, or when the file
    // cannot be read.
    template <std::size_t N, class Found>
    bool findNames(std::uint64_t begin, std::uint64_t end, const char* const (&names)[N], Found found) {
        std::string firsts;
        for (const char* n : names) firsts += n[0];
        std::vector<std::uint8_t> block(kBlock + 3);
        for (std::uint64_t at = begin; at < end;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock + 3, end - at));
            if (!_file.read(at, block.data(), n)) return fail("Cannot be read");
            for (std::size_t i = 0; i + 4 <= n; ++i) {
                if (!std::memchr(firsts.data(), block[i], firsts.size())) continue;
                for (const char* name : names)
                    if (std::memcmp(&block[i], name, 4) == 0 && !found(name, at + i)) return false;
            }
            if (n < kBlock + 3) break;
            at += kBlock;
        }
        return true;
    }

    // Counts the names of track boxes and of fragments' runs of samples in
    // [begin, end), a box of the top level: whatever box they stand in, the
    // demuxer may read them there.
    bool countNames(std::uint64_t begin, std::uint64_t end) {
        static const char* const kNames[] = {"trak", "trun"};
        _named.bytes = add(_named.bytes, end - begin);
        if (_named.bytes > kMaxNamedBytes)
            return fail("Its boxes other than samples take more than " + std::to_string(kMaxNamedBytes) + " bytes");
        return findNames(begin, end, kNames, [&](const char* n, std::uint64_t) {
            ++(n[2] == 'a' ? _named.tracks : _named.runs);
            return true;
        });
    }

    File& _file;
    std::vector<Track> _tracks;
    std::uint64_t _fragmentSamples = 0;
    std::uint64_t _fragments = 0;  // movie fragment boxes
    std::uint64_t _runs = 0;       // fragments' runs of samples the walk read
    // The names of track boxes and of fragments' runs of samples in every
    // box of the top level but the samples', and the bytes looked through.
    struct {
        std::uint64_t tracks = 0, runs = 0, bytes = 0;
    } _named;
    std::uint32_t _boxes = 0;
    std::uint32_t _trackDefaults = 0;                           // trex boxes
    std::uint64_t _metadataEntries = 0;                         // of every item list and user data box
    std::vector<std::uint32_t> _chapterTracks;                  // the tracks chap boxes name
    std::uint32_t _fragmentTrack = 0;                           // of the fragment's track being walked (tfhd)
    std::map<std::uint32_t, std::uint64_t> _fragmentSamplesOf;  // by track
    std::map<std::uint32_t, std::uint64_t> _fragmentBytesOf;    // by track: of its samples, each at most a title's
    std::set<std::uint32_t> _fragmentTracks;                    // the tracks fragments name
    std::optional<std::uint64_t> _fragmentSampleSize;           // the fragment's default (tfhd)
    std::map<std::uint32_t, std::uint64_t> _trackDefaultSizes;  // by track (trex)
    bool _inReferences = false;                                 // walking a track's references
    int _inTrack = 0;                                           // walking a track box
    int _movies = 0;
    std::string _reason;
};

// "YUV4MPEG2 W<width> H<height> ...": the size, from the first line.
MovieHeaderCheck rawVideo(File& file) {
    char line[256] = {};
    const std::size_t n = std::min<std::uint64_t>(sizeof line - 1, file.size());
    if (!file.read(0, reinterpret_cast<std::uint8_t*>(line), n)) return {std::nullopt, "Cannot be read"};
    line[n] = 0;
    if (char* newline = std::strchr(line, '\n')) {
        *newline = 0;
    } else {
        return {std::nullopt, "A raw movie header longer than " + std::to_string(sizeof line - 1) + " bytes"};
    }
    MovieHeader header;
    header.container = MovieContainer::RawVideo;
    for (const char* p = line + 9; *p;) {
        while (*p == ' ') ++p;
        const char* token = p;
        while (*p && *p != ' ') ++p;
        if (*token != 'W' && *token != 'H') continue;
        std::uint64_t v = 0;
        const char* digit = token + 1;
        for (; digit < p && *digit >= '0' && *digit <= '9' && v <= UINT32_MAX; ++digit) v = v * 10 + (*digit - '0');
        if (digit != p || digit == token + 1 || v == 0 || v > UINT32_MAX)
            return {std::nullopt, "A raw movie of bad size"};
        (*token == 'W' ? header.width : header.height) = static_cast<std::uint32_t>(v);
    }
    if (!header.width || !header.height) return {std::nullopt, "A raw movie without a size"};
    return {header, ""};
}

}  // namespace

namespace {

MovieHeaderCheck check(File& file) {
    if (!file.isOpen()) return {std::nullopt, "Cannot be opened"};
    std::uint8_t start[10] = {};
    if (file.read(0, start, sizeof start) && std::memcmp(start, "YUV4MPEG2 ", 10) == 0) return rawVideo(file);
    return Walker(file).check();
}

}  // namespace

MovieHeaderCheck checkMovieHeaderOfFile(const std::string& path) {
    File file(path);
    return check(file);
}

MovieHeaderCheck checkMovieHeaderOfDescriptor(int fd) {
    File file(fd, false);
    return check(file);
}

}  // namespace platform
