#include "parents/ZOLKMoreAppsViewController.h"

#include <cerrno>
#include <filesystem>
#include <functional>

#include "netkit/NKImageRequestOperation.h"
#include "parents/GlobalFunctions.h"
#include "parents/ZOLKBoundedOutputStream.h"
#include "parents/ZOLKMoreAppsCell.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/foundation/Log.h"
#include "platform/ui/Screen.h"
#include "platform/widgets/ImageView.h"

using platform::Color;
using platform::InterfaceOrientation;
using platform::Rect;
using platform::Size;

namespace {

const Color kTextGrey{123 / 255.0, 121 / 255.0, 121 / 255.0, 1};
const Color kLightGrey{2 / 3.0, 2 / 3.0, 2 / 3.0, 1};

// Where a tile's picture is collected: in memory, up to the page's cap.
platform::Ref<platform::OutputStream> pictureBody(const std::string& url) {
    return ZOLKBoundedOutputStream::make(platform::OutputStream::outputStreamToMemory(),
                                         ZOLKMoreAppsViewController::kMaxPictureBytes, url);
}

// True when an image request failed because the picture's decoder could not
// run, which says nothing of its bytes.
bool decoderCouldNotRun(const platform::Error& error) {
    return error.domain() == kNKNetworkingErrorDomain && error.code() == kNKImageDecoderCouldNotRunError;
}

// Runs `again` on the tile after a wait (ZOLKBoardRecord's retry waits,
// longer each time: `wait` is the last one) if it still shows the fill it
// showed.
using Again = std::function<void(ZOLKMoreAppsCell* cell, double wait)>;
void askAgainLater(ZOLKMoreAppsCell* cell, double wait, Again again) {
    const double next = ZOLKBoardRecord::nextRetryWait(wait);
    platform::WeakRef<ZOLKMoreAppsCell> weakCell(cell);
    platform::DispatchQueue::main()->after(next, [weakCell, fill = cell->fillCount(), next, again] {
        platform::Ref<ZOLKMoreAppsCell> c = weakCell.lock();
        if (c && c->fillCount() == fill) again(c.get(), next);
    });
}

// Downloads a promotion tile's picture from `url` into the tile's
// background, decoded for the tile through the one place (scaled down to
// it, or refused), and keeps the bytes as they came in the cache for the
// next opening. A picture refused in this run (by the records' own
// download, or by an earlier opening) is not asked for again: the tile stays
// empty. One whose decoder could not run is asked for again after a wait
// (`wait`: the last one), while the tile shows it.
void fetchPicture(ZOLKMoreAppsCell* cell, const std::string& url, double wait = 0) {
    if (ZOLKBoardRecord::isRefusedMedia(url)) {
        cell->indicator()->stopAnimating();
        return;
    }
    platform::WeakRef<ZOLKMoreAppsCell> weakCell(cell);
    NKImageViewLoader::setImageWithURLRequest(
        cell->bgView(), platform::URLRequest::requestWithURL(url), nullptr,
        NKImageViewLoader::SuccessWithBody([weakCell, url](platform::URLRequest*, platform::URLResponse*,
                                                           platform::Image* image, const platform::Data& body) {
            platform::Ref<ZOLKMoreAppsCell> c = weakCell.lock();
            if (!image) {
                // The decoder logged why; the same bytes would come again.
                if (!body.empty()) ZOLKBoardRecord::refuseMedia(url, "a tile does not show it");
                if (c) c->indicator()->stopAnimating();
                return;
            }
            if (c) {
                c->bgView()->setImage(image);
                c->indicator()->stopAnimating();
            }
            // Kept as the bytes came (nothing encoded again), checked and
            // written off the main thread. A picture from the loader's
            // memory cache has no bytes: its file was kept when it came.
            if (!body.empty()) ZOLKBoardRecord::keepPicture(url, body, ZOLKMoreAppsViewController::tileUse());
        }),
        [weakCell, url, wait](platform::URLRequest*, platform::URLResponse*, const platform::Error& error) {
            // A reply past the page's cap would be again.
            if (error.domain() == platform::kPOSIXErrorDomain && error.code() == EFBIG)
                ZOLKBoardRecord::refuseMedia(url, "the picture is larger than a tile takes");
            // A decoder that could not run says nothing of the bytes: the
            // tile keeps turning, and asks again.
            platform::Ref<ZOLKMoreAppsCell> c = weakCell.lock();
            if (c && decoderCouldNotRun(error))
                askAgainLater(c.get(), wait,
                              [url](ZOLKMoreAppsCell* again, double waited) { fetchPicture(again, url, waited); });
        },
        pictureBody(url).get(), ZOLKMoreAppsViewController::tileUse());
}

// Downloads a store tile's artwork from `url` into its icon; a failed one
// leaves the spinner turning, and one whose decoder could not run is asked
// for again after a wait while the tile shows it.
void fetchArtwork(ZOLKMoreAppsCell* cell, const std::string& url, double wait = 0) {
    platform::WeakRef<ZOLKMoreAppsCell> weakCell(cell);
    NKImageViewLoader::setImageWithURLRequest(
        cell->icon(), platform::URLRequest::requestWithURL(url), nullptr,
        NKImageViewLoader::SuccessWithBody(
            [weakCell](platform::URLRequest*, platform::URLResponse*, platform::Image* image, const platform::Data&) {
                platform::Ref<ZOLKMoreAppsCell> c = weakCell.lock();
                if (!c || !image) return;
                c->indicator()->stopAnimating();
                c->icon()->setImage(image);
            }),
        [weakCell, url, wait](platform::URLRequest*, platform::URLResponse*, const platform::Error& error) {
            platform::Ref<ZOLKMoreAppsCell> c = weakCell.lock();
            if (c && decoderCouldNotRun(error))
                askAgainLater(c.get(), wait,
                              [url](ZOLKMoreAppsCell* again, double waited) { fetchArtwork(again, url, waited); });
        },
        pictureBody(url).get(), ZOLKMoreAppsViewController::iconUse());
}

// The page's view: tells the page when its size is laid out.
class PageView : public platform::View {
public:
    std::function<void()> onLayout;
    void layoutSubviews() override {
        if (onLayout) onLayout();
    }

protected:
    ~PageView() override = default;
};

}  // namespace

