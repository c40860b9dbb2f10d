/*
 * Shows a progress panel with a spinner, text or result image above the application, in an overlay
 * window of its own. The static show and dismiss operations queue work on the main queue, where
 * doShow builds and positions the views, doResult swaps the spinner for an image and starts a
 * timer, and doDismiss fades out and then releases the views and the window. _shown ties these
 * together: it decides whether a result is accepted, whether the entry animation plays and whether
 * a finished fade may tear down. While shown, the panel follows keyboard and orientation
 * notifications.
 */
#include "parents/PGProgressHUD.h"

#include <cairo.h>

#include <algorithm>
#include <cmath>

#include "platform/foundation/DispatchQueue.h"
#include "platform/ui/Application.h"
#include "platform/ui/Keyboard.h"
#include "platform/ui/Screen.h"
#include "platform/ui/ViewAnimation.h"

using platform::Color;
using platform::InterfaceOrientation;
using platform::Point;
using platform::Rect;
using platform::Size;

namespace {

platform::SharedInstance<PGProgressHUD> gSharedHUD;

// Queues `work` on the shared HUD, on the main queue.
void onShared(std::function<void(PGProgressHUD*)> work) {
    // sharedView is called inside the block, so a HUD that does not exist yet is created on the
    // main queue and not on the caller's thread.
    platform::DispatchQueue::main()->async([work = std::move(work)] { work(PGProgressHUD::sharedView()); });
}

bool hudIsLandscape(InterfaceOrientation o) {
    return o == InterfaceOrientation::LandscapeLeft || o == InterfaceOrientation::LandscapeRight;
}

}  // namespace

// Class operations ---------------------------------------------------------

void PGProgressHUD::show() { showWithMaskType(MaskNone); }
void PGProgressHUD::showWithStatus(const std::string& status) { showWithStatus(status, MaskNone); }
void PGProgressHUD::showWithMaskType(unsigned maskType) {
    onShared([maskType](PGProgressHUD* hud) { hud->doShow(std::nullopt, maskType); });
}
void PGProgressHUD::showWithStatus(const std::string& status, unsigned maskType) {
    onShared([status, maskType](PGProgressHUD* hud) { hud->doShow(status, maskType); });
}
// Unlike the show and dismiss operations this is not queued: it changes the views at once, so it
// belongs on the main thread, and it runs ahead of a show that is still waiting.
void PGProgressHUD::setStatus(const std::string& status) { sharedView()->updateStatus(status); }
// doResult ignores a HUD that is not shown, so the show has to be queued first; the main queue
// runs the two blocks in that order.
void PGProgressHUD::showSuccessWithStatus(const std::string& status, double duration) {
    show();
    dismissWithSuccess(status, duration);
}
void PGProgressHUD::showErrorWithStatus(const std::string& status, double duration) {
    show();
    dismissWithError(status, duration);
}
void PGProgressHUD::dismiss() {
    onShared([](PGProgressHUD* hud) { hud->doDismiss(); });
}
void PGProgressHUD::dismissWithSuccess(const std::string& status, double delay) {
    onShared([status, delay](PGProgressHUD* hud) { hud->doResult(status, false, delay); });
}
void PGProgressHUD::dismissWithError(const std::string& status, double delay) {
    onShared([status, delay](PGProgressHUD* hud) { hud->doResult(status, true, delay); });
}
// Becomes true when the queued doShow runs, not when show is called, and false as soon as a
// dismissal starts, while the panel is still fading. Asking creates the shared HUD if there is
// none.
bool PGProgressHUD::isVisible() { return sharedView()->_shown; }

PGProgressHUD* PGProgressHUD::sharedView() {
    return gSharedHUD.get(
        [](PGProgressHUD& hud) { return hud.initWithFrame(platform::Screen::mainScreen()->bounds()); });
}

void PGProgressHUD::purgeSharedView() {
    // peek avoids creating a HUD just to destroy it. The HUD holds the window it sits in, so both
    // links are undone here before the shared instance is released.
    if (PGProgressHUD* hud = gSharedHUD.peek()) {
        hud->setFadeOutTimer(nullptr);
        hud->removeObservers();
        hud->removeFromSuperview();
        if (hud->_overlayWindow) hud->_overlayWindow->setHidden(true);
        hud->_overlayWindow = nullptr;
    }
    gSharedHUD.purge();
}

// Instance -------------------------------------------------------------------

bool PGProgressHUD::initWithFrame(const Rect& frame) {
    if (!DrawnView::initWithFrame(frame)) return false;
    // Touches pass through until doShow sets a mask, and the zero alpha is where the first fade in
    // starts.
    setUserInteractionEnabled(false);
    setBackgroundColor(std::nullopt);
    setOpaque(false);
    setAlpha(0);
    return true;
}

