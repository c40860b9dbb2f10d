// A page of HTML laid out at a width and drawn on a canvas: headings,
// paragraphs, lists, links, tables, images and simple CSS in the page.
// Nothing runs and nothing is fetched: scripts and style sheet links are
// ignored, and images (<img> and CSS backgrounds) are read only from local
// files inside the page's base folder, named relative to it (or as file://
// addresses inside it); any other image takes no room.
//
// The page is parsed, laid out and drawn once, as a list of what to paint
// (PageDrawing), in a child process forked for it, where what that costs is
// measured and stopped: kMaxLayoutTime of processor time and
// kMaxLayoutMemory of memory at most, whatever the page holds. The caller
// waits for it no longer than the question's deadline by its own clock
// (childDeadline, far past what kMaxLayoutTime takes on a busy machine; a
// child that sleeps or stands stopped is ended at once), and keeps only the
// list, the page's height, title and link areas; drawing paints
// from the list. A page larger than kMaxBytes, nested deeper than kMaxDepth,
// whose layout takes more processor time or memory than those bounds, or
// whose drawing is longer than kMaxDrawingBytes, is refused whole, with a
// message naming the bound; one whose layout fails (the child dies) is
// refused too. One whose child could not run (its deadline passed among
// them) is not the page's doing, and says so (CouldNotRun). The child tells how it
// ended itself, so the refusal is the same whether the caller ignores
// SIGCHLD or reaps its children itself. Any thread may lay pages out,
// several at once. The
// layout counts places in 32-bit integers: a page whose boxes reach past
// that range is as high as the range and ends there.
//
//   auto doc = platform::HTMLDocument::parse("<h1>Privacy</h1><p>We keep <a href='x'>nothing</a>.</p>", 300);
//   if (!doc) ...                                   // refused
//   double height = doc->height();
//   doc->draw(canvas, {0, 0});
//   std::optional<std::string> link = doc->linkAt({40, 60});
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/foundation/Geometry.h"
#include "platform/widgets/PageDrawing.h"

namespace platform {

class Canvas;

class HTMLDocument {
public:
    // The bounds of a page.
    static constexpr std::size_t kMaxBytes = 2 * 1024 * 1024;
    static constexpr int kMaxDepth = 256;
    // What its parse, layout and drawing may take in the child, in
    // processor time and in memory grown.
    static constexpr std::chrono::milliseconds kMaxLayoutTime{250};
    static constexpr std::size_t kMaxLayoutMemory = 100 * 1024 * 1024;
    static constexpr std::size_t kMaxDrawingBytes = PageDrawing::kMaxBytes;

    // Why a page was refused: TooMuchLayout is kMaxLayoutTime of processor
    // time. CouldNotRun says nothing of the page (childCouldNotRun): the
    // child that lays it out could not be made, stood still without working
    // (a second one too), gave no answer by its deadline,
    // or was killed from outside; the same page may be laid out when asked
    // again later.
    enum class Refusal {
        None,
        TooLarge,
        TooDeep,
        TooMuchLayout,
        TooMuchMemory,
        DrawingTooLarge,
        LayoutFailed,
        CouldNotRun
    };
    // What a refusal tells a person, as "The page is larger than ...".
    static std::string refusalMessage(Refusal refusal);
    // The longest parse waits for its child by the caller's clock
    // (childDeadline of its bounds): a layout not answered by then could
    // not run.
    static std::chrono::milliseconds layoutDeadline();

    // Laid out `width` points wide; nothing when the page is refused, and
    // why in `refusal` when given. Images come from `baseFolder` (none
    // without one). It waits for the child: never on the main thread of a
    // program whose main loop turns (WebView lays its pages out on a queue
    // of its own). A layout that could not run is held for a while before
    // it is asked again (kChildFirstRetryWait), by `address` (where the page
    // came from) and the width when given, else by the page's bytes.
    static std::unique_ptr<HTMLDocument> parse(const std::string& html, double width,
                                               const std::string& baseFolder = {}, Refusal* refusal = nullptr,
                                               const std::string& address = {});
    ~HTMLDocument();

    double width() const;
    // The processor time the page's parse, layout and drawing took in the
    // child, as measured against kMaxLayoutTime.
    std::chrono::microseconds layoutTime() const;
    double height() const;
    std::string title() const;
    // Draws with the page's top left at `origin` (canvas points); only what
    // meets `clip` (page points), when given.
    void draw(Canvas& canvas, const Point& origin, const std::optional<Rect>& clip = std::nullopt) const;
    // The address of the link under `point` (page points), as a tap there
    // follows it.
    std::optional<std::string> linkAt(const Point& point) const;

    // A seam for tests: runs in every child before it reads the page (to
    // make one hang, spin or grow). Never set outside tests.
    using ChildHook = void (*)();
    static void setChildHook(ChildHook hook);

private:
    HTMLDocument(double width, std::unique_ptr<PageDrawing> drawing);
    double _width;
    std::unique_ptr<PageDrawing> _drawing;
};

}  // namespace platform
