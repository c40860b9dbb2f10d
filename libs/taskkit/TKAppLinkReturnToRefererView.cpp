/*
 * Draws and measures the bar that names the referer, and passes taps on the label or the cross to
 * the delegate. The referer link decides both the text and whether the bar has any height; the
 * closed flag overrides it and gives 0. Setters refresh the label, the cross or the layout but
 * leave the frame alone, so a caller follows them with sizeToFit. Contents are laid out from the
 * bottom edge up, which leaves the space for the status bar empty at the top.
 */
#include "taskkit/TKAppLinkReturnToRefererView.h"

#include <cairo.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "platform/foundation/Bundle.h"
#include "platform/ui/Application.h"
#include "platform/ui/Device.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "platform/widgets/ImageContext.h"

using platform::Rect;
using platform::Ref;
using platform::Size;

namespace {

// Space around the label, and the close cross's size and margin.
constexpr double kMarginX = 8.5;
constexpr double kMarginY = 8.5;
constexpr double kCloseSize = 12.0;
// layoutSubviews subtracts this as the cross's width, so the gap on the right equals kMarginX just
// as long as this and kCloseSize are the same.
constexpr double kCloseMargin = 12.0;
constexpr double kCloseLineWidth = 1.25;
// Label height plus this is the bar's height without the status bar.
constexpr double kPadding = 17.0;

// Tells statusBarHeight which side of the status bar's frame to read. Without a key window or root
// controller the answer is portrait.
bool isLandscape() {
    platform::Window* window = platform::Application::sharedApplication()->keyWindow();
    platform::ViewController* root = window ? window->rootViewController() : nullptr;
    if (!root) return false;
    const platform::InterfaceOrientation orientation = root->interfaceOrientation();
    return orientation == platform::InterfaceOrientation::LandscapeLeft ||
           orientation == platform::InterfaceOrientation::LandscapeRight;
}

}  // namespace

bool TKAppLinkReturnToRefererView::initWithFrame(const Rect& frame) {
    if (!View::initWithFrame(frame)) return false;
    setBackgroundColor(platform::Color{0, 122 / 255.0, 1, 1});
    // Clipping is what hides the label and the cross when the height is 0: they are then placed
    // above the top edge.
    setClipsToBounds(true);

    _closeButton = platform::Button::buttonWithType(platform::Button::Type::Custom);
    _closeButton->setUserInteractionEnabled(true);
    _closeButton->setClipsToBounds(true);
    _closeButton->addAction(platform::ControlEvent::TouchUpInside, [this](platform::Control*) { closeButtonTapped(); });
    addSubview(_closeButton);

    _labelView = platform::make<platform::Label>([](platform::Label& l) { return l.initWithFrame({}); });
    _labelView->setFont(platform::Font::systemFontOfSize(kFontSize));
    _labelView->setTextAlignment(platform::TextAlignment::Center);
    _labelView->setClipsToBounds(true);
    _labelView->setUserInteractionEnabled(true);
    // The view owns the recogniser through its label; the action's `this`
    // never outlives it.
    _insideTapGestureRecognizer =
        platform::make<platform::TapGestureRecognizer>([this](platform::TapGestureRecognizer& r) {
            return r.initWithAction([this](platform::GestureRecognizer*) { onTapInside(); });
        });
    _labelView->addGestureRecognizer(_insideTapGestureRecognizer);
    addSubview(_labelView);
    // These three use the label and the button, so they come after both are made. Without a
    // referer yet, sizeToFit replaces the given height with 0.
    updateLabelText();
    updateColors();
    sizeToFit();
    return true;
}

void TKAppLinkReturnToRefererView::setTextColor(const platform::Color& color) {
    _textColor = color;
    updateColors();
}

void TKAppLinkReturnToRefererView::setRefererAppLink(TKAppLink* link) {
    // The height may change with the link, but the frame stays as it is until sizeToFit.
    _refererAppLink = link;
    updateLabelText();
}

void TKAppLinkReturnToRefererView::setIncludeStatusBarInSize(TKIncludeStatusBarInSize include) {
    _includeStatusBarInSize = include;
    setNeedsLayout();
}

