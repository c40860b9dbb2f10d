// The one place where the bytes of a picture from outside (a server's reply,
// a file kept from one) become pixels. The caller names its use, the largest
// box the picture is shown in; the rest of the program never decodes outside
// bytes itself.
//
//   const platform::MediaUse tile{"a More Apps tile", 260, 260};
//   OutsidePicture::Result r = OutsidePicture::decode(body.data(), body.size(), tile, 2.0);  // a worker thread
//   if (!r) log("%s", r.refusal.c_str());
//   OutsidePicture::decodeFileAsync(path, tile, 2.0, [](OutsidePicture::Result r) { ... });  // done on main
//
// What a decode costs is bounded before and while it runs:
//   1. The header alone (ImageHeader) is checked against the use before
//      anything is sized or forked: a picture that would have to shrink more
//      than kMaxFactor times to fit its use, or that holds more than
//      kMaxPixels, is refused with a log line naming the use and the size.
//   2. The rest is decoded in a bounded child (ChildProcess.h) within
//      kChildLimits of memory and processor time, and scaled down to
//      use.fit(w, h) there (a JPEG at decode time, by its decoder's eighths;
//      the others after), so the child hands back straight RGBA pixels of
//      the fitted size and nothing larger crosses into the program. A decode
//      past the child's limits fails that one picture, logged with its reason.
//   3. Compressed data no picture needs (a PNG's text chunks, a JPEG's
//      markers) is never inflated; what is read counts against the same
//      limits.
//   4. The program believes the child's answer only within the use's box.
// Every format the program reads goes through it: PNG, JPEG and TIFF with the
// platform's decoders, a GIF's first frame with giflib, an X bitmap with
// our own reader, BMP and ICO with gdk-pixbuf's loaders (PixbufDecoding.h),
// picked by the bytes' signature. A container is checked by the picture in it that is decoded (an
// icon's, by that picture's own header).
//
// A result with no image is either the bytes' refusal or, with couldNotRun
// set, a decode that never ran: only the first says the picture is bad. A
// decode that could not run is held for a while before it is asked again,
// by what the caller names (`identity`: the picture's address; a file's
// path for the file forms), else by its bytes (see kChildFirstRetryWait).
//
// decode() and decodeFile() wait for the child: worker threads only, never
// the main thread. The asynchronous forms decode on a queue of their own, at
// most two pictures at once, and post `done` to the given queue (the main
// queue by default).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/ChildProcess.h"
#include "platform/foundation/MediaUse.h"
#include "platform/ui/Image.h"

