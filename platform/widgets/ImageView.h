// A view that shows an image, placed by a content mode; and images found by
// name in a bundle, picked for the screen's scale and the device's idiom.
//
//   platform::Image* logo = platform::imageNamed("parents_logo");   // parents_logo@2x~ipad.png on a retina tablet
//   auto view = platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithImage(logo); });
//   view->setContentMode(platform::ContentMode::ScaleAspectFit);
//   view->setFrame({{0, 0}, {200, 100}});
//
// imageNamed tries, for "name" (".png" when no extension is given) on a
// device of scale 2 and the tablet idiom: name@2x~ipad, name@2x, name~ipad,
// name; on a phone "~iphone" takes the place of "~ipad"; at scale 1 the @2x
// files are tried after the plain ones. The image's scale is that of the
// file found. Images are kept by path, so asking again costs nothing.
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/ui/Image.h"
#include "platform/widgets/DrawnView.h"

namespace platform {

// Null when no file of the name exists or it cannot be read (logged).
// `bundle` null: the main bundle.
Image* imageNamed(const std::string& name, const Bundle* bundle = nullptr);
// The file imageNamed reads for `name`, or nothing when there is none.
std::optional<std::string> pathOfImageNamed(const std::string& name, const Bundle* bundle = nullptr);
// Forgets the images imageNamed keeps.
void purgeNamedImages();

enum class ContentMode {
    ScaleToFill,      // stretched to the bounds
    ScaleAspectFit,   // whole, as large as fits, centred
    ScaleAspectFill,  // covering the bounds, centred, cut at the bounds
    Center,           // at its own size, centred
    TopLeft,          // at its own size, in the top left corner
};

class ImageView : public DrawnView {
public:
    // Sized to the image (in points).
    bool initWithImage(Image* image);

    Image* image() const { return _image.get(); }
    void setImage(Image* image);
    ContentMode contentMode() const { return _mode; }
    void setContentMode(ContentMode mode);
    // Where the image is drawn in the bounds for the current mode.
    Rect imageRect() const;

protected:
    ~ImageView() override = default;
    void draw(Canvas& canvas, const Rect& bounds) override;

private:
    Ref<Image> _image;
    ContentMode _mode = ContentMode::ScaleToFill;
};

}  // namespace platform
