/*
 * Finds image files by name and draws images in a view. A name becomes a list of candidate file
 * names, the first one the bundle has is decoded, and the image is kept in a process-wide map
 * until that is purged. The view holds a reference to its image and works out the target rectangle
 * from the current bounds at each draw, so no placement is stored that could go stale.
 */
#include "platform/widgets/ImageView.h"

#include <cairo.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <vector>

#include "platform/foundation/Data.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"

namespace platform {

namespace {

// Allocated on first use and never destroyed, so no image is released by static destruction at
// exit.
std::map<std::string, Ref<Image>>& namedImages() {
    static auto& images = *new std::map<std::string, Ref<Image>>();
    return images;
}

}  // namespace

namespace {

struct NamedFile {
    std::string path;
    double scale;
};

// The file of `name` in `bundle` that imageNamed reads, with its scale.
std::optional<NamedFile> namedFile(const std::string& name, const Bundle& bundle) {
    std::string stem = name, type = "png";
    const std::filesystem::path p(name);
    if (p.has_extension()) {
        // For "icons/photo.jpg" the type is "jpg", and cutting four characters off the name leaves
        // "icons/photo", with its folder kept.
        type = p.extension().string().substr(1);
        stem = name.substr(0, name.size() - type.size() - 1);
    }
    const bool pad = Device::current()->userInterfaceIdiom() == UserInterfaceIdiom::Pad;
    const std::string idiom = pad ? "~ipad" : "~iphone";
    struct Candidate {
        std::string suffix;
        double scale;
    };
    std::vector<Candidate> order;
    if (Screen::mainScreen()->scale() >= 2)
        order = {{"@2x" + idiom, 2}, {"@2x", 2}, {idiom, 1}, {"", 1}};
    else
        order = {{idiom, 1}, {"", 1}, {"@2x" + idiom, 2}, {"@2x", 2}};
    for (const Candidate& c : order)
        if (auto path = bundle.pathForResource(stem + c.suffix, type)) return NamedFile{*path, c.scale};
    return std::nullopt;
}

}  // namespace

Image* imageNamed(const std::string& name, const Bundle* bundle) {
    if (name.empty()) return nullptr;
    Ref<Bundle> main;
    // The Ref keeps the main bundle alive until the function returns, as `bundle` itself is a bare
    // pointer.
    if (!bundle) bundle = main = Bundle::mainBundle();
    if (!bundle) return nullptr;
    const std::optional<NamedFile> file = namedFile(name, *bundle);
    if (!file) return nullptr;
    auto& cache = namedImages();
    // The key is the resolved path, so "logo" and "logo.png" share one entry, and the bundle is
    // still searched on each call.
    if (auto it = cache.find(file->path); it != cache.end()) return it->second.get();
    auto data = readFile(file->path);
    Ref<Image> image(data ? Image::imageWithData(data->data(), data->size(), file->scale) : nullptr);
    // A failure is not cached, so the next call reads the file again.
    if (!image) {
        log("imageNamed: can't read %s", file->path.c_str());
        return nullptr;
    }
    cache[file->path] = image;
    return image.get();
}

std::optional<std::string> pathOfImageNamed(const std::string& name, const Bundle* bundle) {
    if (name.empty()) return std::nullopt;
    Ref<Bundle> main;
    if (!bundle) bundle = main = Bundle::mainBundle();
    if (!bundle) return std::nullopt;
    // Shares the lookup with imageNamed but reads nothing, so a file that cannot be decoded still
    // yields its path.
    const std::optional<NamedFile> file = namedFile(name, *bundle);
    if (!file) return std::nullopt;
    return file->path;
}

// Drops only the map's references; an image that a view holds lives on.
void purgeNamedImages() { namedImages().clear(); }

bool ImageView::initWithImage(Image* image) {
    const Size size = image ? image->size() : Size{};
    if (!initWithFrame({{0, 0}, size})) return false;
    _image = image;
    return true;
}

void ImageView::setImage(Image* image) {
    // Compares identity, not content. The frame is left alone here, unlike in initWithImage.
    if (image == _image.get()) return;
    _image = image;
    setNeedsDisplay();
}

void ImageView::setContentMode(ContentMode mode) {
    _mode = mode;
    setNeedsDisplay();
}

Rect ImageView::imageRect() const {
    const Rect b = bounds();
    if (!_image) return {};
    const Size s = _image->size();
    // Keeps the divisions below from dividing by zero.
    if (s.width <= 0 || s.height <= 0) return {};
    switch (_mode) {
        case ContentMode::ScaleToFill: return b;
        case ContentMode::ScaleAspectFit:
        case ContentMode::ScaleAspectFill: {
            const double sx = b.width() / s.width, sy = b.height() / s.height;
            // A 400 x 200 image in 100 x 100 bounds gives sx 0.25 and sy 0.5. Fit takes 0.25, so
            // 100 x 50 placed 25 down; fill takes 0.5, so 200 x 100 starting 50 left of the
            // bounds.
            const double k = _mode == ContentMode::ScaleAspectFit ? std::min(sx, sy) : std::max(sx, sy);
            const Size f{s.width * k, s.height * k};
            return {{b.midX() - f.width / 2, b.midY() - f.height / 2}, f};
        }
        case ContentMode::Center: return {{b.midX() - s.width / 2, b.midY() - s.height / 2}, s};
        case ContentMode::TopLeft: return {b.origin, s};
    }
    return b;
}

void ImageView::draw(Canvas& canvas, const Rect& bounds) {
    if (!_image) return;
    cairo_t* cr = canvas.cairo();
    cairo_save(cr);
    // Fill, Center and TopLeft can give a rectangle larger than the bounds, hence the clip; the
    // save and restore keep it from later drawing on the same canvas.
    cairo_rectangle(cr, bounds.minX(), bounds.minY(), bounds.width(), bounds.height());
    cairo_clip(cr);
    canvas.drawImage(_image.get(), imageRect());
    cairo_restore(cr);
}

}  // namespace platform