const platform::MediaUse& ZOLKMoreAppsViewController::tileUse() {
    static const auto& use = *new platform::MediaUse{"a More Apps tile", 768, 688};
    return use;
}

const platform::MediaUse& ZOLKMoreAppsViewController::iconUse() {
    static const auto& use = *new platform::MediaUse{"a More Apps icon", 352, 352};
    return use;
}

ZOLKMoreAppsViewController::~ZOLKMoreAppsViewController() {
    if (_collectView) {
        _collectView->setDataSource(nullptr);
        _collectView->setDelegate(nullptr);
    }
    if (isViewLoaded()) {
        if (auto* page = dynamic_cast<PageView*>(view())) page->onLayout = nullptr;
    }
}

void ZOLKMoreAppsViewController::loadView() {
    auto page =
        platform::make<PageView>([](PageView& v) { return v.initWithFrame(platform::Screen::mainScreen()->bounds()); });
    page->onLayout = [this] { layoutPage(); };
    setView(page.get());
}

void ZOLKMoreAppsViewController::viewDidLoad() {
    ZOLKRootViewController::viewDidLoad();
    ZOLKParentsSectionLib::sharedInstance()->trackCategory("Taps See More Apps", std::nullopt, std::nullopt, 1);
    if (const auto* list = ZOLKParentsSectionLib::sharedInstance()->moreAppList()) _moreAppList = *list;
    _orientation = GlobalFunctions::getOrientation();
    setupTopView();
    setupCollectionView();
    layoutPage();
}

bool ZOLKMoreAppsViewController::isLandscape(InterfaceOrientation orientation) {
    return orientation == InterfaceOrientation::LandscapeLeft || orientation == InterfaceOrientation::LandscapeRight;
}

