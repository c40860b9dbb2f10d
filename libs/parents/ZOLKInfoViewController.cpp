#include "parents/ZOLKInfoViewController.h"

#include "parents/GlobalFunctions.h"
#include "parents/ZOLKEntities.h"
#include "parents/ZOLKParentsSectionLib.h"
#include "platform/foundation/Bundle.h"
#include "platform/foundation/Data.h"
#include "platform/foundation/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Screen.h"
#include "platform/ui/Window.h"
#include "platform/widgets/ImageView.h"

using platform::Color;
using platform::Rect;

namespace {

constexpr Color kBarColor{244 / 255.0, 244 / 255.0, 244 / 255.0, 0.83};
constexpr Color kSquareColor{237 / 255.0, 222 / 255.0, 65 / 255.0, 1};
constexpr Color kTitleColor{123 / 255.0, 121 / 255.0, 121 / 255.0, 1};
constexpr Color kPressed{62 / 255.0, 62 / 255.0, 62 / 255.0, 0.3};

double squareWidth() { return GlobalFunctions::isIPAD() ? 130 : 45; }

}  // namespace

// Keeps the bar across the top and the web view below it at every size the
// page takes (a rotation gives it a new one).
class ZOLKInfoViewController::PageView : public platform::View {
public:
    void layoutSubviews() override {
        if (auto* page = dynamic_cast<ZOLKInfoViewController*>(viewController())) page->layoutPage();
    }
};

ZOLKInfoViewController::~ZOLKInfoViewController() {
    if (_closeButton) _closeButton->removeTarget(this);
    if (_theWebView) _theWebView->setWebDelegate(nullptr);
}

void ZOLKInfoViewController::loadView() {
    // Made at the size it is shown at, so that the page is laid out once, at
    // its width, and not first at one that is thrown away. A presented page
    // covers the key window turned as the window's root view is: the
    // program's window keeps the screen's portrait shape and turns its root
    // view a quarter for a landscape interface, so the root view's own
    // bounds are the page's size (a landscape window without a turn is
    // simply wider than the screen's own bounds).
    platform::Window* window = platform::Application::sharedApplication()->keyWindow();
    Rect frame = platform::Screen::mainScreen()->bounds();
    if (window) {
        platform::ViewController* root = window->rootViewController();
        const bool turned = root && root->isViewLoaded() && root->view()->superview() == window;
        frame = Rect{{0, 0}, turned ? root->view()->bounds().size : window->bounds().size};
    }
    setView(platform::make<PageView>([&](PageView& v) { return v.initWithFrame(frame); }).get());
}

void ZOLKInfoViewController::viewDidLoad() {
    ZOLKRootViewController::viewDidLoad();
    ZOLKParentsSectionLib::sharedInstance()->trackCategory("Taps Information", std::nullopt, std::nullopt, 1);
    setupTopView();
    setupWebView();
}

