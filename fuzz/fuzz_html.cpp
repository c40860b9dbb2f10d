// HTML from arbitrary bytes: the web view's renderer must lay out and draw
// any page, or refuse it, without crashing, and a tap anywhere must be safe.
#include <cairo.h>

#include <cstdint>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/widgets/DrawnView.h"
#include "platform/widgets/HTMLDocument.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;

    // Layout and drawing hand out autoreleased objects (fonts, text runs):
    // without a pool of its own, every input would keep its own for ever.
    AutoreleasePool pool;
    const std::string html(reinterpret_cast<const char*>(bytes), size);
    auto doc = HTMLDocument::parse(html, 200);
    if (!doc) return 0;
    // Drawn into a small surface: what lies outside is cut off by cairo.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 200);
    cairo_t* cr = cairo_create(surface);
    Canvas canvas(cr, 1);
    doc->draw(canvas, {0, 0});
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    (void)doc->linkAt({10, 10});
    (void)doc->title();
    return 0;
}
