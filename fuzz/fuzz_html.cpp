// HTML from arbitrary bytes: the web view's renderer must lay out and draw
// any page, or refuse it, without crashing, and a tap anywhere must be safe.
// The page is laid out in a child process (see HTMLDocument.h), whose
// coverage this process does not see; what it does see is that child's
// outcome. A child that died otherwise than at one of its bounds (a crash or
// a sanitizer's report in the parser or the layout, shown on standard
// error) aborts the run, so that the page is kept as a finding; so does a
// page that held this thread longer than the bound on a layout (twice that
// here, as in the tests of the sanitizer builds: forking a process that
// holds as much as a fuzzer does costs the caller more, and the more so on a
// loaded machine).
#include <cairo.h>
#include <time.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/foundation/Log.h"
#include "platform/foundation/Object.h"
#include "platform/widgets/DrawnView.h"
#include "platform/widgets/HTMLDocument.h"

using namespace platform;

namespace {

double threadSeconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    static const bool quiet = [] {
        setLogSink([](const std::string&) {});
        // The first page finds the installed fonts, once for the process.
        AutoreleasePool pool;
        (void)HTMLDocument::parse("<p>x <b>y</b> <i>z</i></p>", 200);
        return true;
    }();
    (void)quiet;

    // Layout and drawing hand out autoreleased objects (fonts, text runs):
    // without a pool of its own, every input would keep its own for ever.
    AutoreleasePool pool;
    const std::string html(reinterpret_cast<const char*>(bytes), size);
    HTMLDocument::Refusal refusal = HTMLDocument::Refusal::None;
    const double before = threadSeconds();
    auto doc = HTMLDocument::parse(html, 200, {}, &refusal);
    const double spent = threadSeconds() - before;
    if (spent > 2 * std::chrono::duration<double>(HTMLDocument::kMaxLayoutTime).count()) {
        std::fprintf(stderr, "fuzz_html: the page held this thread for %.3f s\n", spent);
        std::abort();
    }
    if (refusal == HTMLDocument::Refusal::LayoutFailed) {
        std::fprintf(stderr, "fuzz_html: %s\n", HTMLDocument::refusalMessage(refusal).c_str());
        std::abort();
    }
    if (!doc) return 0;
    // Drawn into a small surface: what lies outside is cut off by cairo.
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 200, 200);
    cairo_t* cr = cairo_create(surface);
    Canvas canvas(cr, 1);
    doc->draw(canvas, {0, 0});
    doc->draw(canvas, {0, -doc->height() / 2}, Rect{{0, doc->height() / 2}, {200, 200}});
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    (void)doc->linkAt({10, 10});
    (void)doc->title();
    return 0;
}
