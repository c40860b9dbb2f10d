// The more-apps page: the maker's other applications as a grid of tiles
// under a title bar with a close button. A tile shows a store application
// (its artwork and name) or a promotional picture that leads outside the
// store; a tap opens the store link or the outside link. The list is the
// library's more-apps list as it stood when the page loaded.
//
//   auto page = platform::make<ZOLKMoreAppsViewController>();
//   parentsScreen->loadNextViewController(page.get(), true);
//
// The grid shows two tiles across its fixed direction and three and a half
// along the scrolling one (sideways in landscape, downwards otherwise), the
// half tile showing that the list scrolls. Promotional pictures are kept in
// the media cache folder under names the cache makes itself, and read from
// there the next time. A picture, artwork or promotion, larger than
// kMaxPictureBytes is not taken (logged with its address): its tile stays as
// it is while the download fails.
#pragma once

#include <vector>

#include "parents/ZOLKEntities.h"
#include "parents/ZOLKRootViewController.h"
#include "platform/foundation/MediaUse.h"
#include "platform/widgets/Button.h"
#include "platform/widgets/CollectionView.h"
#include "platform/widgets/ImageView.h"
#include "platform/widgets/Label.h"

class ZOLKMoreAppsCell;

class ZOLKMoreAppsViewController : public ZOLKRootViewController,
                                   public platform::CollectionViewDataSource,
                                   public platform::CollectionViewDelegate {
public:
    static constexpr const char* kCellIdentifier = "ZOLKMoreAppsCell";
    // The most a tile's picture may take to download.
    static constexpr std::size_t kMaxPictureBytes = 8 * 1024 * 1024;
    // What a tile shows: a promotion's picture over the whole tile, and a
    // store application's artwork as its icon. The largest tile is the
    // retina tablet's (384 x 344 points, the widest of either orientation
    // and the tallest), the largest icon three fifths of its grid's
    // extent (176 points); two pixels a point.
    static const platform::MediaUse& tileUse();
    static const platform::MediaUse& iconUse();

    void loadView() override;
    void viewDidLoad() override;
    void setupTopView();
    void setupCollectionView();
    void backAction(platform::Object* sender);
    void willRotateToInterfaceOrientation(platform::InterfaceOrientation orientation, double duration) override;

    // The item size for the grid's bounds `grid` in `orientation`.
    static platform::Size itemSize(const platform::Size& grid, platform::InterfaceOrientation orientation);

    // CollectionViewDataSource, CollectionViewDelegate
    int numberOfItems(platform::CollectionView* view, int section) override;
    platform::View* cellForItem(platform::CollectionView* view, platform::IndexPath path) override;
    void didSelectItem(platform::CollectionView* view, platform::IndexPath path) override;

    double topViewHeight() const { return _topViewHeight; }
    platform::CollectionView* collectView() const { return _collectView.get(); }
    const std::vector<platform::Ref<ZOLKMoreAppsEntity>>& moreAppList() const { return _moreAppList; }
    platform::View* topView() const { return _topView.get(); }
    platform::Label* titleLabel() const { return _titleLabel.get(); }
    platform::Button* closeButton() const { return _closeButton.get(); }

protected:
    ~ZOLKMoreAppsViewController() override;

private:
    // Places the bar's parts and the grid for the view's size, and gives
    // the grid the item size and direction of the orientation.
    void layoutPage();
    void fillTile(ZOLKMoreAppsCell* cell, ZOLKMoreAppsEntity* app, const platform::Size& tile);
    static bool isLandscape(platform::InterfaceOrientation orientation);

    double _topViewHeight = 0;
    double _iconWidth = 0;
    platform::InterfaceOrientation _orientation = platform::InterfaceOrientation::Unknown;
    platform::Ref<platform::CollectionView> _collectView;
    std::vector<platform::Ref<ZOLKMoreAppsEntity>> _moreAppList;
    platform::Ref<platform::View> _topView;
    platform::Ref<platform::View> _iconSquare;
    platform::Ref<platform::ImageView> _iconView;
    platform::Ref<platform::Label> _titleLabel;
    platform::Ref<platform::Button> _closeButton;
};