void ZOLKMoreAppsViewController::setupTopView() {
    const bool pad = GlobalFunctions::isIPAD();
    _topViewHeight = pad ? 80 : 45;
    _iconWidth = pad ? 130 : 45;
    const double width = view()->bounds().width();

    _topView = platform::make<platform::View>([&](platform::View& v) {
        return v.initWithFrame({{0, 0}, {width, _topViewHeight}});
    });
    _topView->setBackgroundColor(Color{244 / 255.0, 244 / 255.0, 244 / 255.0, 0.83});
    view()->addSubview(_topView.get());

    _iconSquare = platform::make<platform::View>([&](platform::View& v) {
        return v.initWithFrame({{0, 0}, {_iconWidth, _topViewHeight}});
    });
    _iconSquare->setBackgroundColor(Color{146 / 255.0, 146 / 255.0, 146 / 255.0, 1});
    _topView->addSubview(_iconSquare.get());
    _iconView = platform::make<platform::ImageView>([](platform::ImageView& v) {
        return v.initWithImage(platform::imageNamed("Assets.bundle/icon-app-more.png"));
    });
    _iconView->setCenter(_iconSquare->center());
    _topView->addSubview(_iconView.get());

    _titleLabel = platform::make<platform::Label>([&](platform::Label& l) {
        return l.initWithFrame({{_iconWidth, 0}, {width - 2 * _iconWidth, _topViewHeight}});
    });
    _titleLabel->setBackgroundColor(std::nullopt);
    _titleLabel->setTextColor(kTextGrey);
    _titleLabel->setTextAlignment(platform::TextAlignment::Center);
    _titleLabel->setNumberOfLines(2);
    if (platform::Font* font = platform::Font::fontWithName("HelveticaNeue-Light", 28)) _titleLabel->setFont(font);
    _titleLabel->setAdjustsFontSizeToFitWidth(true);
    _titleLabel->setText(platform::Bundle::mainBundle()->localizedStringForKey("More Apps", "", ""));
    _topView->addSubview(_titleLabel.get());

    _closeButton = platform::Button::buttonWithType(platform::Button::Type::Custom);
    _closeButton->setFrame({{width - _iconWidth, 0}, {_iconWidth, _topViewHeight}});
    _closeButton->setImage(platform::imageNamed("Assets.bundle/icon-x.png"), platform::ControlState::Normal);
    _closeButton->setBackgroundImage(ZOLKImage::pureImageWithColor(Color{62 / 255.0, 62 / 255.0, 62 / 255.0, 0.3}),
                                     platform::ControlState::Highlighted);
    _closeButton->setBackgroundImage(ZOLKImage::pureImageWithColor(Color{0, 0, 0, 0}), platform::ControlState::Normal);
    platform::WeakRef<ZOLKMoreAppsViewController> weak(this);
    _closeButton->addAction(platform::ControlEvent::TouchUpInside, [weak](platform::Control* sender) {
        if (platform::Ref<ZOLKMoreAppsViewController> page = weak.lock()) page->backAction(sender);
    });
    _topView->addSubview(_closeButton.get());
}

void ZOLKMoreAppsViewController::setupCollectionView() {
    const Rect b = view()->bounds();
    _collectView = platform::make<platform::CollectionView>([&](platform::CollectionView& v) {
        return v.initWithFrame({{0, _topViewHeight}, {b.width(), b.height() - _topViewHeight}});
    });
    _collectView->setBackgroundColor(kLightGrey);
    _collectView->registerCell(kCellIdentifier, [] {
        return platform::Ref<platform::View>(
            platform::make<ZOLKMoreAppsCell>([](ZOLKMoreAppsCell& c) { return c.initWithFrame({}); }).get());
    });
    _collectView->setDataSource(this);
    _collectView->setDelegate(this);
    // Below the bar, which is translucent over the grid's top.
    view()->insertSubview(_collectView.get(), 0);
}

Size ZOLKMoreAppsViewController::itemSize(const Size& grid, InterfaceOrientation orientation) {
    if (isLandscape(orientation)) return {grid.width / 3.5, (grid.height - 1) / 2};
    return {(grid.width - 1) / 2, grid.height / 3.5};
}

void ZOLKMoreAppsViewController::layoutPage() {
    if (!_topView || !_collectView) return;
    const Rect b = view()->bounds();
    _topView->setFrame({{0, 0}, {b.width(), _topViewHeight}});
    _titleLabel->setFrame({{_iconWidth, 0}, {b.width() - 2 * _iconWidth, _topViewHeight}});
    _closeButton->setFrame({{b.width() - _iconWidth, 0}, {_iconWidth, _topViewHeight}});
    _collectView->setFrame({{0, _topViewHeight}, {b.width(), b.height() - _topViewHeight}});

    platform::FlowLayout layout;
    layout.itemSize = itemSize(_collectView->bounds().size, _orientation);
    layout.scrollDirection =
        isLandscape(_orientation) ? platform::ScrollDirection::Horizontal : platform::ScrollDirection::Vertical;
    layout.minimumInteritemSpacing = 1;
    layout.minimumLineSpacing = 1;
    const platform::FlowLayout& now = _collectView->layout();
    if (now.itemSize != layout.itemSize || now.scrollDirection != layout.scrollDirection ||
        now.minimumInteritemSpacing != 1 || now.minimumLineSpacing != 1)
        _collectView->setLayout(layout);
}

void ZOLKMoreAppsViewController::willRotateToInterfaceOrientation(InterfaceOrientation orientation, double duration) {
    ZOLKRootViewController::willRotateToInterfaceOrientation(orientation, duration);
    _orientation = orientation;
    if (!_collectView) return;
    layoutPage();
    _collectView->reloadData();
}

void ZOLKMoreAppsViewController::backAction(platform::Object*) { unloadCurrentViewControllerAnimated(true); }

int ZOLKMoreAppsViewController::numberOfItems(platform::CollectionView*, int) {
    return static_cast<int>(_moreAppList.size());
}

