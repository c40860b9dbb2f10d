// Movies made in memory, box by box and element by element: a small MP4
// whose sample tables, tracks, edits and fragments declare what its bytes do
// not hold, a Matroska file of many small tracks, a raw movie of many
// frames. Each opens in a child with picture_families::measureInChild.
//
//   const Bytes movie = movie_families::mp4({.samples = 1u << 28});
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace movie_families {

using Bytes = std::vector<std::uint8_t>;

// `v` in `n` bytes, most significant first (zeros before its eight).
inline void be(Bytes& b, std::uint64_t v, int n) {
    const std::size_t at = b.size();
    b.resize(at + static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const int shift = 8 * (n - 1 - i);
        b[at + static_cast<std::size_t>(i)] = shift < 64 ? static_cast<std::uint8_t>(v >> shift) : 0;
    }
}

inline void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

inline Bytes box(const char* type, const Bytes& payload) {
    Bytes b(8 + payload.size());
    const std::uint64_t size = b.size();
    for (int i = 0; i < 4; ++i) {
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(size >> (8 * (3 - i)));
        b[static_cast<std::size_t>(4 + i)] = static_cast<std::uint8_t>(type[i]);
    }
    std::copy(payload.begin(), payload.end(), b.begin() + 8);
    return b;
}

inline Bytes fullBox(const char* type, std::uint32_t versionAndFlags, const Bytes& payload) {
    Bytes p;
    be(p, versionAndFlags, 4);
    append(p, payload);
    return box(type, p);
}

// What an MP4 of one picture a sample (Motion JPEG, 16 x 16, 24 a second)
// declares (or of sound, whose description the player cannot read). The defaults make a movie of eight one-byte samples
// in one chunk: the samples are no pictures, but the container is sound.
struct Mp4Shape {
    std::uint32_t tracks = 1;
    std::uint32_t samples = 8;           // stsz: every sample one byte
    std::uint32_t samplesPerChunk = 8;   // stsc: one run over every chunk
    std::uint32_t chunks = 1;            // stco entries, all at the data
    std::uint32_t timedSamples = 8;      // stts: one entry of this many
    std::uint32_t extraTimeEntries = 0;  // stts: entries of no samples after it
    std::uint32_t edits = 0;             // elst entries, each over the whole movie
    std::uint32_t fragmentSamples = 0;   // a fragment after the movie, its samples declared alone
    std::uint32_t freeBytes = 0;         // a free box of this size inside the movie box
    std::uint32_t stcoDeclared = 0;      // stco's count when not 0, whatever entries follow
    std::uint32_t timescale = 24;        // of the movie and its tracks
    const char* handler = "vide";        // the tracks' kind ("soun": sound)
    Bytes inMovie = {};                  // boxes at the end of the movie box
    Bytes inDescription = {};            // boxes after the sample description's fields
    // A text track of this many two-byte samples (empty titles) after the
    // others, which the first `chapterReferences` tracks name as their
    // chapters; `chapterTracks` such tracks, each with `chapterEdits` edits
    // over the whole of it.
    std::uint32_t chapterSamples = 0;
    std::uint32_t chapterReferences = 1;
    std::uint32_t chapterTracks = 1;
    std::uint32_t chapterEdits = 0;
    // Each chapter sample of this many bytes, all of them one title (its
    // length, then as many zeros) in the data, each in a chunk of its own.
    std::uint32_t chapterSampleBytes = 2;
    // A track of uncompressed 16-bit mono sound after those, of this many
    // frames at `soundRate`, `soundChunkFrames` a chunk (each chunk the same
    // bytes), described as `soundFormat`.
    std::uint32_t soundFrames = 0;
    std::uint32_t soundRate = 44100;
    std::uint32_t soundChunkFrames = 1024;
    const char* soundFormat = "sowt";
};

// A track's edit list of `edits` edits, each over `duration` (of the movie's
// time scale) from the media's start.
inline Bytes editList(std::uint32_t edits, std::uint32_t duration) {
    Bytes elst;
    be(elst, edits, 4);
    for (std::uint32_t e = 0; e < edits; ++e) {
        be(elst, duration, 4);    // duration (movie time scale)
        be(elst, 0, 4);           // media time
        be(elst, 0x00010000, 4);  // rate
    }
    return box("edts", fullBox("elst", 0, elst));
}

// A track of one chunk table and one sample description, as the chapter and
// sound tracks below are: its header, media header, handler of `handler`'s
// kind, the media box's `header` (nmhd, smhd), one data reference, the sample
// description `entry`, and the tables' payloads.
struct PlainTrack {
    std::uint32_t id = 1;
    const char* handler = "text";
    std::uint32_t timescale = 1, duration = 0;  // of its media
    std::uint32_t trackDuration = 0;            // in the movie's time scale
    Bytes header, entry, stts, stsc, stsz, stco;
    Bytes edits = {};  // an edit list box, or none
};

inline Bytes plainTrack(const PlainTrack& t) {
    Bytes tkhd;
    be(tkhd, 0, 8);
    be(tkhd, t.id, 4);
    be(tkhd, 0, 4);
    be(tkhd, t.trackDuration, 4);
    be(tkhd, 0, 60);
    Bytes mdhd;
    be(mdhd, 0, 8);
    be(mdhd, t.timescale, 4);
    be(mdhd, t.duration, 4);
    be(mdhd, 0x55C4, 2);
    be(mdhd, 0, 2);
    Bytes hdlr;
    be(hdlr, 0, 4);
    append(hdlr, Bytes(t.handler, t.handler + 4));
    be(hdlr, 0, 12);
    hdlr.push_back(0);
    Bytes dref;
    be(dref, 1, 4);
    append(dref, fullBox("url ", 1, {}));
    Bytes stsd;
    be(stsd, 1, 4);
    append(stsd, t.entry);
    Bytes stbl = fullBox("stsd", 0, stsd);
    append(stbl, fullBox("stts", 0, t.stts));
    append(stbl, fullBox("stsc", 0, t.stsc));
    append(stbl, fullBox("stsz", 0, t.stsz));
    append(stbl, fullBox("stco", 0, t.stco));
    Bytes minf = t.header;
    append(minf, box("dinf", fullBox("dref", 0, dref)));
    append(minf, box("stbl", stbl));
    Bytes mdia = fullBox("mdhd", 0, mdhd);
    append(mdia, fullBox("hdlr", 0, hdlr));
    append(mdia, box("minf", minf));
    Bytes trak = fullBox("tkhd", 0, tkhd);
    append(trak, t.edits);
    append(trak, box("mdia", mdia));
    return box("trak", trak);
}

// The payload of a table of one entry of the given fields, four bytes each.
inline Bytes table(std::initializer_list<std::uint64_t> fields) {
    Bytes b;
    be(b, 1, 4);
    for (std::uint64_t f : fields) be(b, f, 4);
    return b;
}

// A text track of `samples` samples of two bytes each (a title's length, 0)
// in one chunk at `dataAt`, a second each: the chapters of a movie, with
// `edits` edits over the whole of it. Samples of more bytes are each a
// chunk of its own, all at `dataAt`.
inline Bytes chapterTrack(std::uint32_t id, std::uint32_t samples, std::uint64_t dataAt, std::uint32_t edits = 0,
                          std::uint32_t sampleBytes = 2) {
    Bytes entry;
    be(entry, 0, 6);
    be(entry, 1, 2);  // data reference
    be(entry, 0, 52);
    Bytes stsz;
    be(stsz, sampleBytes, 4);
    be(stsz, samples, 4);
    Bytes stco = table({dataAt});
    if (sampleBytes != 2) {
        stco.clear();
        be(stco, samples, 4);
        for (std::uint32_t i = 0; i < samples; ++i) be(stco, dataAt, 4);
    }
    // The movie's time scale is 24 a second.
    return plainTrack({.id = id,
                       .handler = "text",
                       .timescale = 1,  // a second a sample
                       .duration = samples,
                       .trackDuration = samples,
                       .header = fullBox("nmhd", 0, {}),
                       .entry = box("text", entry),
                       .stts = table({samples, 1}),
                       .stsc = table({1, sampleBytes == 2 ? samples : 1, 1}),
                       .stsz = stsz,
                       .stco = stco,
                       .edits = edits ? editList(edits, samples * 24) : Bytes{}});
}

// A sound track of `frames` frames of 16-bit mono sound at `rate`, a sample
// a frame as uncompressed sound is described, in chunks of `chunkFrames`
// frames, every chunk the same bytes at `dataAt`.
inline Bytes soundTrack(std::uint32_t id, std::uint32_t frames, std::uint32_t rate, std::uint32_t chunkFrames,
                        const char* format, std::uint64_t dataAt) {
    const std::uint32_t chunks = (frames + chunkFrames - 1) / chunkFrames;
    Bytes entry;
    be(entry, 0, 6);
    be(entry, 1, 2);   // data reference
    be(entry, 0, 8);   // version 0, revision, vendor
    be(entry, 1, 2);   // channels
    be(entry, 16, 2);  // bits a sample
    be(entry, 0, 4);   // compression, packet size
    be(entry, std::uint64_t{rate} << 16, 4);
    Bytes stsz;
    be(stsz, 2, 4);
    be(stsz, frames, 4);
    Bytes stco;
    be(stco, chunks, 4);
    for (std::uint32_t c = 0; c < chunks; ++c) be(stco, dataAt, 4);
    return plainTrack({.id = id,
                       .handler = "soun",
                       .timescale = rate,
                       .duration = frames,
                       .trackDuration = static_cast<std::uint32_t>(std::uint64_t{frames} * 24 / rate),
                       .header = fullBox("smhd", 0, Bytes(4, 0)),
                       .entry = box(format, entry),
                       .stts = table({frames, 1}),
                       .stsc = table({1, chunkFrames, 1}),
                       .stsz = stsz,
                       .stco = stco});
}

// User-data boxes of `count` QuickTime title strings in all, `perBox` a box
// (all in one by default), each in a language of its own (a packed code of
// three letters), as the demuxer keeps each under a key of its own.
inline Bytes userDataStrings(std::uint32_t count, std::uint32_t perBox = 0) {
    if (perBox == 0) perBox = count ? count : 1;
    Bytes out, udta;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::uint32_t a = i % 26, b = i / 26 % 26, c = i / 676 % 26;
        const std::uint32_t language = ((a + 1) << 10) | ((b + 1) << 5) | (c + 1);
        const std::string title = "Title " + std::to_string(i);
        Bytes entry;
        be(entry, title.size(), 2);
        be(entry, language, 2);
        entry.insert(entry.end(), title.begin(), title.end());
        append(udta, box("\xa9nam", entry));
        if ((i + 1) % perBox == 0 || i + 1 == count) {
            append(out, box("udta", udta));
            udta.clear();
        }
    }
    return out;
}