void TKAppLinkReturnToRefererView::updateColors() {
    _labelView->setTextColor(_textColor);
    // The cross: two strokes corner to corner of a transparent square, at
    // the screen's scale.
    std::unique_ptr<platform::ImageContext> context =
        platform::ImageContext::create({kCloseSize, kCloseSize}, platform::Screen::mainScreen()->scale());
    // Without a context the button keeps the image it had, though the label already has the new
    // colour.
    if (!context) return;
    cairo_t* cr = context->canvas().cairo();
    cairo_set_source_rgba(cr, _textColor.red, _textColor.green, _textColor.blue, _textColor.alpha);
    cairo_set_line_width(cr, kCloseLineWidth);
    // Both strokes go into one path and are drawn by the single cairo_stroke. The half-point
    // inset, from 0.5 to 11.5, leaves room for the 1.25-point line's ends inside the 12-point
    // square.
    cairo_move_to(cr, 0.5, 0.5);
    cairo_line_to(cr, kCloseSize - 0.5, kCloseSize - 0.5);
    cairo_move_to(cr, kCloseSize - 0.5, 0.5);
    cairo_line_to(cr, 0.5, kCloseSize - 0.5);
    cairo_stroke(cr);
    _closeButton->setBackgroundImage(context->image(), platform::ControlState::Normal);
}

void TKAppLinkReturnToRefererView::updateLabelText() {
    // The conditional yields a temporary vector on either branch, and the const reference keeps it
    // alive to the end of the method.
    const auto& targets = _refererAppLink ? _refererAppLink->targets() : std::vector<Ref<TKAppLinkTarget>>{};
    const std::optional<std::string> name = targets.empty() ? std::nullopt : targets.front()->appName();
    _labelView->setText(name ? localizedLabelForReferer(*name) : std::string());
}

std::string TKAppLinkReturnToRefererView::localizedLabelForReferer(const std::string& refererName) {
    std::string text = platform::Bundle::mainBundle()->localizedStringForKey(kLabelKey, "");
    const std::string placeholder = "%1$@";
    // The search resumes after the inserted name, so a name that itself contains the placeholder
    // is not expanded again and the loop ends. With the key as text and the name "Shop", the match
    // is at 19 and the search goes on from 23.
    for (std::size_t at = 0; (at = text.find(placeholder, at)) != std::string::npos; at += refererName.size())
        text.replace(at, placeholder.size(), refererName);
    return text;
}

bool TKAppLinkReturnToRefererView::hasRefererData() const {
    return _refererAppLink && !_refererAppLink->targets().empty();
}

double TKAppLinkReturnToRefererView::statusBarHeight() const {
    // strtod stops at the second dot: "6.1.4" gives 6.1, below 7.0, and "10.2" gives 10.2, above
    // it, where a comparison of text would get the order wrong.
    const double version = std::strtod(platform::Device::current()->systemVersion().c_str(), nullptr);
    const bool include = (_includeStatusBarInSize == TKIncludeStatusBarInSizeIOS7AndLater && version >= 7.0) ||
                         _includeStatusBarInSize == TKIncludeStatusBarInSizeAlways;
    platform::Application* application = platform::Application::sharedApplication();
    if (!include || application->isStatusBarHidden()) return 0;
    const Rect frame = application->statusBarFrame();
    return isLandscape() ? frame.width() : frame.height();
}

Size TKAppLinkReturnToRefererView::sizeThatFits(const Size& size) {
    if (_closed || !hasRefererData()) return {size.width, 0};
    // A 15-point label under a 20-point status bar gives 15 + 17 + 20 = 52. The text is measured
    // at the full width, as in layoutSubviews, so both work with the same label height.
    return {size.width, _labelView->textSize(size.width).height + kPadding + statusBarHeight()};
}

void TKAppLinkReturnToRefererView::sizeToFit() {
    const Rect f = frame();
    setFrame({f.origin, sizeThatFits(f.size)});
}

void TKAppLinkReturnToRefererView::layoutSubviews() {
    const Rect b = bounds();
    const double height = _labelView->textSize(b.width()).height;
    // In a bar 320 wide and 52 tall with a 15-point label, the label gets y 28.5, x 8.5 and width
    // 282.5, ending at 291. The cross starts at 299.5 and y 30, centred on the label. Below a
    // width of 37.5 the label's width stops at 0.
    _labelView->setFrame(
        {{kMarginX, b.maxY() - height - kMarginY}, {std::max(0.0, b.maxX() - kCloseMargin - 3 * kMarginX), height}});
    _closeButton->setFrame(
        {{b.maxX() - kCloseMargin - kMarginX, _labelView->frame().midY() - kCloseSize / 2}, {kCloseSize, kCloseSize}});
}

void TKAppLinkReturnToRefererView::closeButtonTapped() {
    // The delegate may release the last other reference to the view during the call.
    Ref<TKAppLinkReturnToRefererView> keep(this);
    if (_delegate) _delegate->returnToRefererViewDidTapInsideCloseButton(this);
}

void TKAppLinkReturnToRefererView::onTapInside() {
    Ref<TKAppLinkReturnToRefererView> keep(this);
    // The link may be null here, so the delegate has to accept that.
    if (_delegate) _delegate->returnToRefererViewDidTapInsideLink(this, _refererAppLink.get());
}
