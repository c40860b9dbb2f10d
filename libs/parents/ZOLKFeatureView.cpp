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

const platform::MediaUse& ZOLKFeatureView::bannerUse() {
    static const auto& use = *new platform::MediaUse{"the parents banner", 300, 112};
    return use;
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
    if (url && cacheFile) {
        // Pictures are decoded off the main thread, and shown when ready. A
        // decoder that could not run says nothing of the file: it stays,
        // and is decoded again after a wait while the banner is there.
        platform::WeakRef<platform::ImageView> weakView(_imageview.get());
        auto show = [weakView](platform::Image* picture) {
            if (platform::Ref<platform::ImageView> view = weakView.lock()) view->setImage(picture);
        };
        auto wanted = [weakView] { return weakView.lock() != nullptr; };
        // A failed download leaves the banner empty.
        auto fetch = [url = *url, show, wanted] {
            ZOLKBoardRecord::downloadMedia(
                url, bannerUse(), [url, show, wanted](const std::optional<std::string>& file) {
                    if (!file) return;
                    ZOLKBoardRecord::loadPictureWhenItRuns(
                        *file, bannerUse(), wanted,
                        [url, show, file = *file](const platform::OutsidePicture::Result& result) {
                            if (result.image) return show(result.image.get());
                            if (result.couldNotRun) return;
                            // Fresh from the server and still not shown: the same
                            // bytes would come again. (A file gone meanwhile was
                            // taken by another banner's retry.)
                            std::error_code removed;
                            if (std::filesystem::remove(file, removed))
                                ZOLKBoardRecord::refuseMedia(url, "the picture cannot be shown");
                        });
                });
        };
        std::error_code ec;
        if (std::filesystem::is_regular_file(*cacheFile, ec)) {
            ZOLKBoardRecord::loadPictureWhenItRuns(
                *cacheFile, bannerUse(), wanted,
                [show, fetch, file = *cacheFile](const platform::OutsidePicture::Result& result) {
                    if (result.image) return show(result.image.get());
                    if (result.couldNotRun) return;
                    // A kept picture that cannot be read is no cache entry: it
                    // goes, and is fetched again.
                    platform::log("ZOLKFeatureView: cannot read %s; fetched again", file.c_str());
                    std::error_code removed;
                    std::filesystem::remove(file, removed);
                    fetch();
                });
        } else {
            fetch();
        }
    }
    addSubview(_imageview.get());
    return true;
}