PGProgressHUD::~PGProgressHUD() {
    if (_fadeOutTimer) _fadeOutTimer->invalidate();
    removeObservers();
}

// The instance forms act on this object and not on the shared one. The captured reference keeps it
// alive until the queued block has run. The last argument is ignored.
void PGProgressHUD::showWithStatus(std::optional<std::string> status, unsigned maskType, bool) {
    platform::Ref<PGProgressHUD> self(this);
    platform::DispatchQueue::main()->async([self, status, maskType] { self->doShow(status, maskType); });
}

void PGProgressHUD::dismissWithStatus(const std::string& status, bool error, double delay) {
    platform::Ref<PGProgressHUD> self(this);
    platform::DispatchQueue::main()->async([self, status, error, delay] { self->doResult(status, error, delay); });
}

void PGProgressHUD::dismissHUD() {
    platform::Ref<PGProgressHUD> self(this);
    platform::DispatchQueue::main()->async([self] { self->doDismiss(); });
}

// doDismiss drops the window once the fade is over, so a later show builds a new one here. It
// starts without user interaction; doShow sets that from the mask type.
platform::Window* PGProgressHUD::ensureOverlayWindow() {
    if (!_overlayWindow) {
        _overlayWindow = platform::make<platform::Window>(
            [](platform::Window& w) { return w.initWithFrame(platform::Screen::mainScreen()->bounds()); });
        _overlayWindow->setBackgroundColor(std::nullopt);
        _overlayWindow->setOpaque(false);
        _overlayWindow->setUserInteractionEnabled(false);
    }
    return _overlayWindow.get();
}

// Creates each view only if it is missing and attaches it only if it has no superview, so it can
// be called before each use. doDismiss clears all four members together, and the next call
// rebuilds them.
platform::DrawnView* PGProgressHUD::ensureHudView() {
    if (!_hudView) {
        _hudView = platform::make<platform::DrawnView>([](platform::DrawnView& v) { return v.initWithFrame({}); });
        _hudView->setBackgroundColor(std::nullopt);
        _hudView->setStyle({.fill = Color{0, 0, 0, 0.8}, .cornerRadius = 10});
    }
    if (!_hudView->superview()) addSubview(_hudView.get());
    if (!_stringLabel) {
        _stringLabel = platform::make<platform::Label>([](platform::Label& l) { return l.initWithFrame({}); });
        _stringLabel->setTextColor(Color{1, 1, 1, 1});
        _stringLabel->setBackgroundColor(std::nullopt);
        _stringLabel->setTextAlignment(platform::TextAlignment::Center);
        // Zero means no limit on the number of lines; updateStatus caps the height instead.
        _stringLabel->setNumberOfLines(0);
        _stringLabel->setAdjustsFontSizeToFitWidth(true);
        // The named font may not be installed, in which case the system font of the same size is
        // used.
        platform::Font* bold = platform::Font::fontWithName("DejaVu Sans Bold", 16);
        _stringLabel->setFont(bold ? bold : platform::Font::systemFontOfSize(16));
    }
    if (!_stringLabel->superview()) _hudView->addSubview(_stringLabel.get());
    if (!_imageView) {
        _imageView = platform::make<platform::ImageView>([](platform::ImageView& v) {
            return v.initWithFrame({{0, 0}, {28, 28}});
        });
        _imageView->setBackgroundColor(std::nullopt);
    }
    if (!_imageView->superview()) _hudView->addSubview(_imageView.get());
    if (!_spinnerView) {
        _spinnerView = platform::make<platform::ActivityIndicator>([](platform::ActivityIndicator& a) {
            return a.initWithStyle(platform::ActivityIndicator::Style::WhiteLarge);
        });
        _spinnerView->setHidesWhenStopped(true);
        _spinnerView->setBounds({{0, 0}, {37, 37}});
    }
    if (!_spinnerView->superview()) _hudView->addSubview(_spinnerView.get());
    return _hudView.get();
}

