// A page of HTML laid out at a width and drawn on a canvas: headings,
// paragraphs, lists, links, tables, images and simple CSS in the page.
// Nothing runs and nothing is fetched: scripts and style sheet links are
// ignored, and images (<img> and CSS backgrounds) are read only from local
// files inside the page's base folder, named relative to it (or as file://
// addresses inside it); any other image takes no room. Pages larger than
// kMaxBytes or nested deeper than kMaxDepth are refused whole, so that odd
// input fails cleanly instead of exhausting the stack or the memory.
//
//   auto doc = platform::HTMLDocument::parse("<h1>Privacy</h1><p>We keep <a href='x'>nothing</a>.</p>", 300);
//   if (!doc) ...                                   // refused
//   double height = doc->height();
//   doc->draw(canvas, {0, 0});
//   std::optional<std::string> link = doc->linkAt({40, 60});
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Geometry.h"

namespace platform {

class Canvas;

class HTMLDocument {
public:
    static constexpr std::size_t kMaxBytes = 2 * 1024 * 1024;
    static constexpr int kMaxDepth = 256;

    // Laid out `width` points wide; nothing when the page is refused.
    // Images come from `baseFolder` (none without one).
    static std::unique_ptr<HTMLDocument> parse(const std::string& html, double width,
                                               const std::string& baseFolder = {});
    ~HTMLDocument();

    double width() const;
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
