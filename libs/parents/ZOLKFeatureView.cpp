#include "parents/ZOLKFeatureView.h"

#include <filesystem>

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

ZOLKFeatureView::~ZOLKFeatureView() = default;

bool ZOLKFeatureView::initWithFeatureItem(ZOLKAdEntity* item) {
    if (!View::initWithFrame(bannerFrame())) return false;
    _imageview = platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithFrame(bounds()); });
    _imageview->setContentMode(platform::ContentMode::ScaleAspectFit);

    const std::optional<std::string> url = imageURLForItem(item);
    // The cache names its files itself, so a name from the server never
    // reaches outside the folder.
    const std::optional<std::string> cacheFile = url ? GlobalFunctions::cacheFilePathForURL(*url) : std::nullopt;
    platform::Ref<platform::Image> cached;
    std::error_code ec;
    if (cacheFile && std::filesystem::is_regular_file(*cacheFile, ec)) {
        cached = platform::Image::imageWithContentsOfFile(*cacheFile);
        // A cached picture that cannot be read is no cache entry: it goes,
        // and is fetched again below.
        if (!cached) {
            platform::log("ZOLKFeatureView: cannot read %s; fetched again", cacheFile->c_str());
            std::filesystem::remove(*cacheFile, ec);
        }
    }
    if (cached) {
        _imageview->setImage(cached.get());
    } else if (url && cacheFile) {
        platform::WeakRef<platform::ImageView> weakView(_imageview.get());
        // A failed download leaves the banner empty; the next banner tries again.
        ZOLKBoardRecord::downloadMedia(*url, true, [weakView](const std::optional<std::string>& file) {
            platform::Ref<platform::ImageView> view = weakView.lock();
            if (file && view) view->setImage(platform::Image::imageWithContentsOfFile(*file));
        });
    }
    addSubview(_imageview.get());
    return true;
}
