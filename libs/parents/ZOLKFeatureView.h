// The feature banner: a small picture of a featured promotion that the lock
// bar shows beside its tab, and that opens the bar's panel like the tab. The
// picture is the record's banner for this device, read from the media cache
// folder or, the first time, downloaded and kept there as it came. The picture
// is decoded off the main thread and appears once it is ready.
//
//   auto banner = platform::make<ZOLKFeatureView>([&](ZOLKFeatureView& v) { return v.initWithFeatureItem(ad); });
//   bar->addSubview(banner.get());
#pragma once

#include <optional>
#include <string>

#include "platform/foundation/MediaUse.h"
#include "platform/widgets/ImageView.h"

class ZOLKAdEntity;

class ZOLKFeatureView : public platform::View {
public:
    using View::initWithFrame;
    // The frame of this device's banner, an image view in it, and the
    // picture of `item` (null `item`: an empty banner).
    bool initWithFeatureItem(ZOLKAdEntity* item);

    platform::ImageView* imageview() const { return _imageview.get(); }
    void setImageview(platform::ImageView* view) { _imageview = view; }

    // The banner's frame on this device: (0, 5) and 150 x 56 on an iPad,
    // 100 x 37.5 on a 4-inch phone, 90 x 34 on other phones.
    static platform::Rect bannerFrame();
    // What the banner shows its picture as: the tablet's banner at two
    // pixels a point, the largest of the devices'.
    static const platform::MediaUse& bannerUse();
    // The address of `item`'s banner picture for this device, if it has one.
    static std::optional<std::string> imageURLForItem(ZOLKAdEntity* item);

protected:
    ~ZOLKFeatureView() override;

private:
    platform::Ref<platform::ImageView> _imageview;
};