inline Bytes mp4(const Mp4Shape& s) {
    const Bytes matrix = {0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,    0, 0, 1,
                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x40, 0, 0, 0};
    const Bytes ftyp = {'i', 's', 'o', 'm', 0, 0, 2, 0, 'i', 's', 'o', 'm', 'm', 'p', '4', '1'};
    const Bytes head = box("ftyp", ftyp);
    // The data: 64 bytes after the movie box, whose size is known once built.
    auto build = [&](std::uint64_t dataAt) {
        Bytes mvhd;
        be(mvhd, 0, 8);
        be(mvhd, 24, 4);              // time scale
        be(mvhd, s.timedSamples, 4);  // duration
        be(mvhd, 0x00010000, 4);      // rate
        be(mvhd, 0x0100, 2);          // volume
        be(mvhd, 0, 10);
        append(mvhd, matrix);
        be(mvhd, 0, 24);
        be(mvhd, s.tracks + 1, 4);
        Bytes moov = fullBox("mvhd", 0, mvhd);
        if (s.fragmentSamples) {
            Bytes trex;
            be(trex, 1, 4);
            be(trex, 1, 4);  // description
            be(trex, 1, 4);  // duration
            be(trex, 1, 4);  // size
            be(trex, 0, 4);
            append(moov, box("mvex", fullBox("trex", 0, trex)));
        }
        for (std::uint32_t t = 0; t < s.tracks; ++t) {
            Bytes tkhd;
            be(tkhd, 0, 8);
            be(tkhd, t + 1, 4);
            be(tkhd, 0, 4);
            be(tkhd, s.timedSamples, 4);
            be(tkhd, 0, 16);
            append(tkhd, matrix);
            be(tkhd, 16 << 16, 4);
            be(tkhd, 16 << 16, 4);
            Bytes trak = fullBox("tkhd", 3, tkhd);
            if (s.chapterSamples && t < s.chapterReferences) {
                Bytes chap;
                for (std::uint32_t c = 0; c < s.chapterTracks; ++c) be(chap, s.tracks + 1 + c, 4);
                append(trak, box("tref", box("chap", chap)));
            }
            if (s.edits) append(trak, editList(s.edits, s.timedSamples));
            Bytes mdhd;
            be(mdhd, 0, 8);
            be(mdhd, s.timescale, 4);
            be(mdhd, s.timedSamples, 4);
            be(mdhd, 0x55C4, 2);
            be(mdhd, 0, 2);
            Bytes hdlr;
            be(hdlr, 0, 4);
            append(hdlr, Bytes(s.handler, s.handler + 4));
            be(hdlr, 0, 12);
            hdlr.push_back(0);
            Bytes vmhd;
            be(vmhd, 0, 8);
            Bytes url = fullBox("url ", 1, {});
            Bytes dref;
            be(dref, 1, 4);
            append(dref, url);
            Bytes entry;
            be(entry, 0, 6);
            be(entry, 1, 2);   // data reference
            be(entry, 0, 16);  // versions, vendor, qualities
            be(entry, 16, 2);
            be(entry, 16, 2);
            be(entry, 0x00480000, 4);
            be(entry, 0x00480000, 4);
            be(entry, 0, 4);
            be(entry, 1, 2);
            be(entry, 0, 32);
            be(entry, 24, 2);
            be(entry, 0xFFFF, 2);
            Bytes stsd;
            be(stsd, 1, 4);
            append(entry, s.inDescription);
            append(stsd, box("jpeg", entry));
            Bytes stts;
            be(stts, 1 + s.extraTimeEntries, 4);
            be(stts, s.timedSamples, 4);
            be(stts, 1, 4);
            for (std::uint32_t i = 0; i < s.extraTimeEntries; ++i) be(stts, 0, 8);
            Bytes stsc;
            be(stsc, 1, 4);
            be(stsc, 1, 4);
            be(stsc, s.samplesPerChunk, 4);
            be(stsc, 1, 4);
            Bytes stsz;
            be(stsz, 1, 4);  // every sample one byte
            be(stsz, s.samples, 4);
            Bytes stco;
            be(stco, s.stcoDeclared ? s.stcoDeclared : s.chunks, 4);
            for (std::uint32_t c = 0; c < s.chunks; ++c) be(stco, dataAt, 4);
            Bytes stbl = fullBox("stsd", 0, stsd);
            append(stbl, fullBox("stts", 0, stts));
            append(stbl, fullBox("stsc", 0, stsc));
            append(stbl, fullBox("stsz", 0, stsz));
            append(stbl, fullBox("stco", 0, stco));
            Bytes minf = fullBox("vmhd", 1, vmhd);
            append(minf, box("dinf", fullBox("dref", 0, dref)));
            append(minf, box("stbl", stbl));
            Bytes mdia = fullBox("mdhd", 0, mdhd);
            append(mdia, fullBox("hdlr", 0, hdlr));
            append(mdia, box("minf", minf));
            append(trak, box("mdia", mdia));
            append(moov, box("trak", trak));
        }
        if (s.chapterSamples)
            for (std::uint32_t c = 0; c < s.chapterTracks; ++c)
                append(moov, chapterTrack(s.tracks + 1 + c, s.chapterSamples, dataAt + 64, s.chapterEdits,
                                          s.chapterSampleBytes));
        if (s.soundFrames)
            append(moov,
                   soundTrack(s.tracks + 1 + (s.chapterSamples ? s.chapterTracks : 0), s.soundFrames, s.soundRate,
                              s.soundChunkFrames, s.soundFormat, dataAt + 64 + std::uint64_t{2} * s.chapterSamples));
        if (s.freeBytes) append(moov, box("free", Bytes(s.freeBytes, 0)));
        append(moov, s.inMovie);
        return box("moov", moov);
    };
    const std::uint64_t moovSize = build(0).size();
    Bytes out = head;
    append(out, build(head.size() + moovSize + 8));
    const std::size_t chapterBytes =
        s.chapterSampleBytes == 2 ? std::size_t{2} * s.chapterSamples : std::size_t{s.chapterSampleBytes};
    Bytes data(64 + chapterBytes + (s.soundFrames ? std::size_t{2} * s.soundChunkFrames : 0), 0);
    if (s.chapterSampleBytes > 2) {
        data[64] = static_cast<std::uint8_t>((s.chapterSampleBytes - 2) >> 8);
        data[65] = static_cast<std::uint8_t>(s.chapterSampleBytes - 2);
    }
    append(out, box("mdat", data));
    if (s.fragmentSamples) {
        // A fragment whose run declares its samples by count alone: their
        // durations and sizes are the defaults.
        Bytes mfhd;
        be(mfhd, 1, 4);
        Bytes tfhd;
        be(tfhd, 1, 4);
        Bytes trun;
        be(trun, s.fragmentSamples, 4);
        Bytes traf = fullBox("tfhd", 0x020000, tfhd);  // data at the fragment's start
        append(traf, fullBox("trun", 0, trun));
        Bytes moof = fullBox("mfhd", 0, mfhd);
        append(moof, box("traf", traf));
        append(out, box("moof", moof));
        append(out, box("mdat", Bytes(64, 0x55)));
    }
    return out;
}

