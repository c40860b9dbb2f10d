/*
 * Joins the like button, the social sentence and the count box into one control and keeps them in
 * step with the like controller of the current object. State flows in one direction: a tap asks
 * the controller to toggle, and a controller's update notification brings the new state back to
 * the views. One layout routine, given a way of measuring, serves both size queries and the real
 * layout, so they agree on the arrangement. Each controller looked up is held under a content
 * access that has to be ended again. Changed settings reach the screen through the next layout
 * pass.
 */
#include "social/ui/KTLikeControl.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "platform/foundation/NotificationCenter.h"
#include "platform/ui/ViewAnimation.h"

namespace {

constexpr double kTouchDownScale = 0.8;
constexpr double kTouchDownDuration = 0.1;
constexpr double kTouchUpDuration = 0.05;

// Goes through float like the button's rounding, so a value a hair below a whole number is not
// pushed down a full point.
double controlFloor(double v) { return std::floor(static_cast<float>(v)); }

}  // namespace

bool KTLikeControl::initWithFrame(const platform::Rect& frame) {
    if (!Control::initWithFrame(frame)) return false;
    _initializeContent();
    // Sizing asks the button for its size, so it can only follow the creation of the content. No
    // object is set yet and the sentence is empty, so the result is the size of the button alone.
    if (frame == platform::Rect{}) sizeToFit();
    return true;
}

void KTLikeControl::_initializeContent() {
    _soundEnabled = true;
    _foregroundColor = {0, 0, 0, 1};
    // The container takes the frame that layout computes, while the press animation scales the
    // button inside it. The two therefore work on different views.
    _likeButtonContainer = platform::make<platform::View>([](platform::View& v) { return v.initWithFrame({}); });
    _likeButtonContainer->setBackgroundColor(backgroundColor());
    _likeButtonContainer->setOpaque(isOpaque());
    addSubview(_likeButtonContainer.get());

    _likeButton = platform::make<KTLikeButton>([](KTLikeButton& b) { return b.initWithFrame({}); });
    _likeButtonContainer->addSubview(_likeButton.get());
    // The button keeps these actions and the control keeps the button, so a strong reference here
    // would form a cycle and neither would be freed.
    platform::WeakRef<KTLikeControl> weak(this);
    _likeButton->addAction(platform::ControlEvent::TouchUpInside, [weak](platform::Control*) {
        if (auto self = weak.lock()) self->_handleLikeButtonTap();
    });
    _likeButton->addAction(platform::ControlEvent::TouchDown, [weak](platform::Control*) {
        if (auto self = weak.lock()) {
            // The animation block holds the button itself, so it does not depend on the control
            // still being there when it runs.
            platform::Ref<KTLikeButton> button(self->_likeButton);
            platform::ViewAnimation::animate({.duration = kTouchDownDuration}, [button] {
                button->setTransform(platform::AffineTransform::makeScale(kTouchDownScale, kTouchDownScale));
            });
        }
    });
    // A touch that ends without a tap has to undo the shrink too; the tap's own handler does it
    // for the remaining case.
    _likeButton->addAction(
        platform::ControlEvent::TouchUpOutside | platform::ControlEvent::TouchCancel, [weak](platform::Control*) {
            if (auto self = weak.lock()) {
                platform::Ref<KTLikeButton> button(self->_likeButton);
                platform::ViewAnimation::animate({.duration = kTouchUpDuration},
                                                 [button] { button->setTransform(platform::AffineTransform()); });
            }
        });

    _socialSentenceView =
        platform::make<KTSocialSentenceView>([](KTSocialSentenceView& v) { return v.initWithFrame({}); });
    addSubview(_socialSentenceView.get());
    _likeBoxView = platform::make<KTLikeBoxView>([](KTLikeBoxView& v) { return v.initWithFrame({}); });
    addSubview(_likeBoxView.get());

    // No sender is named, so notifications from every controller arrive and _handleUpdate has to
    // pick out its own. The blocks hold a bare this, which is why the destructor must remove the
    // tokens.
    auto* center = platform::NotificationCenter::defaultCenter();
    _observers.push_back(center->addObserver(KTLikeActionControllerDidResetNotification, nullptr, nullptr,
                                             [this](platform::Notification*) { _resetLikeActionController(); }));
    // A layout pass is enough here, because layoutSubviews asks whether likes are disabled and
    // hides the views itself.
    _observers.push_back(center->addObserver(KTLikeActionControllerDidDisableNotification, nullptr, nullptr,
                                             [this](platform::Notification*) { setNeedsLayout(); }));
    _observers.push_back(center->addObserver(KTLikeActionControllerDidUpdateNotification, nullptr, nullptr,
                                             [this](platform::Notification* n) { _handleUpdate(n); }));
}

