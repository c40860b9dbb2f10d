/*
 * Builds a button that paints its own background and title but keeps its icon in a subview, so
 * that the icon can be animated apart from the rest. Sizing runs outwards from the measured title
 * to a button size; layout runs the other way, from the given height to insets, icon square and
 * title box. Layout stores the insets that drawing and the icon's return read later, so it has to
 * come before both. An animated change of selection takes the icon out of layout's hands until
 * both stages of the pop have ended.
 */
#include "social/ui/KTLikeButton.h"

#include <algorithm>
#include <cmath>

#include "platform/foundation/Bundle.h"
#include "platform/ui/ViewAnimation.h"
#include "social/core/KTUtility.h"
#include "social/ui/KTEmbeddedImages.h"

namespace {

// Points along each edge of the background image that are kept unstretched, so the rounded corners
// hold their shape at any button size.
constexpr double kCapInset = 3;
constexpr double kSpringDamping = 0.3;

// Narrowing to float first absorbs tiny errors of double arithmetic: 6.9999999999 becomes 7 and
// stays 7 instead of dropping to 6. buttonCeil likewise keeps 7.0000000001 at 7.
double buttonFloor(double v) { return std::floor(static_cast<float>(v)); }
double buttonCeil(double v) { return std::ceil(static_cast<float>(v)); }

// Measuring and drawing both take their font from here; with two different fonts the title would
// no longer match the size reported for it.
platform::Font* likeTitleFont() {
    platform::Font* font = platform::Font::fontWithName("DejaVu Sans Bold", 13);
    return font ? font : platform::Font::systemFontOfSize(13);
}

// The main bundle's translation, else the key itself.
std::string localized(const std::string& key) {
    return KTUtility::localizedStringForKey(key, key, platform::Bundle::mainBundle());
}

}  // namespace

bool KTLikeButton::initWithFrame(const platform::Rect& frame) {
    // A custom button's set-up calls this initialiser with an empty frame first.
    if (_initializing) return Button::initWithFrame(frame);
    _initializing = true;
    const bool made = Button::initWithType(Type::Custom);
    _initializing = false;
    if (!made) return false;
    setFrame(frame);
    _initializeContent();
    return true;
}

void KTLikeButton::_initializeContent() {
    const platform::EdgeInsets caps{kCapInset, kCapInset, kCapInset, kCapInset};
    setBackgroundImage(KTLikeButtonBackgroundPNG::image(), platform::ControlState::Normal, caps);
    setBackgroundImage(KTLikeButtonBackgroundSelectedPNG::image(), platform::ControlState::Selected, caps);
    _iconImageNormal = KTLikeButtonIconPNG::image();
    _iconImageSelected = KTLikeButtonIconSelectedPNG::image();
    _iconImageView = platform::make<platform::ImageView>([](platform::ImageView& v) { return v.initWithFrame({}); });
    _iconImageView->setContentMode(platform::ContentMode::ScaleToFill);
    // The icon lies over the button, so it must let touches through to it.
    _iconImageView->setUserInteractionEnabled(false);
    addSubview(_iconImageView.get());
    setTitle(localized("Like"), platform::ControlState::Normal);
    setTitle(localized("Liked"), platform::ControlState::Selected);
    setTitleColor({1, 1, 1, 1}, platform::ControlState::Normal);
    setTitleFont(likeTitleFont());
    _updateIconForState();
}

// Proportions.

platform::EdgeInsets KTLikeButton::contentEdgeInsetsForContentHeight(double contentHeight) {
    // This comes to 3/7 of the content height. For a 16-point line, 16 * 13/7 = 29.71, less 16 and
    // halved is 6.86, so the inset is 6 and the button 28 high.
    const double inset = buttonFloor(((contentHeight / kContentRatio) - contentHeight) * 0.5);
    return {inset, inset, inset, inset};
}

platform::EdgeInsets KTLikeButton::contentEdgeInsetsForHeight(double height) {
    // Starts from the whole height instead: 28 * 7/13 * 0.5 = 7.54, so the inset is 7 and 14
    // points of content height remain. The right inset is 0 because titleRectForContentRect takes
    // the right margin off the title's width.
    const double inset = buttonFloor(height * kContentRatio * 0.5);
    return {inset, inset, inset, 0};
}

platform::Rect KTLikeButton::imageRectForContentRect(const platform::Rect& r) const {
    return {r.origin, {r.height(), r.height()}};
}

platform::Rect KTLikeButton::titleRectForContentRect(const platform::Rect& r) const {
    // In a 65 by 28 button the content rect has x 7, width 58 and height 14. The icon ends at 21,
    // the title starts one left inset later at 28 and is 58 - 21 - 7 = 30 wide, so it stops 7
    // points short of the button's edge.
    const double m = imageRectForContentRect(r).maxX();
    const platform::EdgeInsets& t = _titleInsets;
    const platform::EdgeInsets& c = contentEdgeInsets();
    return {{m + t.left + c.left, r.minY() + t.top},
            {(r.width() - m) - (t.right + t.left + c.left), r.height() - (t.top + t.bottom)}};
}

platform::Size KTLikeButton::textSize(const std::string& text, platform::Font* font, const platform::Size& available) {
    (void)available;  // one unconstrained line, cut rather than wrapped
    if (!font || text.empty()) return {0, 0};
    const platform::Size s = platform::sizeWithFont(text, font, {1e9, 1e9}, platform::LineBreakMode::Clip);
    return {buttonCeil(s.width), buttonCeil(s.height)};
}

