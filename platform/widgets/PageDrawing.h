// What drawing a laid-out page does, kept as a list: text runs (face, size,
// colour, place), rectangles, discs and circles, and local images by their
// path, in the order they are painted, with the areas of the page's links,
// its height and its title. The web view's page is laid out in a child
// process (HTMLDocument), which records the list and hands it over as bytes;
// the view keeps the list and draws the page from it as often as it shows,
// without laying it out again.
//
//   PageDrawing::Recorder recorder;                       // where the page is laid out
//   recorder.fill({0, 0, 320, 40}, 0xffffffff);
//   recorder.text("Privacy", {8, 8, 60, 0}, recorder.font(PageDrawing::Face::Bold, 24, false), 0x000000ff);
//   recorder.link({8, 8, 60, 28}, "https://example.org/more");
//   std::string bytes = recorder.finish({.height = 40, .title = "Privacy"});
//
//   auto drawing = PageDrawing::decode(bytes, baseFolder); // where it is shown
//   drawing->draw(canvas, {0, 0}, Rect{{0, 0}, {320, 1024}});
//   std::optional<std::string> link = drawing->linkAt({20, 20});
//
// The bytes come from a process that read a page from anywhere: decoding
// checks every length, index and size, and refuses what does not hold
// together. Drawing paints only what meets the area asked for, found through
// an index by height, so that a scroll costs what it shows, and one draw
// stops once it has spent kMaxDrawTime of its thread's processor time (the
// rest of that area stays unpainted).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/foundation/Object.h"

namespace platform {

class Canvas;
class Font;
class Image;

class PageDrawing {
public:
    // The most bytes a page's drawing may take; a recorder that reaches it
    // is full.
    static constexpr std::size_t kMaxBytes = 16 * 1024 * 1024;
    // The processor time of the drawing thread one draw spends at most.
    static constexpr std::chrono::milliseconds kMaxDrawTime{200};
    // The sanitizer builds (which only tests and the fuzzer run) do the same
    // work many times slower, the address sanitizer's the slowest (it never
    // hands memory back soon, so every allocation of a child is new memory):
    // their bounds on processor time, this one and those on a page's
    // layout, are this many times longer.
#if defined(__SANITIZE_ADDRESS__)
    static constexpr int kInstrumentedSlowdown = 16;
#elif defined(__SANITIZE_THREAD__)
    static constexpr int kInstrumentedSlowdown = 6;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    static constexpr int kInstrumentedSlowdown = 16;
#elif __has_feature(thread_sanitizer)
    static constexpr int kInstrumentedSlowdown = 6;
#else
    static constexpr int kInstrumentedSlowdown = 1;
#endif
#else
    static constexpr int kInstrumentedSlowdown = 1;
#endif
    // Text is drawn in these four faces of the system's family.
    enum class Face : std::uint8_t { Regular, Bold, Oblique, BoldOblique };
    static constexpr int kMaxFontSize = 512;

    // A box in page points, as the layout places it.
    struct Box {
        double x = 0, y = 0, width = 0, height = 0;
    };

    // What goes with the list.
    struct Page {
        std::int64_t height = 0;
        std::string title;
        std::chrono::microseconds layoutTime{0};  // what laying the page out took
        std::vector<std::string> logLines;        // logged while it was laid out
    };

    // Writes the list as bytes, up to `limit`.
    class Recorder {
    public:
        explicit Recorder(std::size_t limit = kMaxBytes) : _limit(limit) {}
        // The id of a font for text(); the size is clamped to 1..kMaxFontSize.
        std::uint16_t font(Face face, int size, bool underline);
        // A run of text whose top left is at (box.x, box.y) and which the
        // layout measured box.width wide (the height comes from the font).
        void text(std::string_view text, const Box& box, std::uint16_t font, std::uint32_t rgba);
        void fill(const Box& box, std::uint32_t rgba);
        void disc(const Box& box, std::uint32_t rgba);
        void circle(const Box& box, std::uint32_t rgba);
        // The image at `path` scaled into `place`, painted only inside `clip`.
        void image(const std::string& path, const Box& clip, const Box& place);
        // An area a tap on which follows `address`.
        void link(const Box& area, std::string_view address);
        // True once the list has reached its limit: what was recorded after
        // that is lost.
        bool full() const { return _full; }
        std::string finish(const Page& page) const;

    private:
        bool room(std::size_t bytes);
        std::size_t _limit;
        std::size_t _bytes = 0;
        bool _full = false;
        std::map<std::uint32_t, std::uint16_t> _fontIds;  // by face, size and underline
        std::string _fonts, _images, _ops, _links;
        std::uint32_t _fontCount = 0, _imageCount = 0, _opCount = 0, _linkCount = 0;
        std::map<std::string, std::uint32_t> _imageIds;
    };

    // The drawing the bytes describe, its images read from `baseFolder` (only
    // files inside it); null when the bytes do not hold together.
    static std::unique_ptr<PageDrawing> decode(std::string_view bytes, const std::string& baseFolder);
    ~PageDrawing();

    std::int64_t height() const { return _page.height; }
    const std::string& title() const { return _page.title; }
    std::chrono::microseconds layoutTime() const { return _page.layoutTime; }
    const std::vector<std::string>& logLines() const { return _page.logLines; }
    // The file an image address names inside `base`, or nothing: an empty
    // base, another scheme than file://, or a path that leads out of the
    // folder (through a link too).
    static std::optional<std::string> localImagePath(const std::string& base, std::string address);

    // Paints with the page's top left at `origin` (canvas points) what meets
    // `clip` (page points; everything without one).
    void draw(Canvas& canvas, const Point& origin, const std::optional<Rect>& clip) const;
    // The address of the last link painted under `point` (page points).
    std::optional<std::string> linkAt(const Point& point) const;

private:
    PageDrawing() = default;
    struct Op;
    struct Placed;
    struct Link;
    // Calls `visit` with each op that meets `clip` (every op without one), in
    // painting order, until it answers false.
    void forEachOp(const std::optional<Rect>& clip, const std::function<bool(const Op&)>& visit) const;
    Font* fontFor(std::uint16_t id) const;
    Image* imageFor(std::uint32_t id) const;

    Page _page;
    std::string _baseFolder;
    std::string _text;  // of every text op, one after another
    std::vector<Op> _ops;
    std::vector<Placed> _images;  // of the image ops
    std::vector<std::string> _imagePaths;
    std::vector<std::uint32_t> _fontKeys;  // face, size and underline, by id
    std::vector<Link> _links;
    std::vector<std::string> _addresses;
    // The index: each op that meets few bands is listed with each of them,
    // ordered by band and then op; the others are listed once.
    std::vector<std::pair<std::int64_t, std::uint32_t>> _byBand;
    std::vector<std::pair<std::int64_t, std::uint32_t>> _tall;  // by op alone
    // Loaded on first use by the drawing thread.
    mutable std::vector<Ref<Font>> _fonts;
    mutable std::vector<std::optional<Ref<Image>>> _loadedImages;
};

}  // namespace platform