KTLikeControl::~KTLikeControl() {
    for (const platform::ObserverToken& token : _observers)
        platform::NotificationCenter::defaultCenter()->removeObserver(token);
    // Ends the access that the last _resetLikeActionController left open.
    if (_likeActionController) _likeActionController->endContentAccess();
}

// The controller.

void KTLikeControl::_resetLikeActionController() {
    // The old access ends before the pointer is replaced, since afterwards nothing would be left
    // to end it through. The lookup may yield null, so users of the member test it first.
    if (_likeActionController) _likeActionController->endContentAccess();
    _likeActionController = KTLikeActionController::likeActionControllerForObjectID(_objectID);
}

void KTLikeControl::setObjectID(const std::optional<std::string>& objectID) {
    if (objectID == _objectID) return;
    _objectID = objectID;
    // The lookup reads _objectID, so the new value must already be stored.
    _resetLikeActionController();
    KTLikeActionController* c = _likeActionController.get();
    // Without a controller the views fall back to not liked, no sentence and a count of 0, so
    // nothing of the previous object stays visible. The change of object is shown without
    // animation.
    _likeButton->setSelected(c && c->objectIsLiked(), false);
    _socialSentenceView->setText(c ? c->socialSentence().value_or("") : "");
    _likeBoxView->setLikeCount(c ? c->likeCount() : 0);
    setNeedsLayout();
}

void KTLikeControl::_handleLikeButtonTap() {
    platform::Ref<KTLikeButton> button(_likeButton);
    platform::ViewAnimation::animate({.duration = kTouchUpDuration},
                                     [button] { button->setTransform(platform::AffineTransform()); });
    // The button's selected state is left alone here; it follows when _handleUpdate hears from the
    // controller.
    if (KTLikeActionController* c = KTLikeActionController::likeActionControllerForObjectID(_objectID)) {
        c->toggleLikeWithSoundEnabled(_soundEnabled);
        // The toggle holds the controller while it runs: the tap's own
        // access ends here, or the cache could never let the controller go.
        c->endContentAccess();
    }
    // The touch landed on the inner button, so the control passes the event on to those who listen
    // to the control itself.
    sendActionsForControlEvents(platform::ControlEvent::TouchUpInside);
}

void KTLikeControl::_handleUpdate(platform::Notification* notification) {
    auto* sender = dynamic_cast<KTLikeActionController*>(notification->object());
    // Senders are compared by object ID and not by pointer. An update for another object, or one
    // arriving while no object is set, ends here.
    if (!sender || !_objectID || sender->objectID() != *_objectID) return;
    const bool animated = notification->userInfo()[KTLikeActionControllerAnimatedKey].boolValue();
    _likeButton->setSelected(sender->objectIsLiked(), animated);
    _socialSentenceView->setText(sender->socialSentence().value_or(""), animated);
    _likeBoxView->setLikeCount(_likeActionController ? _likeActionController->likeCount() : 0, animated);
    setNeedsLayout();
    // Sent last, so a listener that reads the control finds the button, sentence and count already
    // updated.
    sendActionsForControlEvents(platform::ControlEvent::ValueChanged);
}