// Works out the panel's size and the places of its parts from the measured text alone. Text of 151
// x 40 gives an inner width of 152 and a panel of 176 x 120, with the label at (12, 66), the image
// centred at (88, 36) and the spinner at (88.5, 40.5).
PGProgressHUD::PanelLayout PGProgressHUD::panelLayout(const std::optional<Size>& text) {
    PanelLayout out;
    if (!text) {
        out.panel = {100, 100};
        out.image = {50, 50};
        // The spinner is 37 points wide, so a centre on a half point puts its edges on whole ones:
        // 50.5 - 18.5 = 32.
        out.spinner = {std::ceil(50.0) + 0.5, std::ceil(50.0) + 0.5};
        return out;
    }
    // Rounding up to an even width keeps the panel's middle on a whole point.
    const double inner = text->width > 100 ? 2 * std::ceil(text->width / 2) : 100;
    out.panel = {inner + 24, text->height + 80};
    // Text up to 20 high leaves the panel at 100 or less, and the label then spans the full width;
    // taller text gets a margin of 12 on each side.
    out.label =
        out.panel.height > 100 ? Rect{{12, 66}, {inner, text->height}} : Rect{{0, 66}, {out.panel.width, text->height}};
    out.image = {out.panel.width / 2, 36};
    out.spinner = {std::ceil(out.panel.width / 2) + 0.5, 40.5};
    return out;
}

void PGProgressHUD::updateStatus(const std::optional<std::string>& status) {
    ensureHudView();
    std::optional<Size> text;
    if (status) {
        // The text must be in the label before it is measured. It is wrapped at a width of 200,
        // and sizes are rounded up so that the last fraction of a point is not cut off.
        _stringLabel->setText(*status);
        const Size measured = _stringLabel->textSize(200);
        text = Size{std::ceil(measured.width), std::ceil(std::min(measured.height, 300.0))};
    }
    const PanelLayout layout = panelLayout(text);
    // Sets the bounds and not the frame, because the panel may carry a rotation or scale; its
    // centre is left to moveToPoint.
    _hudView->setBounds({{0, 0}, layout.panel});
    _imageView->setCenter(layout.image);
    _stringLabel->setHidden(false);
    _stringLabel->setText(status.value_or(""));
    _stringLabel->setFrame(layout.label);
    _spinnerView->setCenter(layout.spinner);
}

void PGProgressHUD::setFadeOutTimer(platform::Timer* timer) {
    // Stopping the old timer first means that at most one pending dismissal is in force, the
    // latest.
    if (_fadeOutTimer) _fadeOutTimer->invalidate();
    _fadeOutTimer = timer;
}

void PGProgressHUD::doShow(const std::optional<std::string>& status, unsigned maskType) {
    // Keeps the HUD alive through the whole call, while it changes superviews and windows.
    platform::Ref<PGProgressHUD> keep(this);
    platform::Window* overlay = ensureOverlayWindow();
    if (!superview()) {
        setFrame(overlay->bounds());
        overlay->addSubview(this);
    }
    ensureHudView();
    // Cancels the dismissal an earlier result may have scheduled, which would otherwise close this
    // new show.
    setFadeOutTimer(nullptr);
    // An earlier result may have left its image visible over the place of the spinner.
    _imageView->setHidden(true);
    _maskType = maskType;
    updateStatus(status);
    _spinnerView->startAnimating();
    // With a mask the overlay takes the touches and so blocks the screens below; without one it
    // lets them through.
    overlay->setUserInteractionEnabled(maskType != MaskNone);
    setUserInteractionEnabled(maskType != MaskNone);
    overlay->makeKeyAndVisible();
    // Must come before the entry scale below, since moveToPoint replaces the whole transform. That
    // also clears the 0.8 scale left by a fade that was interrupted.
    positionHUD(nullptr);
    // A show on a visible HUD only updates its contents. One that arrives during a fade finds
    // _shown false and plays the entry animation again.
    if (!_shown) {
        _shown = true;
        registerNotifications();
        // The panel starts at 1.3 times its size and the animation multiplies by 1 / 1.3, so it
        // ends at the plain rotation set by positionHUD.
        _hudView->setTransform(_hudView->transform().concat(platform::AffineTransform::makeScale(1.3, 1.3)));
        platform::ViewAnimation::animate(
            {.duration = kAnimationDuration, .curve = platform::AnimationCurve::EaseOut}, [&] {
                _hudView->setTransform(
                    _hudView->transform().concat(platform::AffineTransform::makeScale(1 / 1.3, 1 / 1.3)));
                setAlpha(1);
            });
    }
    // The mask type may have changed, and the mask is painted by draw.
    setNeedsDisplay();
}