platform::Size KTLikeButton::_sizeWithTitleSize(const platform::Size& titleSize) const {
    const double ch = buttonCeil(titleSize.height);
    const double tw = buttonCeil(titleSize.width + 0.5);
    const platform::EdgeInsets c = contentEdgeInsetsForContentHeight(ch);
    const platform::EdgeInsets& img = _imageInsets;
    const platform::EdgeInsets& t = _titleInsets;
    const double imageWidth = img.left + ch + img.right, imageHeight = img.top + ch + img.bottom;
    const double titleWidth = t.left + tw + t.right, titleHeight = t.top + ch + t.bottom;
    // The left inset counts twice, before the icon and as the gap after it. A 30 by 16 title
    // without extra insets gives 6 + 6 + 31 + 16 + 6 = 65 wide and 6 + 16 + 6 = 28 high.
    return {c.right + c.left + titleWidth + imageWidth + c.left, c.top + std::max(imageHeight, titleHeight) + c.bottom};
}

platform::Size KTLikeButton::intrinsicContentSize() {
    return _sizeWithTitleSize(textSize(currentTitle(), likeTitleFont(), {1e9, 1e9}));
}

platform::Size KTLikeButton::sizeThatFits(const platform::Size& size) {
    // textSize ignores this room, so a small offer does not shrink the answer, which may be larger
    // than what was offered.
    const platform::Size room{size.width - (_titleInsets.left + _titleInsets.right),
                              size.height - (_titleInsets.top + _titleInsets.bottom)};
    const platform::Size normal =
        _sizeWithTitleSize(textSize(title(platform::ControlState::Normal), likeTitleFont(), room));
    const platform::Size selected =
        _sizeWithTitleSize(textSize(title(platform::ControlState::Selected), likeTitleFont(), room));
    return {std::max(normal.width, selected.width), std::max(normal.height, selected.height)};
}

void KTLikeButton::setLikeTitleEdgeInsets(const platform::EdgeInsets& insets) {
    _titleInsets = insets;
    setNeedsLayout();
    // The title is painted by draw and not by a subview, so moving it takes a redraw as well as a
    // layout.
    setNeedsDisplay();
}

void KTLikeButton::setLikeImageEdgeInsets(const platform::EdgeInsets& insets) {
    _imageInsets = insets;
    setNeedsLayout();
}

// Layout and drawing.

void KTLikeButton::layoutSubviews() {
    const platform::EdgeInsets insets = contentEdgeInsetsForHeight(bounds().height());
    // Setting the frame during a pop would overwrite the one the animation is moving towards.
    if (!_popping) _iconImageView->setFrame(imageRectForContentRect(insets.inset(bounds())));
    setContentEdgeInsets(insets);
    Button::layoutSubviews();
}

void KTLikeButton::draw(platform::Canvas& canvas, const platform::Rect& bounds) {
    const platform::ControlState s = isSelected() ? platform::ControlState::Selected : platform::ControlState::Normal;
    if (platform::Image* background = backgroundImage(s))
        canvas.drawImage(background, bounds, 1, {kCapInset, kCapInset, kCapInset, kCapInset});
    const std::string text = title(s);
    if (text.empty()) return;
    const platform::Rect box = titleRectForContentRect(contentEdgeInsets().inset(bounds));
    const platform::Size size = textSize(text, likeTitleFont(), box.size);
    // The line is centred on the box even when it is taller: 16 points in a box from 7 to 21 start
    // at 6. A title wider than the box keeps its full width.
    const platform::Rect line{{box.minX(), box.midY() - size.height / 2},
                              {std::max(box.width(), size.width), size.height}};
    canvas.drawText(text, line, likeTitleFont(), platform::TextAlignment::Left, titleColor(s),
                    platform::LineBreakMode::Clip);
}

// Selection.

void KTLikeButton::_updateIconForState() {
    _iconImageView->setImage(isSelected() ? _iconImageSelected.get() : _iconImageNormal.get());
}

void KTLikeButton::setSelected(bool selected, bool animated) {
    // In an animated change isSelected keeps its old value until the shrink's completion runs.
    if (selected == isSelected()) return;
    if (!animated) {
        Button::setSelected(selected);
        _updateIconForState();
        return;
    }
    const double d = kDefaultAnimationDuration;
    _popping = true;
    // The blocks hold this reference, so the button outlives both stages even if its owner drops
    // it meanwhile.
    platform::Ref<KTLikeButton> self(this);
    platform::ViewAnimation::animate(
        {.duration = d, .curve = platform::AnimationCurve::EaseInOut},
        [self] {
            const platform::Rect frame = self->_iconImageView->frame();
            self->_iconImageView->setFrame({{frame.midX(), frame.midY()}, {0, 0}});
        },
        [self, selected, d](bool) {
            self->Button::setSelected(selected);
            self->_updateIconForState();
            platform::ViewAnimation::animate(
                {.duration = 2 * d, .curve = platform::AnimationCurve::Spring, .springDamping = kSpringDamping},
                [self] {
                    // The target is worked out afresh, not remembered from before the shrink, so
                    // the icon lands correctly if the button was resized in between.
                    self->_iconImageView->setFrame(
                        self->imageRectForContentRect(self->contentEdgeInsets().inset(self->bounds())));
                },
                [self](bool) {
                    // Layout may place the icon again from here on; the request catches up with
                    // anything it skipped during the pop.
                    self->_popping = false;
                    self->setNeedsLayout();
                });
        });
}