void ZOLKInfoViewController::setupTopView() {
    _topViewHeight = GlobalFunctions::isIPAD() ? 80 : 45;
    const double h = _topViewHeight, s = squareWidth(), w = view()->bounds().width();
    _topView = platform::make<platform::View>([&](platform::View& v) { return v.initWithFrame({{0, 0}, {w, h}}); });
    _topView->setBackgroundColor(kBarColor);
    view()->addSubview(_topView.get());

    _iconSquare = platform::make<platform::View>([&](platform::View& v) { return v.initWithFrame({{0, 0}, {s, h}}); });
    _iconSquare->setBackgroundColor(kSquareColor);
    _topView->addSubview(_iconSquare.get());

    platform::Image* icon = platform::imageNamed("Assets.bundle/icon-app-information.png");
    auto iconView = platform::make<platform::ImageView>([&](platform::ImageView& v) { return v.initWithImage(icon); });
    iconView->setCenter(_iconSquare->center());
    _icon = platform::Ref<platform::View>(iconView.get());
    _topView->addSubview(_icon.get());

    _titleLabel = platform::make<platform::Label>([&](platform::Label& l) {
        return l.initWithFrame({{s, 0}, {w - 2 * s, h}});
    });
    _titleLabel->setBackgroundColor(Color{0, 0, 0, 0});
    _titleLabel->setTextColor(kTitleColor);
    _titleLabel->setTextAlignment(platform::TextAlignment::Center);
    _titleLabel->setNumberOfLines(2);
    _titleLabel->setFont(platform::Font::fontWithName("HelveticaNeue-Light", 28));
    _titleLabel->setAdjustsFontSizeToFitWidth(true);
    _titleLabel->setText(platform::Bundle::mainBundle()->localizedStringForKey("Information"));
    _topView->addSubview(_titleLabel.get());

    _closeButton = platform::Ref<platform::Button>(platform::Button::buttonWithType(platform::Button::Type::Custom));
    _closeButton->setFrame({{w - s, 0}, {s, h}});
    _closeButton->setImage(platform::imageNamed("Assets.bundle/icon-x.png"), platform::ControlState::Normal);
    _closeButton->setBackgroundImage(ZOLKImage::pureImageWithColor(kPressed), platform::ControlState::Highlighted);
    _closeButton->setBackgroundImage(ZOLKImage::pureImageWithColor(Color{0, 0, 0, 0}), platform::ControlState::Normal);
    _closeButton->addTarget(this, PF_SEL(ZOLKInfoViewController::backAction), platform::ControlEvent::TouchUpInside);
    _topView->addSubview(_closeButton.get());
}

void ZOLKInfoViewController::setupWebView() {
    const Rect b = view()->bounds();
    _theWebView = platform::make<platform::WebView>([&](platform::WebView& v) {
        return v.initWithFrame({{0, _topViewHeight}, {b.width(), b.height() - _topViewHeight}});
    });
    // Below the bar, and showing the page only in its own frame: a scrolled
    // page moves under the bar, never over it and its close button.
    _theWebView->setClipsToBounds(true);
    view()->insertSubview(_theWebView.get(), 0);
    _theWebView->setWebDelegate(this);
    loadPage();
}

void ZOLKInfoViewController::loadPage() {
    if (!_theWebView) return;
    ++_loads;
    (void)_theWebView->loadHTMLString(privacyPolicyHtmlString().value_or(""));
}

void ZOLKInfoViewController::webViewDidFinishLoad(platform::WebView*) { _retryWait = 0; }

void ZOLKInfoViewController::webViewDidFailLoad(platform::WebView* view) {
    // Only a layout that could not run: a page refused for itself would be
    // again.
    if (view != _theWebView.get() || view->refusal() != platform::HTMLDocument::Refusal::CouldNotRun) return;
    _retryWait = ZOLKBoardRecord::nextRetryWait(_retryWait);
    const std::uint64_t load = _loads;
    platform::WeakRef<ZOLKInfoViewController> weak(this);
    platform::DispatchQueue::main()->after(_retryWait, [weak, load] {
        platform::Ref<ZOLKInfoViewController> page = weak.lock();
        // Gone, closed, or given the page again meanwhile: nothing to ask.
        if (!page || page->_loads != load || !page->_theWebView || !page->_theWebView->window()) return;
        page->loadPage();
    });
}

void ZOLKInfoViewController::layoutPage() {
    if (!_topView || !_theWebView) return;
    const Rect b = view()->bounds();
    const double h = _topViewHeight, s = squareWidth();
    _topView->setFrame({{0, 0}, {b.width(), h}});
    _titleLabel->setFrame({{s, 0}, {b.width() - 2 * s, h}});
    _closeButton->setFrame({{b.width() - s, 0}, {s, h}});
    _theWebView->setFrame({{0, h}, {b.width(), b.height() - h}});
}

std::optional<std::string> ZOLKInfoViewController::privacyPolicyHtmlString() {
    const std::optional<std::string> path = platform::Bundle::mainBundle()->pathForResource("privacy-policy", "html");
    if (!path) return std::nullopt;
    std::optional<platform::Data> data = platform::readFile(*path);
    if (!data) return std::nullopt;
    return platform::stringFromData(*data);
}

void ZOLKInfoViewController::backAction() { unloadCurrentViewControllerAnimated(true); }

void ZOLKInfoViewController::willRotateToInterfaceOrientation(platform::InterfaceOrientation, double) { loadPage(); }