namespace platform {

class DispatchQueue;

class OutsidePicture {
public:
    // A side may be at most this many times its use's before it is refused.
    static constexpr int kMaxFactor = 4;
    // The most pixels a picture from outside holds, whatever its use: what
    // the child holds within its memory (64 MB of RGBA beside a progressive
    // JPEG's coefficients).
    static constexpr std::uint64_t kMaxPixels = std::uint64_t{1} << 24;
    // The sanitizer builds do several times the work (and fault their shadow
    // memory in besides): their child has that many times the processor time.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    static constexpr int kInstrumentedSlowdown = 16;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
    static constexpr int kInstrumentedSlowdown = 16;
#else
    static constexpr int kInstrumentedSlowdown = 1;
#endif
#else
    static constexpr int kInstrumentedSlowdown = 1;
#endif
    // The child's processor time: what a decode of kMaxPixels costs in the
    // slowest ordinary coding of each format, in noise, for the largest use
    // the program has (2048 x 2048), with room for two decodes at once on a
    // busy machine (the cost of a decode swings with its neighbours: one of
    // 1.17 s alone passed 2 s in 3 of 24 decodes two at a time). Measured with
    // bench/ImageDecodeBench pinned to two cores of an 8-core machine at a
    // load of 33-40, seconds of the child's processor time, alone and the
    // slower of two at once, in two runs:
    //
    //   picture (4096 x 4096 unless said)        alone       two at once
    //   PNG, Paeth filters                       2.39-2.69   2.57-2.65
    //   PNG, interlaced                          2.26-2.68   2.42-2.54
    //   JPEG, baseline                           0.73-0.75   0.75-0.83
    //   JPEG, progressive                        1.75-1.82   1.91-2.10
    //   TIFF, LZW                                1.63-2.23   1.81-1.88
    //   TIFF, deflate                            1.22-1.56   1.30-1.46
    //   BMP, 1 / 4 / 8 bits a pixel              1.33-1.99   1.47-1.89
    //   BMP, 16 / 24 / 32 bits a pixel           1.47-1.93   1.71-2.48
    //   BMP, run-length 8 / 4 bits               2.14-2.80   2.44-2.94
    //   GIF, compressed                          1.68-2.01   1.46-1.93
    //   GIF of 2048 x 2048, compressed           0.36-0.74   0.53-0.68
    //   GIF of 2048 x 1536, short codes          1.29-1.38   1.35-1.58
    //   X bitmap (the loader's; ours: 0.94 s)    2.19-3.07   2.34-3.37
    //
    // The slowest, 2.9 s (3.4 s with the loader's X bitmaps), with room for
    // as much again: 6 s. Memory: 130 MB
    // at the most (a BMP's pixels twice: its loader's and the program's).
    static constexpr ChildLimits kChildLimits{.memoryBytes = std::size_t{256} << 20,
                                              .cpuTime = std::chrono::milliseconds(6000 * kInstrumentedSlowdown)};

    struct Result {
        Ref<Image> image;     // at the caller's scale, at most the use's size
        std::string refusal;  // why there is none
        // No image, and that says nothing of the bytes: the child that was
        // to decode them could not run (childCouldNotRun: none could be
        // made, it stood stopped, or it was ended from outside), or the
        // file to decode could not be read (`unread`: gone for a moment,
        // as when another download of it puts it in place). The caller
        // keeps the file, refuses nothing, and tries again later.
        bool couldNotRun = false;
        bool unread = false;
        explicit operator bool() const { return image != nullptr; }
    };
    using Done = std::function<void(Result)>;

    static Result decode(const std::uint8_t* bytes, std::size_t length, const MediaUse& use, double scale = 1.0,
                         std::string_view identity = {});
    static Result decodeFile(const std::string& path, const MediaUse& use, double scale = 1.0);
    static void decodeAsync(std::shared_ptr<const std::vector<std::uint8_t>> bytes, const MediaUse& use, double scale,
                            Done done, DispatchQueue* queue = nullptr, std::string identity = {});
    static void decodeFileAsync(const std::string& path, const MediaUse& use, double scale, Done done,
                                DispatchQueue* queue = nullptr);

    // The header's check alone: empty when a picture of these bytes may be
    // decoded for `use`, else why not.
    static std::string check(const std::uint8_t* bytes, std::size_t length, const MediaUse& use);
    // What the child does, in this process: for the fuzz targets, whose
    // coverage does not reach into a child. Never for bytes from outside
    // otherwise.
    static Result decodeInThisProcess(const std::uint8_t* bytes, std::size_t length, const MediaUse& use,
                                      double scale = 1.0);

    // What the program makes of a child's answer for `use`: a picture, or
    // a refusal when the answer is malformed or its sides pass the use's box
    // (a decoder gone wrong is not believed). An answer is 'P', the width
    // and the height (4 bytes each, least significant first), 1 when it has
    // alpha (else 0) and the straight RGBA pixels; or 'E' and why there are
    // none. Public for tests.
    static Result resultOfAnswer(std::string_view answer, const MediaUse& use, double scale);

    // A seam for tests: runs in every child before it decodes (to make one
    // spin, grow or wait for its turn). Never set outside tests.
    using ChildHook = void (*)();
    static void setChildHook(ChildHook hook);
};

}  // namespace platform