// Settings.

void KTLikeControl::invalidate() {
    // The caret depends on style, position and alignment together, so each of those three setters
    // comes through here.
    _updateLikeBoxCaretPosition();
    setNeedsLayout();
}

void KTLikeControl::setLikeControlStyle(std::uint64_t style) {
    if (style == _likeControlStyle) return;
    _likeControlStyle = style;
    invalidate();
}

void KTLikeControl::setLikeControlAuxiliaryPosition(std::uint64_t position) {
    if (position == _likeControlAuxiliaryPosition) return;
    _likeControlAuxiliaryPosition = position;
    invalidate();
}

void KTLikeControl::setLikeControlHorizontalAlignment(std::uint64_t alignment) {
    if (alignment == _likeControlHorizontalAlignment) return;
    _likeControlHorizontalAlignment = alignment;
    invalidate();
}

void KTLikeControl::setForegroundColor(const platform::Color& color) {
    if (color == _foregroundColor) return;
    _foregroundColor = color;
    // The title is white whatever colour is set; the colour itself goes to the sentence.
    _likeButton->setTitleColor({1, 1, 1, 1}, platform::ControlState::Normal);
    _socialSentenceView->setTextColor(color);
}

void KTLikeControl::setBackgroundColor(std::optional<platform::Color> color) {
    View::setBackgroundColor(color);
    // The container lies behind the button and has its own background, so it has to follow the
    // control's colour.
    _likeButtonContainer->setBackgroundColor(color);
}

void KTLikeControl::setOpaque(bool opaque) {
    View::setOpaque(opaque);
    _likeButtonContainer->setOpaque(opaque);
}

void KTLikeControl::_updateLikeBoxCaretPosition() {
    // The caret is left alone under other styles. Switching to the count box runs this again
    // through invalidate, so position changes made in the meantime are picked up then.
    if (_likeControlStyle != KTLikeControlStyleLikeCountBox) return;
    switch (_likeControlAuxiliaryPosition) {
        // The caret sits on the side facing the button: a box below the button points up from its
        // top edge. Beside a left-aligned or centred button the box is on the right, so its caret
        // is on the left.
        case KTLikeControlAuxiliaryPositionBelow: _likeBoxView->setCaretPosition(KTLikeBoxCaretPositionTop); break;
        case KTLikeControlAuxiliaryPositionAbove: _likeBoxView->setCaretPosition(KTLikeBoxCaretPositionBottom); break;
        case KTLikeControlAuxiliaryPositionBeside:
            if (_likeControlHorizontalAlignment == KTLikeControlHorizontalAlignmentLeft ||
                _likeControlHorizontalAlignment == KTLikeControlHorizontalAlignmentCenter)
                _likeBoxView->setCaretPosition(KTLikeBoxCaretPositionLeft);
            else if (_likeControlHorizontalAlignment == KTLikeControlHorizontalAlignmentRight)
                _likeBoxView->setCaretPosition(KTLikeBoxCaretPositionRight);
            break;
        default: break;
    }
}

// Layout.

platform::View* KTLikeControl::_auxiliaryView() const {
    switch (_likeControlStyle) {
        case KTLikeControlStyleSocialSentence:
            return _socialSentenceView->text().empty() ? nullptr : _socialSentenceView.get();
        case KTLikeControlStyleLikeCountBox:
            return _likeActionController && _likeActionController->likeCount() != 0 ? _likeBoxView.get() : nullptr;
        default: return nullptr;
    }
}

double KTLikeControl::_auxiliaryViewPadding() const {
    return _likeControlStyle == KTLikeControlStyleSocialSentence ? kSocialSentencePadding : 0.0;
}

