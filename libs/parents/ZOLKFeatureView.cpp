#include "parents/ZOLKFeatureView.h"

#include <filesystem>

#include "netkit/NKImageRequestOperation.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKEntities.h"
#include "platform/foundation/Log.h"

using platform::Rect;

Rect ZOLKFeatureView::bannerFrame() {
    if (GlobalFunctions::isIPAD()) return {{0, 5}, {150, 56}};
    if (GlobalFunctions::is4InchScreen()) return {{0, 5}, {100, 37.5}};
    return {{0, 5}, {90, 34}};
}

std::optional<std::string> ZOLKFeatureView::imageURLForItem(ZOLKAdEntity* item) {
    if (!item) return std::nullopt;
    // The 4-inch phone shows the record's middle size.
    if (GlobalFunctions::isIPAD()) return item->iPadRetinaFeatureImage();
    if (GlobalFunctions::is4InchScreen()) return item->iPadFeatureImage();
    return item->iPhoneFeatureImage();
}

ZOLKFeatureView::~ZOLKFeatureView() {
    if (_imageview) NKImageViewLoader::cancelImageRequestOperation(_imageview.get());
}

bool ZOLKFeatureView::initWithFeatureItem(ZOLKAdEntity* item) {
    if (!View::initWithFrame(bannerFrame())) return false;
    _imageview = platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithFrame(bounds()); });
    _imageview->setContentMode(platform::ContentMode::ScaleAspectFit);

    const std::optional<std::string> url = imageURLForItem(item);
    // The cache names its files itself, so a name from the server never
    // reaches outside the folder.
    const std::optional<std::string> cacheFile = url ? GlobalFunctions::cacheFilePathForURL(*url) : std::nullopt;
    std::error_code ec;
    if (cacheFile && std::filesystem::is_regular_file(*cacheFile, ec)) {
        _imageview->setImage(platform::Image::imageWithContentsOfFile(*cacheFile));
    } else if (url && cacheFile) {
        platform::WeakRef<platform::ImageView> weakView(_imageview.get());
        const std::string path = *cacheFile;
        NKImageViewLoader::setImageWithURLRequest(
            _imageview.get(), platform::URLRequest::requestWithURL(*url), nullptr,
            [weakView, path](platform::URLRequest*, platform::URLResponse*, platform::Image* image) {
                if (platform::Ref<platform::ImageView> view = weakView.lock()) view->setImage(image);
                if (!image) return;
                std::optional<platform::Data> png = image->pngData();
                if (!png || !platform::writeFile(path, *png))
                    platform::log("ZOLKFeatureView: could not keep the banner picture in %s", path.c_str());
            },
            // A failed download leaves the banner empty; the next banner tries again.
            [](platform::URLRequest*, platform::URLResponse*, const platform::Error&) {});
    }
    addSubview(_imageview.get());
    return true;
}