// A Matroska element: its id's bytes, its size in eight bytes, its data.
inline Bytes element(std::initializer_list<std::uint8_t> id, const Bytes& data) {
    Bytes b(id);
    b.push_back(0x01);
    be(b, data.size(), 7);
    append(b, data);
    return b;
}

inline Bytes uintElement(std::initializer_list<std::uint8_t> id, std::uint64_t v) {
    Bytes data;
    be(data, v, 4);
    return element(id, data);
}

inline Bytes textElement(std::initializer_list<std::uint8_t> id, const std::string& text) {
    return element(id, Bytes(text.begin(), text.end()));
}

// A Matroska file whose track list holds `tracks` subtitle tracks and
// nothing else.
inline Bytes matroskaTracks(std::uint32_t tracks) {
    Bytes ebml = textElement({0x42, 0x82}, "matroska");
    append(ebml, uintElement({0x42, 0x87}, 4));
    append(ebml, uintElement({0x42, 0x85}, 2));
    Bytes out = element({0x1A, 0x45, 0xDF, 0xA3}, ebml);
    // A segment of unknown size.
    append(out, Bytes{0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
    append(out, element({0x15, 0x49, 0xA9, 0x66}, uintElement({0x2A, 0xD7, 0xB1}, 1000000)));
    Bytes list;
    for (std::uint32_t n = 1; n <= tracks; ++n) {
        Bytes entry = uintElement({0xD7}, n);
        append(entry, uintElement({0x73, 0xC5}, n));
        append(entry, uintElement({0x83}, 0x11));
        append(entry, textElement({0x86}, "S_TEXT/UTF8"));
        append(list, element({0xAE}, entry));
    }
    append(out, element({0x16, 0x54, 0xAE, 0x6B}, list));
    return out;
}

// A raw movie (a text header, then each frame after a "FRAME" line) of
// `frames` grey frames of `width` x `height` at `rate` ("25:1").
inline Bytes rawMovie(int width, int height, const std::string& rate, std::size_t frames) {
    const std::string header =
        "YUV4MPEG2 W" + std::to_string(width) + " H" + std::to_string(height) + " F" + rate + " Ip A1:1 C420jpeg\n";
    const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 3 / 2;
    Bytes out(header.begin(), header.end());
    out.reserve(out.size() + frames * (6 + frameBytes));
    for (std::size_t i = 0; i < frames; ++i) {
        append(out, Bytes{'F', 'R', 'A', 'M', 'E', '\n'});
        out.insert(out.end(), frameBytes, 0x80);
    }
    return out;
}

}  // namespace movie_families
