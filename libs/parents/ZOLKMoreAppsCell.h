// One tile of the more-apps grid: a white cell with a background picture,
// the app's icon with rounded corners, its name in up to two lines, and a
// spinner that turns while the icon loads. The tile only builds its views;
// the more-apps page places them and fills them for each app.
//
//   grid->registerCell("ZOLKMoreAppsCell", [] {
//       return platform::Ref<platform::View>(
//           platform::make<ZOLKMoreAppsCell>([](ZOLKMoreAppsCell& c) { return c.initWithFrame({}); }).get());
//   });
#pragma once

#include <cstdint>

#include <string>
#include <utility>

#include "platform/widgets/ActivityIndicator.h"
#include "platform/widgets/ImageView.h"
#include "platform/widgets/Label.h"

// An image view whose picture is clipped to its rounded corners.
class ZOLKRoundedImageView : public platform::ImageView {
protected:
    ~ZOLKRoundedImageView() override = default;
    void draw(platform::Canvas& canvas, const platform::Rect& bounds) override;
};

class ZOLKMoreAppsCell : public platform::View {
public:
    static constexpr double kIconCornerRadius = 15;

    bool initWithFrame(const platform::Rect& frame) override;
    // The cell is its own content view.
    platform::View* contentView() { return this; }
    // The background picture fills the cell and the spinner stays in its
    // middle whatever the cell's size.
    void layoutSubviews() override;

    platform::ImageView* bgView() const { return _bgView.get(); }
    platform::ImageView* icon() const { return _icon.get(); }
    platform::Label* nameLab() const { return _nameLab.get(); }
    platform::ActivityIndicator* indicator() const { return _indicator.get(); }
    // The kept picture the tile is waiting for, empty when none: a picture
    // decoded for an earlier use of a reused tile finds another name here and
    // is dropped.
    const std::string& pictureFile() const { return _pictureFile; }
    void setPictureFile(std::string file) { _pictureFile = std::move(file); }
    // The tile's fills, counted: a request asked again later for an earlier
    // fill of a reused tile finds another count, and is dropped.
    std::uint64_t fillCount() const { return _fillCount; }
    void countFill() { ++_fillCount; }

protected:
    ~ZOLKMoreAppsCell() override;

private:
    platform::Ref<platform::ImageView> _bgView;
    platform::Ref<ZOLKRoundedImageView> _icon;
    platform::Ref<platform::Label> _nameLab;
    platform::Ref<platform::ActivityIndicator> _indicator;
    std::string _pictureFile;
    std::uint64_t _fillCount = 0;
};
