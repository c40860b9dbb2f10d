/*
 * Turns picture bytes from outside into an Image by way of a bounded child process. decode() first
 * checks the size the header declares, then sends the use's box and the bytes to the child as one
 * string. There decodeInChild() decodes them, shrinks the pixels to the box and packs them into an
 * answer, which resultOfAnswer() checks again before it builds the Image. The file and
 * asynchronous forms end in decode() too, the latter on a shared queue that posts each result to
 * the caller's queue. The writer and the reader of the question, and those of the answer, must
 * keep to the same layout.
 */
#include "platform/ui/OutsidePicture.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "platform/foundation/Data.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/foundation/Operation.h"
#include "platform/foundation/RunLoop.h"
#include "platform/ui/ImageHeader.h"
#include "platform/ui/PixbufDecoding.h"

namespace platform {

namespace {

struct Declared {
    const char* format;
    std::uint64_t width;
    std::uint64_t height;
};

// Reads n bytes, at most 4, least significant first, whatever the machine's own byte order: 4, 1,
// 0, 0 gives 260.
std::uint32_t little(const std::uint8_t* p, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The size the bytes' header declares, without decoding anything.
std::optional<Declared> declaredSize(const std::uint8_t* bytes, std::size_t length) {
    if (!bytes) return std::nullopt;
    // The readers are tried in turn and the first that knows the bytes decides the size; bytes
    // that none knows are refused by the callers.
    if (auto header = readImageHeader(bytes, length))
        return Declared{imageFormatName(header->format), header->width, header->height};
    // An icon by the picture in it that is decoded, not by its directory.
    if (auto icon = iconPicture(bytes, length)) return Declared{"ICO", icon->width, icon->height};
    if (auto size = pixbufPictureSize(bytes, length)) return Declared{"XBM", size->first, size->second};
    return std::nullopt;
}

// Straight RGBA of `width` x `height` reduced to `w` x `h` (each no larger):
// every output pixel the average of the input pixels it covers, weighted by
// their alpha so that transparent pixels lend no colour.
std::vector<std::uint8_t> reduce(const std::vector<std::uint8_t>& in, int width, int height, int w, int h) {
    // Starts as all zeros, so an output pixel that covers only transparent input stays without
    // colour.
    std::vector<std::uint8_t> out(static_cast<std::size_t>(w) * h * 4);
    for (int oy = 0; oy < h; ++oy) {
        // The spans meet without gap or overlap: 5 rows reduced to 2 give rows 0-1 and rows 2-4.
        // The products are taken in 64 bits so that large sides do not overflow, and the max keeps
        // each span at least one row long.
        const int y0 = static_cast<int>(static_cast<std::int64_t>(oy) * height / h);
        const int y1 = std::max(y0 + 1, static_cast<int>(static_cast<std::int64_t>(oy + 1) * height / h));
        for (int ox = 0; ox < w; ++ox) {
            const int x0 = static_cast<int>(static_cast<std::int64_t>(ox) * width / w);
            const int x1 = std::max(x0 + 1, static_cast<int>(static_cast<std::int64_t>(ox + 1) * width / w));
            // A colour sum grows by up to 255 * 255 for each pixel, so 32 bits would overflow past
            // 66,051 opaque white ones.
            std::uint64_t r = 0, g = 0, b = 0, a = 0;
            for (int y = y0; y < y1; ++y) {
                const std::uint8_t* p = in.data() + (static_cast<std::size_t>(y) * width + x0) * 4;
                for (int x = x0; x < x1; ++x, p += 4) {
                    r += std::uint64_t{p[0]} * p[3];
                    g += std::uint64_t{p[1]} * p[3];
                    b += std::uint64_t{p[2]} * p[3];
                    a += p[3];
                }
            }
            const std::uint64_t count = static_cast<std::uint64_t>(y1 - y0) * static_cast<std::uint64_t>(x1 - x0);
            std::uint8_t* q = out.data() + (static_cast<std::size_t>(oy) * w + ox) * 4;
            // Colour is divided by the summed alpha, alpha by the pixel count, each with half the
            // divisor added to round to nearest. An opaque pixel of red 255 beside a transparent
            // one gives red 255 and alpha (255 + 1) / 2 = 128. With no alpha at all the division
            // is skipped, as it would be by zero.
            if (a > 0) {
                q[0] = static_cast<std::uint8_t>((r + a / 2) / a);
                q[1] = static_cast<std::uint8_t>((g + a / 2) / a);
                q[2] = static_cast<std::uint8_t>((b + a / 2) / a);
            }
            q[3] = static_cast<std::uint8_t>((a + count / 2) / count);
        }
    }
    return out;
}

// What the child answers: 'P', the sides (4 bytes each), whether there is
// alpha, then the pixels; or 'E' and why there are none.
constexpr std::size_t kAnswerHeader = 10;

// The text follows "a picture for" and the use's name in the log, so each reason starts with a
// verb.
std::string refusal(const std::string& why) { return "E" + why; }

// (platform::make is named in full here and below: a file of this module
// compiled in one batch with this one has a helper of its own named make.)
std::string decodeToAnswer(const std::uint8_t* bytes, std::size_t length, const MediaUse& use) {
    // Read again here, since the question carries only the box and the bytes, not what check()
    // found.
    const auto declared = declaredSize(bytes, length);
    if (!declared) return refusal("is no picture the program reads");
    const auto [fitWidth, fitHeight] = use.fit(declared->width, declared->height);
    ImageLimits limits;
    limits.maxPixels = OutsidePicture::kMaxPixels;
    limits.fitWidth = fitWidth;
    limits.fitHeight = fitHeight;
    Ref<Image> image =
        isPixbufPicture(bytes, length)
            ? decodeImageWithPixbuf(bytes, length, 1.0, limits)
            : platform::make<Image>([&](Image& i) { return i.initWithData(bytes, length, 1.0, limits); });
    if (!image || !image->hasColorSpace()) return refusal("does not decode");
    // Fitted anew to the sides the decoder returned, which may already be smaller than the
    // declared ones.
    const auto [w, h] =
        use.fit(static_cast<std::uint64_t>(image->width()), static_cast<std::uint64_t>(image->height()));
    std::string answer(kAnswerHeader, '\0');
    answer[0] = 'P';
    // Least significant byte first, as little() reads them back: a width of 260 is stored as 4, 1,
    // 0, 0.
    for (int i = 0; i < 4; ++i) {
        answer[1 + i] = static_cast<char>(static_cast<std::uint32_t>(w) >> (8 * i));
        answer[5 + i] = static_cast<char>(static_cast<std::uint32_t>(h) >> (8 * i));
    }
    answer[9] = image->alphaInfo() == ImageAlphaInfo::None ? 0 : 1;
    if (w == image->width() && h == image->height()) {
        answer.append(reinterpret_cast<const char*>(image->pixels().data()), image->pixels().size());
    } else {
        const std::vector<std::uint8_t> reduced = reduce(image->pixels(), image->width(), image->height(), w, h);
        // Lets go of the full-size pixels before the answer grows, because the child's memory is
        // limited.
        image = nullptr;
        answer.append(reinterpret_cast<const char*>(reduced.data()), reduced.size());
    }
    return answer;
}

OutsidePicture::Result refused(const MediaUse& use, std::string why) {
    // Logged before the return, which moves the text out of why.
    log("Image: a picture for %s %s", use.name.c_str(), why.c_str());
    return {nullptr, std::move(why)};
}

// Atomic because decodes on several threads may read it while another sets it.
std::atomic<OutsidePicture::ChildHook> gChildHook{nullptr};

// The asynchronous decodes' own queue: two at a time, so that a picture
// that takes its whole bound holds up no more than half of them.
OperationQueue* decodeQueue() {
    static SharedInstance<OperationQueue> queue;
    return queue.get([](OperationQueue& q) {
        q.setMaxConcurrentOperationCount(2);
        q.setName("platform.outside-picture");
        return true;
    });
}

// What a child is asked: the box of the use (all of it the decode needs),
// then the picture's bytes.
struct BoxQuestion {
    // Crosses to the child as raw bytes. Both ends are the same program, so the layout and byte
    // order agree without any conversion.
    std::int32_t maxWidth;
    std::int32_t maxHeight;
};

std::string decodeInChild(std::string_view question) {
    BoxQuestion box{};
    if (question.size() < sizeof box) return refusal("was asked without its use");
    // Copied out rather than read in place, as the string's data need not be aligned for the
    // struct.
    std::memcpy(&box, question.data(), sizeof box);
    // The name stays empty: the child's reasons do not mention the use, and refused() adds it in
    // the parent.
    const MediaUse use{.name = {}, .maxWidth = box.maxWidth, .maxHeight = box.maxHeight};
    question.remove_prefix(sizeof box);
    return decodeToAnswer(reinterpret_cast<const std::uint8_t*>(question.data()), question.size(), use);
}

}  // namespace

OutsidePicture::Result OutsidePicture::resultOfAnswer(std::string_view answer, const MediaUse& use, double scale) {
    // Any first byte but 'P' counts as a refusal, with the rest of the answer as its reason.
    if (answer.empty() || answer[0] != 'P')
        return {nullptr, answer.empty() ? "came back empty" : std::string(answer.substr(1))};
    if (answer.size() < kAnswerHeader) return {nullptr, "came back from its decode malformed"};
    const auto* header = reinterpret_cast<const std::uint8_t*>(answer.data());
    const std::uint64_t w = little(header + 1, 4), h = little(header + 5, 4);
    // A child that answers more than its use is not believed, whatever it
    // decoded: nothing is sized from sides past the use's box.
    if (w == 0 || h == 0 || w > static_cast<std::uint64_t>(use.maxWidth) ||
        h > static_cast<std::uint64_t>(use.maxHeight))
        return {nullptr, "came back from its decode as " + std::to_string(w) + " x " + std::to_string(h) +
                             " pixels, outside its use's " + std::to_string(use.maxWidth) + " x " +
                             std::to_string(use.maxHeight)};
    // The length was found to be at least the header's above, so the subtraction cannot wrap. A
    // picture of 2 x 3 must bring exactly 24 bytes of pixels, 34 in all.
    if (answer.size() - kAnswerHeader != w * h * 4) return {nullptr, "came back from its decode malformed"};
    std::vector<std::uint8_t> pixels(answer.begin() + kAnswerHeader, answer.end());
    const ImageAlphaInfo alpha = answer[9] ? ImageAlphaInfo::Last : ImageAlphaInfo::None;
    Ref<Image> image = platform::make<Image>([&](Image& i) {
        return i.initWithRGBA(static_cast<int>(w), static_cast<int>(h), std::move(pixels), alpha,
                              scale > 0 ? scale : 1.0);
    });
    if (!image) return {nullptr, "came back from its decode malformed"};
    return {image, {}};
}

std::string OutsidePicture::check(const std::uint8_t* bytes, std::size_t length, const MediaUse& use) {
    const auto declared = declaredSize(bytes, length);
    if (!declared) return "is no picture the program reads";
    const std::string size = std::to_string(declared->width) + " x " + std::to_string(declared->height);
    // How many times the picture shrinks to fit its use's box.
    const double factor = use.maxWidth > 0 && use.maxHeight > 0
                              ? std::max(static_cast<double>(declared->width) / use.maxWidth,
                                         static_cast<double>(declared->height) / use.maxHeight)
                              : kMaxFactor + 1.0;
    // The larger of the two ratios counts, and exactly 4 still passes: for a box of 260 x 260 a
    // side of 1040 is accepted and one of 1041 refused. A use without a box was given 5 and is
    // refused here.
    const bool tooFar = factor > kMaxFactor;
    // The pixel count is a limit of its own: 8192 x 8192 is only four times a 2048 box but is
    // refused, while 4096 x 4096 just passes. Testing tooFar first means the product is taken only
    // of sides within four times the box.
    if (tooFar || declared->width * declared->height > kMaxPixels)
        return "is a " + std::string(declared->format) + " of " + size + " pixels, larger than " + use.name +
               " shows (" + std::to_string(use.maxWidth) + " x " + std::to_string(use.maxHeight) + "); not decoded";
    return {};
}

OutsidePicture::Result OutsidePicture::decodeInThisProcess(const std::uint8_t* bytes, std::size_t length,
                                                           const MediaUse& use, double scale) {
    // Takes the same check, encoding and answer reading as decode(), but without a child, its
    // limits or a log line.
    if (std::string why = check(bytes, length, use); !why.empty()) return {nullptr, why};
    return resultOfAnswer(decodeToAnswer(bytes, length, use), use, scale);
}

void OutsidePicture::setChildHook(ChildHook hook) { gChildHook.store(hook); }

OutsidePicture::Result OutsidePicture::decode(const std::uint8_t* bytes, std::size_t length, const MediaUse& use,
                                              double scale, std::string_view identity) {
    const RunLoop::BlockingWait blocking("OutsidePicture::decode");
    // Comes before the loaders and the child, so a picture refused by its header costs neither.
    if (std::string why = check(bytes, length, use); !why.empty()) return refused(use, std::move(why));
    // The loaders are loaded here, once, so that no child loads a module.
    if (isPixbufPicture(bytes, length)) {
        // The initialiser of a local static runs once even if two decodes arrive together; the
        // second waits until the loaders are in.
        static const bool loaded = (warmChildren(loadPixbufLoaders), true);
        (void)loaded;
    }
    // Room for the header and four bytes a pixel; the spare 1024 lets a refusal's text through
    // even when the box is tiny.
    const std::size_t maxAnswer = kAnswerHeader + static_cast<std::size_t>(use.maxPixels()) * 4 + 1024;
    const BoxQuestion box{use.maxWidth, use.maxHeight};
    std::string question(reinterpret_cast<const char*>(&box), sizeof box);
    question.append(reinterpret_cast<const char*>(bytes), length);
    const ChildAnswer answer =
        runInBoundedChild(kChildLimits, maxAnswer, decodeInChild, question, gChildHook.load(), {}, identity);
    if (!answer) {
        // refused() fills in only the reason, so couldNotRun has to be set on its result
        // afterwards.
        Result result = refused(use, "failed: its decode " + childEndReason(answer.end, kChildLimits));
        result.couldNotRun = childCouldNotRun(answer.end);
        return result;
    }
    Result result = resultOfAnswer(answer.bytes, use, scale);
    // Here the child did answer, so couldNotRun stays false and the refusal is about the bytes.
    // Going through refused() adds the log line that resultOfAnswer() does not write.
    if (!result) return refused(use, result.refusal);
    return result;
}

OutsidePicture::Result OutsidePicture::decodeFile(const std::string& path, const MediaUse& use, double scale) {
    const RunLoop::BlockingWait blocking("OutsidePicture::decodeFile");
    const auto bytes = readFile(path);
    if (!bytes) {
        Result result = refused(use, "cannot be read from " + path);
        // Both are set: the first says to try again later, the second that it was the file and not
        // the child that failed.
        result.couldNotRun = result.unread = true;
        return result;
    }
    return decode(bytes->data(), bytes->size(), use, scale, path);
}

void OutsidePicture::decodeAsync(std::shared_ptr<const std::vector<std::uint8_t>> bytes, const MediaUse& use,
                                 double scale, Done done, DispatchQueue* queue, std::string identity) {
    // Holds the queue by reference until the result has been posted, so the caller may let go of
    // its own.
    Ref<DispatchQueue> target(queue ? queue : DispatchQueue::main());
    decodeQueue()->addOperationWithBlock(
        [bytes = std::move(bytes), use, scale, done = std::move(done), target, identity = std::move(identity)] {
            // The shared pointer keeps the bytes alive while the operation waits its turn. A null
            // one becomes a refusal here, without a child.
            Result result =
                bytes ? decode(bytes->data(), bytes->size(), use, scale, identity) : Result{nullptr, "has no bytes"};
            target->async([done, result = std::move(result)] {
                if (done) done(result);
            });
        });
}

void OutsidePicture::decodeFileAsync(const std::string& path, const MediaUse& use, double scale, Done done,
                                     DispatchQueue* queue) {
    Ref<DispatchQueue> target(queue ? queue : DispatchQueue::main());
    decodeQueue()->addOperationWithBlock([path, use, scale, done = std::move(done), target] {
        // The file is read on the decode queue too, so the calling thread does not wait for the
        // disk.
        Result result = decodeFile(path, use, scale);
        target->async([done, result = std::move(result)] {
            if (done) done(result);
        });
    });
}

}  // namespace platform