void PGProgressHUD::doResult(const std::string& status, bool error, double delay) {
    // A HUD that is not shown ignores the request.
    if (!_shown) return;
    // The views exist whenever _shown is true: doShow creates them before setting the flag, and
    // doDismiss clears the flag before it releases them.
    _imageView->setImage(
        platform::imageNamed(error ? "PGProgressHUD.bundle/error.png" : "PGProgressHUD.bundle/success.png"));
    _imageView->setHidden(false);
    updateStatus(status);
    _spinnerView->stopAnimating();
    platform::WeakRef<PGProgressHUD> weak(this);
    // The timer fires once and holds the HUD weakly, so a pending dismissal does not keep it
    // alive. Another result replaces the timer and starts the delay afresh.
    setFadeOutTimer(platform::Timer::scheduledTimer(delay, false, [weak](platform::Timer*) {
        if (platform::Ref<PGProgressHUD> hud = weak.lock()) hud->doDismiss();
    }));
}

void PGProgressHUD::doDismiss() {
    platform::Ref<PGProgressHUD> keep(this);
    // Cleared before the fade and not after it, so that results are ignored from now on and the
    // completion can tell whether a new show has come in.
    _shown = false;
    // Without a panel there is nothing to animate, as when dismiss is called with no show before
    // it.
    if (!_hudView) {
        setAlpha(0);
        return;
    }
    platform::ViewAnimation::animate(
        {.duration = kAnimationDuration, .curve = platform::AnimationCurve::EaseIn},
        [&] {
            _hudView->setTransform(_hudView->transform().concat(platform::AffineTransform::makeScale(0.8, 0.8)));
            setAlpha(0);
        },
        [keep](bool) {
            // A show that came in during the fade keeps everything.
            if (keep->_shown) return;
            // A result's timer may still be pending when the HUD is dismissed by hand; left alone
            // it would start a second dismissal.
            keep->setFadeOutTimer(nullptr);
            keep->removeObservers();
            if (keep->_hudView) keep->_hudView->removeFromSuperview();
            keep->_hudView = nullptr;
            keep->_stringLabel = nullptr;
            keep->_imageView = nullptr;
            keep->_spinnerView = nullptr;
            keep->removeFromSuperview();
            // The local reference keeps the window alive until the loop below has compared against
            // it. It is null if an earlier completion already did the teardown.
            platform::Ref<platform::Window> overlay = std::exchange(keep->_overlayWindow, nullptr);
            if (overlay) overlay->setHidden(true);
            // The frontmost remaining window becomes key again.
            const auto windows = platform::Window::shownWindows();
            // Runs from the front backwards. KBKeyBoardManager finds its controller through the
            // key window, so key status has to return to a window of the application.
            for (auto it = windows.rbegin(); it != windows.rend(); ++it) {
                if (it->get() == overlay.get()) continue;
                (*it)->makeKeyAndVisible();
                break;
            }
        });
}

// Takes the orientation from the frontmost window that has a root controller. The overlay is given
// none, so the search goes past it to the application's own windows.
InterfaceOrientation PGProgressHUD::statusBarOrientation() {
    const auto windows = platform::Window::shownWindows();
    for (auto it = windows.rbegin(); it != windows.rend(); ++it)
        if (platform::ViewController* root = (*it)->rootViewController()) return root->interfaceOrientation();
    return InterfaceOrientation::Portrait;
}

double PGProgressHUD::visibleKeyboardHeight() const {
    if (!platform::Keyboard::shared().isVisible()) return 0;
    const double height = platform::Keyboard::shownFrame().height();
    // A height of 100 or less counts as no keyboard.
    return height > 100 ? height : 0;
}

// Places the panel's centre at 45 percent of the height the keyboard leaves free, then maps that
// point into the unrotated screen. In portrait on 320 x 480 with a keyboard of 216, 264 remain and
// the centre is (160, 118).
PGProgressHUD::Position PGProgressHUD::hudPosition(InterfaceOrientation orientation, const Rect& screenBounds,
                                                   const Rect& statusBarFrame, double keyboardHeight) {
    Size screen = screenBounds.size, bar = statusBarFrame.size;
    if (hudIsLandscape(orientation)) {
        // The bounds stay in portrait form, so the sides are swapped to get width and height as
        // the user sees them. On 320 x 480 with a keyboard of 162 in landscape, 158 remain and
        // posY is 71: landscape left gives (71, 240), landscape right (249, 240).
        screen = {screen.height, static_cast<float>(screen.width)};
        bar = {bar.height, static_cast<float>(bar.width)};
    }
    double active = screen.height;
    if (keyboardHeight > 0) active += 2 * bar.height;
    active -= keyboardHeight;
    const double posY = std::floor(active * 0.45);
    const double posX = screen.width / 2;
    switch (orientation) {
        case InterfaceOrientation::PortraitUpsideDown: return {{posX, screen.height - posY}, M_PI};
        case InterfaceOrientation::LandscapeLeft: return {{posY, posX}, -M_PI / 2};
        case InterfaceOrientation::LandscapeRight: return {{screen.height - posY, posX}, M_PI / 2};
        default: return {{posX, posY}, 0};
    }
}

