// A page of HTML laid out at a width and drawn on a canvas: headings,
// paragraphs, lists, links, tables, images and simple CSS in the page.
// Nothing runs and nothing is fetched: scripts and style sheet links are
// ignored, and images (<img> and CSS backgrounds) are read only from local
// files inside the page's base folder, named relative to it (or as file://
// addresses inside it); any other image takes no room.
//
// The page is parsed and laid out on the caller's thread (the main one), so
// its work is bounded before it is done: pages larger than kMaxBytes, nested
// deeper than kMaxDepth, with tables inside tables more than
// kMaxTableNesting deep, or whose layout would take more than
// kMaxLayoutWork steps, are refused whole. Laying a table or a float out
// lays out what it holds more than once, so nested ones multiply the work;
// the count of steps follows that (see HTMLDocument.cpp). Odd input thus
// fails cleanly, at once, instead of exhausting the stack, the memory or the
// time of the thread.
//
//   auto doc = platform::HTMLDocument::parse("<h1>Privacy</h1><p>We keep <a href='x'>nothing</a>.</p>", 300);
//   if (!doc) ...                                   // refused
//   double height = doc->height();
//   doc->draw(canvas, {0, 0});
//   std::optional<std::string> link = doc->linkAt({40, 60});
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Geometry.h"

namespace platform {

class Canvas;

class HTMLDocument {
public:
    // The bounds of a page, all checked before its layout.
    static constexpr std::size_t kMaxBytes = 2 * 1024 * 1024;
    static constexpr int kMaxDepth = 256;
    static constexpr int kMaxTableNesting = 8;
    // About a tenth of a second of layout on a desktop core: some ten
    // thousand plain elements, or fewer inside nested tables and floats.
    static constexpr std::uint64_t kMaxLayoutWork = 200'000;

    // Why a page was refused.
    enum class Refusal { None, TooLarge, TooDeep, TablesTooDeep, TooMuchLayout };
    // What a refusal tells a person, as "The page is larger than ...".
    static std::string refusalMessage(Refusal refusal);

    // Laid out `width` points wide; nothing when the page is refused, and
    // why in `refusal` when given. Images come from `baseFolder` (none
    // without one).
    static std::unique_ptr<HTMLDocument> parse(const std::string& html, double width,
                                               const std::string& baseFolder = {}, Refusal* refusal = nullptr);
    ~HTMLDocument();

    double width() const;
    // The steps its layout took, as counted against kMaxLayoutWork.
    std::uint64_t layoutWork() const;
    double height() const;
    std::string title() const;
    // Draws with the page's top left at `origin` (canvas points); only what
    // meets `clip` (page points), when given.
    void draw(Canvas& canvas, const Point& origin, const std::optional<Rect>& clip = std::nullopt) const;
    // The address of the link under `point` (page points), as a tap there
    // follows it.
    std::optional<std::string> linkAt(const Point& point);

    struct Impl;

private:
    explicit HTMLDocument(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

}  // namespace platform
