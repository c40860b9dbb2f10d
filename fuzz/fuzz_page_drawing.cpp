// A page's drawing as the child that laid the page out hands it over
// (PageDrawing): the bytes come from a process that read a page from
// anywhere, so any bytes must be refused or drawn and tapped safely.
// Seeds: make-page-drawing-corpus.
#include <cairo.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/widgets/DrawnView.h"
#include "platform/widgets/PageDrawing.h"

using namespace platform;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        setLogSink([](const std::string&) {});
        return true;
    }();
    (void)quiet;
    AutoreleasePool pool;
    // Images only from a folder that holds none.
    auto drawing = PageDrawing::decode(std::string_view(reinterpret_cast<const char*>(bytes), size), "/nonexistent");
    if (!drawing) return 0;
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 200);
    cairo_t* cr = cairo_create(surface);
    Canvas canvas(cr, 1);
    drawing->draw(canvas, {0, 0}, std::nullopt);
    drawing->draw(canvas, {0, -100}, Rect{{0, 100}, {200, 200}});
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    (void)drawing->linkAt({10, 10});
    return 0;
}