// With null, as doShow calls it, the panel is placed at once using the keyboard now on screen.
// With a notification it moves over the duration given there, and only the two show notifications
// supply a keyboard size; for the others it stays 0.
void PGProgressHUD::positionHUD(platform::Notification* notification) {
    const InterfaceOrientation orientation = statusBarOrientation();
    double keyboard = 0, duration = 0;
    if (notification) {
        const platform::Value& info = notification->userInfo();
        duration = info[platform::kKeyboardAnimationDurationUserInfoKey].realValue();
        const std::string& name = notification->name();
        if (name == platform::kKeyboardWillShowNotification || name == platform::kKeyboardDidShowNotification) {
            // Only the size of the frame matters here, not its position. In landscape the
            // keyboard's height as seen by the user is the frame's width.
            if (auto frame = platform::Keyboard::frameFromUserInfo(info, platform::kKeyboardFrameBeginUserInfoKey))
                keyboard = hudIsLandscape(orientation) ? frame->width() : frame->height();
        }
    } else {
        keyboard = visibleKeyboardHeight();
    }
    // There is no status bar on this platform.
    const Position to = hudPosition(orientation, platform::Screen::mainScreen()->bounds(), Rect{}, keyboard);
    if (!notification) {
        moveToPoint(to.center, to.angle);
        return;
    }
    platform::Ref<PGProgressHUD> keep(this);
    platform::ViewAnimation::animate({.duration = duration, .curve = platform::AnimationCurve::EaseInOut},
                                     [&] { moveToPoint(to.center, to.angle); });
}

void PGProgressHUD::moveToPoint(const Point& point, double angle) {
    // The panel is gone after a dismissal has finished. The transform is set outright and not
    // combined, so repeated moves do not add up their rotations.
    if (!_hudView) return;
    _hudView->setTransform(platform::AffineTransform::makeRotation(angle));
    _hudView->setCenter(point);
}

void PGProgressHUD::registerNotifications() {
    // A show during a fade comes here while the earlier observers are still registered; without
    // this each notification would be handled twice.
    removeObservers();
    auto* center = platform::NotificationCenter::defaultCenter();
    platform::WeakRef<PGProgressHUD> weak(this);
    for (const char* name : {platform::kApplicationDidChangeStatusBarOrientationNotification,
                             platform::kKeyboardWillHideNotification, platform::kKeyboardDidHideNotification,
                             platform::kKeyboardWillShowNotification, platform::kKeyboardDidShowNotification})
        _tokens.push_back(center->addObserver(name, nullptr, nullptr, [weak](platform::Notification* n) {
            if (platform::Ref<PGProgressHUD> hud = weak.lock()) hud->positionHUD(n);
        }));
}

void PGProgressHUD::removeObservers() {
    auto* center = platform::NotificationCenter::defaultCenter();
    // The list is emptied before the loop, so the teardown, the purge and the destructor can each
    // call this in turn.
    for (const platform::ObserverToken& token : std::exchange(_tokens, {})) center->removeObserver(token);
}

// Paints only the mask behind the panel, and nothing for the other mask types. The panel itself is
// a subview.
void PGProgressHUD::draw(platform::Canvas& canvas, const Rect& bounds) {
    if (_maskType == MaskBlack) {
        canvas.fillRect(bounds, Color{0, 0, 0, 0.5});
    } else if (_maskType == MaskGradient) {
        cairo_t* cr = canvas.cairo();
        const Point c = bounds.center();
        // The shade grows from clear at the centre to 0.75 at a distance equal to the shorter
        // side. On 320 x 480 the corners lie about 288 from the centre, so they reach roughly
        // 0.68.
        const double radius = std::min(bounds.width(), bounds.height());
        cairo_pattern_t* gradient = cairo_pattern_create_radial(c.x, c.y, 0, c.x, c.y, radius);
        cairo_pattern_add_color_stop_rgba(gradient, 0, 0, 0, 0, 0);
        cairo_pattern_add_color_stop_rgba(gradient, 1, 0, 0, 0, 0.75);
        cairo_pattern_set_extend(gradient, CAIRO_EXTEND_PAD);  // solid beyond the end radius
        cairo_set_source(cr, gradient);
        cairo_rectangle(cr, bounds.minX(), bounds.minY(), bounds.width(), bounds.height());
        cairo_fill(cr);
        // The context holds its own reference to the pattern, so this only gives up the one from
        // the create call.
        cairo_pattern_destroy(gradient);
    }
}