platform::View* ZOLKMoreAppsViewController::cellForItem(platform::CollectionView* grid, platform::IndexPath path) {
    auto* cell = static_cast<ZOLKMoreAppsCell*>(grid->dequeueReusableCell(kCellIdentifier, path));
    if (cell && path.row >= 0 && path.row < static_cast<int>(_moreAppList.size()))
        fillTile(cell, _moreAppList[path.row].get(), grid->layout().itemSize);
    return cell;
}

void ZOLKMoreAppsViewController::fillTile(ZOLKMoreAppsCell* cell, ZOLKMoreAppsEntity* app, const Size& tile) {
    // A reused tile drops what its earlier requests would still bring.
    NKImageViewLoader::cancelImageRequestOperation(cell->icon());
    NKImageViewLoader::cancelImageRequestOperation(cell->bgView());
    const Size grid = _collectView->bounds().size;
    const double extent = (isLandscape(_orientation) ? grid.width : grid.height) / 3.5;
    cell->icon()->setFrame({{0, 0}, {0.6 * extent, 0.6 * extent}});
    cell->nameLab()->setFrame({{0, 0}, {tile.width - 10, tile.width * 0.5}});

    platform::WeakRef<ZOLKMoreAppsCell> weakCell(cell);
    cell->countFill();
    cell->setPictureFile("");
    if (app->isOnAppStore()) {
        cell->bgView()->setImage(nullptr);
        cell->indicator()->startAnimating();
        cell->icon()->setImage(nullptr);
        if (const auto artwork = app->artwork100URL()) fetchArtwork(cell, *artwork);
        cell->nameLab()->setText(app->name().value_or(""));
    } else {
        cell->bgView()->setImage(nullptr);
        cell->indicator()->startAnimating();
        const std::optional<std::string> shortcut = app->shortcut();
        // The cache names its files itself: a name from the server never
        // reaches outside its folder.
        const std::optional<std::string> cached =
            shortcut ? GlobalFunctions::cacheFilePathForURL(*shortcut) : std::nullopt;
        std::error_code ec;
        if (shortcut && cached && std::filesystem::is_regular_file(*cached, ec)) {
            // The kept picture is decoded off the main thread, and shown if
            // the tile still waits for it when it is ready. A decoder that
            // could not run says nothing of the file: it stays, and is
            // decoded again after a wait while the tile waits for it.
            cell->setPictureFile(*cached);
            auto waits = [weakCell, path = *cached] {
                platform::Ref<ZOLKMoreAppsCell> c = weakCell.lock();
                return c && c->pictureFile() == path;
            };
            ZOLKBoardRecord::loadPictureWhenItRuns(
                *cached, tileUse(), waits,
                [weakCell, url = *shortcut, path = *cached](const platform::OutsidePicture::Result& result) {
                    platform::Ref<ZOLKMoreAppsCell> c = weakCell.lock();
                    if (!result.image && !result.couldNotRun) {
                        // A kept picture that cannot be read is no cache
                        // entry: it goes, and is fetched again.
                        platform::log("ZOLKMoreAppsViewController: cannot read %s; fetched again", path.c_str());
                        std::error_code removed;
                        std::filesystem::remove(path, removed);
                    }
                    if (!c || c->pictureFile() != path || result.couldNotRun) return;
                    c->setPictureFile("");
                    if (result.image) {
                        c->bgView()->setImage(result.image.get());
                        c->indicator()->stopAnimating();
                    } else {
                        fetchPicture(c.get(), url);
                    }
                });
        } else if (shortcut && cached) {
            fetchPicture(cell, *shortcut);
        } else {
            cell->indicator()->stopAnimating();
        }
        cell->icon()->setImage(nullptr);
        cell->nameLab()->setText("");
    }
    // Icon above, name below, both centred across the tile.
    const double middle = tile.height / 2;
    cell->icon()->setCenter({tile.width / 2, 0.8 * middle});
    cell->nameLab()->setCenter({tile.width / 2, 1.67 * middle});
}

void ZOLKMoreAppsViewController::didSelectItem(platform::CollectionView*, platform::IndexPath path) {
    if (path.row < 0 || path.row >= static_cast<int>(_moreAppList.size())) return;
    ZOLKMoreAppsEntity* app = _moreAppList[path.row].get();
    ZOLKParentsSectionLib::sharedInstance()->trackCategory("App icon tapped", std::nullopt, app->name(), std::nullopt);
    const std::optional<std::string> link = app->isOnAppStore() ? app->appStoreLink() : app->outlink();
    if (link) GlobalFunctions::openURL(*link);
}