// Computes frames without touching any view, so size queries can call it freely. The sizing block
// decides whether views are fitted to the offered room or asked for their natural size.
KTLikeControlLayout KTLikeControl::_layoutWithBounds(const platform::Rect& B, const SizingBlock& sizing) const {
    KTLikeControlLayout layout;
    const platform::Size buttonSize = sizing(_likeButton.get(), B.size);
    platform::Rect button{B.origin, buttonSize};
    platform::Rect aux;
    platform::View* auxView = _auxiliaryView();
    const double p = _auxiliaryViewPadding();
    const std::uint64_t alignment = _likeControlHorizontalAlignment;
    auto contentSize = [&] {
        // These are far edges, which equal a size only when the bounds start at zero, as they do
        // in both size queries. A missing auxiliary view is an empty rect and adds nothing.
        return platform::Size{std::max(button.maxX(), aux.maxX()), std::max(button.maxY(), aux.maxY())};
    };
    auto align = [&](platform::Rect& frame) {
        switch (alignment) {
            case KTLikeControlHorizontalAlignmentLeft: frame.origin.x = B.minX(); break;
            case KTLikeControlHorizontalAlignmentCenter:
                frame.origin.x = B.minX() + controlFloor((B.width() - frame.width()) * 0.5);
                break;
            case KTLikeControlHorizontalAlignmentRight: frame.origin.x = B.minX() + B.width() - frame.width(); break;
            default: break;
        }
    };
    switch (_likeControlAuxiliaryPosition) {
        case KTLikeControlAuxiliaryPositionBeside: {
            if (auxView) {
                const platform::Size s = sizing(auxView, {B.width() - p - button.width(), B.height()});
                // The auxiliary view is made at least as tall as the button, so the two share top
                // and bottom edges: a 40 by 24 box beside a 65 by 28 button becomes 40 by 28.
                aux = {B.origin, {s.width, std::max(s.height, button.height())}};
            }
            button.origin.x = B.minX();
            if (auxView) aux.origin.x = button.maxX() + p;
            // Measured while the pair is still packed to the left. After right alignment the far
            // edge would be that of the bounds, and the size query would just return the offered
            // width.
            layout.contentSize = contentSize();
            if (alignment == KTLikeControlHorizontalAlignmentRight) {
                // In 200 points of width, a 65-point button goes to x 135 and a 40-point box
                // without padding to 95, so the order is mirrored and the button keeps the outer
                // edge.
                button.origin.x = B.maxX() - button.width();
                if (auxView) aux.origin.x = button.minX() - p - aux.width();
            } else if (alignment == KTLikeControlHorizontalAlignmentCenter) {
                // The pair is centred as one block: 65 + 40 = 105, (200 - 105) * 0.5 = 47.5, so
                // the button starts at 47 and the box at 112.
                button.origin.x = B.minX() + controlFloor((B.width() - layout.contentSize.width) * 0.5);
                if (auxView) aux.origin.x = button.maxX() + p;
            }
            break;
        }
        case KTLikeControlAuxiliaryPositionAbove: {
            if (auxView) {
                const platform::Size s = sizing(auxView, {B.width(), B.height() - p - button.height()});
                // At least as wide as the button, so that under each alignment the auxiliary view
                // spans it.
                aux = {B.origin, {std::max(s.width, button.width()), s.height}};
            }
            // Without an auxiliary view its rect ends at 0 and the button goes to the top, with no
            // padding above it. A 24-point box puts the button at 24, for a content height of 24 +
            // 28 = 52.
            button.origin.y = aux.maxY() != 0 ? aux.maxY() + p : 0;
            layout.contentSize = contentSize();
            align(button);
            if (auxView) align(aux);
            break;
        }
        case KTLikeControlAuxiliaryPositionBelow: {
            if (auxView) {
                const platform::Size s = sizing(auxView, {B.width(), B.height() - p - button.height()});
                // The button stays at the top here, so only the auxiliary view is moved down, past
                // the button and the padding.
                aux = {{B.minX(), button.maxY() + p}, {std::max(s.width, button.width()), s.height}};
            }
            layout.contentSize = contentSize();
            align(button);
            if (auxView) align(aux);
            break;
        }
        default:
            // Positions outside the three: the button alone, where it is.
            layout.contentSize = button.size;
            break;
    }
    layout.likeButtonFrame = button;
    layout.auxiliaryViewFrame = aux;
    return layout;
}

namespace {

platform::Size fitting(platform::View* view, const platform::Size& offered) {
    // The button is asked through its own type, whose answer covers both of its titles; the
    // sentence and the box go through KTSizeThatFits.
    if (auto* button = dynamic_cast<KTLikeButton*>(view)) return button->sizeThatFits(offered);
    return KTSizeThatFits(view, offered);
}

}  // namespace

platform::Size KTLikeControl::sizeThatFits(const platform::Size& size) {
    double w = size.width, h = size.height;
    const platform::Size current = bounds().size;
    if (_likeControlAuxiliaryPosition == KTLikeControlAuxiliaryPositionAbove ||
        _likeControlAuxiliaryPosition == KTLikeControlAuxiliaryPositionBelow) {
        // When stacked, the width governs how the sentence wraps, so the larger of the current and
        // offered widths is used: 320 now and 300 offered measures at 320. Beside the button the
        // same rule applies to the height.
        if (current.width >= size.width) w = current.width;
    } else if (_likeControlAuxiliaryPosition == KTLikeControlAuxiliaryPositionBeside) {
        if (current.height >= size.height) h = current.height;
    }
    return _layoutWithBounds({{0, 0}, {w, h}}, fitting).contentSize;
}

platform::Size KTLikeControl::intrinsicContentSize() {
    const double maxDouble = std::numeric_limits<double>::max();
    const double width = _preferredMaxLayoutWidth != 0 ? _preferredMaxLayoutWidth : maxDouble;
    return _layoutWithBounds({{0, 0}, {width, maxDouble}},
                             [](platform::View* view, const platform::Size&) {
                                 // The offered size is dropped and each view gives its natural
                                 // one. For the button that is the size of its current title, so
                                 // this result can change with the selection, unlike that of
                                 // sizeThatFits.
                                 if (auto* button = dynamic_cast<KTLikeButton*>(view))
                                     return button->intrinsicContentSize();
                                 return KTIntrinsicContentSize(view);
                             })
        .contentSize;
}

void KTLikeControl::sizeToFit() {
    const platform::Rect f = frame();
    // The origin is kept, so the control grows or shrinks towards its right and bottom edges.
    setFrame({f.origin, sizeThatFits(bounds().size)});
}

void KTLikeControl::layoutSubviews() {
    Control::layoutSubviews();
    // Checked on each pass, so disabling and enabling again both take effect with a layout
    // request. The early return leaves the frames as they were.
    if (KTLikeActionController::isDisabled()) {
        _likeBoxView->setHidden(true);
        _likeButton->setHidden(true);
        _likeButtonContainer->setHidden(true);
        _socialSentenceView->setHidden(true);
        return;
    }
    _likeButton->setHidden(false);
    _likeButtonContainer->setHidden(false);
    const KTLikeControlLayout layout = _layoutWithBounds(bounds(), fitting);
    platform::View* aux = _auxiliaryView();
    // At most one of the two matches; a null auxiliary view matches neither, so both are hidden.
    _likeBoxView->setHidden(aux != _likeBoxView.get());
    _socialSentenceView->setHidden(aux != _socialSentenceView.get());
    _likeButtonContainer->setFrame(layout.likeButtonFrame);
    // The button fills its container in the container's own coordinates, so the container's frame
    // has to be set first.
    _likeButton->setFrame(_likeButtonContainer->bounds());
    if (aux) aux->setFrame(layout.auxiliaryViewFrame);
}
