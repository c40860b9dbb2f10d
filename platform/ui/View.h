// A rectangular area of the screen in a tree of views. A view has its own
// coordinate space (its bounds), is placed in its superview's space by its
// center and an affine transform around that center, and its frame is the box
// it covers there. Subviews are kept back to front: the last one is on top
// and is asked first when a touch lands.
//
//   auto root = platform::make<platform::View>([](platform::View& v) { return v.initWithFrame({{0, 0}, {768, 1024}});
//   }); auto gl = platform::make<platform::View>([](platform::View& v) { return v.initWithFrame({{0, 0}, {1024, 768}});
//   }); gl->setTransform(platform::AffineTransform::makeRotation(M_PI / 2)); gl->setFrame({{0, 0}, {1024, 768}});    //
//   bounds become 768 x 1024 root->addSubview(gl); root->convertPointToView({10, 20}, gl); // the same spot in gl's
//   space
//
// Geometry changes that resize a view mark it for layout; layoutSubviews runs
// at the next layout pass (when a window is made visible, before every
// display frame, or on layoutIfNeeded), never inside the setter.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "platform/foundation/Geometry.h"
#include "platform/ui/GestureRecognizer.h"
#include "platform/ui/Layer.h"
#include "platform/ui/Responder.h"
#include "platform/ui/ViewAnimation.h"

namespace platform {

class ViewController;
class Window;

struct Color {
    double red = 0, green = 0, blue = 0, alpha = 1;
    bool operator==(const Color&) const = default;
};

class View : public Responder {
public:
    View() = default;
    // Sets the frame; subclasses set up their own state here and return
    // false when that fails.
    virtual bool initWithFrame(const Rect& frame);
    bool init() { return initWithFrame({}); }

    // Geometry ------------------------------------------------------------
    // The box the view covers in its superview's space.
    Rect frame() const;
    // Sets the center to the frame's middle and the bounds size so that the
    // transformed bounds cover the frame (with a quarter turn, a 1024 x 768
    // frame gives 768 x 1024 bounds).
    virtual void setFrame(const Rect& frame);
    Rect bounds() const { return _bounds; }
    virtual void setBounds(const Rect& bounds);
    Point center() const { return _center; }
    void setCenter(const Point& center) {
        noteAnimatableChange(AnimatableProperty::Center);
        _center = center;
    }
    // Applied around the center; the bounds stay as they are.
    const AffineTransform& transform() const { return _transform; }
    void setTransform(const AffineTransform& transform) {
        noteAnimatableChange(AnimatableProperty::Transform);
        _transform = transform;
    }
    // The point of the bounds, in unit coordinates ((0, 0) the top left,
    // (1, 1) the bottom right), that sits at the center and that the
    // transform turns and scales around; (0.5, 0.5) at first. Moving it
    // keeps the center, so the frame moves.
    Point anchorPoint() const { return _anchorPoint; }
    void setAnchorPoint(const Point& anchor) { _anchorPoint = anchor; }
    double contentScaleFactor() const { return _contentScaleFactor; }
    virtual void setContentScaleFactor(double factor) { _contentScaleFactor = factor; }

    // Tree ----------------------------------------------------------------
    View* superview() const { return _superview; }
    // Back to front. Copy it before changing the tree while walking it.
    const std::vector<Ref<View>>& subviews() const { return _subviews; }
    // The window at the root of the tree, or null.
    Window* window() const;
    // The controller whose view this is, or null.
    ViewController* viewController() const { return _viewController; }

    // Puts `view` on top of the subviews, taking it from any superview it
    // had (adding a subview again brings it to the front).
    void addSubview(View* view);
    // Puts `view` at `index` (0 is the back); an index beyond the count
    // asserts.
    void insertSubview(View* view, std::size_t index);
    // Moves a subview to the top or the bottom; other views are ignored.
    void bringSubviewToFront(View* view);
    void sendSubviewToBack(View* view);
    void removeFromSuperview();
    // Layers, back to front, drawn above the background and below the
    // subviews. Adding a layer again brings it to the front; a layer of
    // another view moves here.
    const std::vector<Ref<Layer>>& sublayers() const { return _sublayers; }
    void addSublayer(Layer* layer);
    void insertSublayer(Layer* layer, std::size_t index);
    void removeSublayer(Layer* layer);
    // Recognisers that see this view's touches and those of the views below
    // it (see GestureRecognizer.h). Adding one of another view moves it here.
    const std::vector<Ref<GestureRecognizer>>& gestureRecognizers() const { return _gestureRecognizers; }
    void addGestureRecognizer(GestureRecognizer* recognizer);
    void removeGestureRecognizer(GestureRecognizer* recognizer);
    // Whether this view is `view` or lies below it.
    bool isDescendantOfView(const View* view) const;

    // Hooks around moves in the tree, for subclasses.
    virtual void willMoveToSuperview(View* newSuperview) { (void)newSuperview; }
    virtual void didMoveToSuperview() {}
    virtual void willMoveToWindow(Window* newWindow) { (void)newWindow; }
    virtual void didMoveToWindow() {}

    // Layout --------------------------------------------------------------
    virtual void layoutSubviews() {}
    void setNeedsLayout() { _needsLayout = true; }
    bool needsLayout() const { return _needsLayout; }
    // Lays out this view and every view below it that needs it, parents
    // before children.
    void layoutIfNeeded();

    // Appearance and touch behaviour ----------------------------------------
    bool isHidden() const { return _hidden; }
    virtual void setHidden(bool hidden) { _hidden = hidden; }
    bool isOpaque() const { return _opaque; }
    void setOpaque(bool opaque) { _opaque = opaque; }
    double alpha() const { return _alpha; }
    void setAlpha(double alpha) {
        noteAnimatableChange(AnimatableProperty::Alpha);
        _alpha = alpha;
    }
    // Off by default: subviews may draw outside this view. On, what this
    // view and its subtree draw is cut at its bounds (the box those bounds
    // cover on the screen, for a turned view).
    bool clipsToBounds() const { return _clipsToBounds; }
    void setClipsToBounds(bool clips) { _clipsToBounds = clips; }
    const std::optional<Color>& backgroundColor() const { return _backgroundColor; }
    void setBackgroundColor(std::optional<Color> color) { _backgroundColor = color; }
    bool isUserInteractionEnabled() const { return _userInteractionEnabled; }
    void setUserInteractionEnabled(bool enabled) { _userInteractionEnabled = enabled; }
    // Off by default: the view then receives only the first of several
    // touches that land on it at once.
    bool isMultipleTouchEnabled() const { return _multipleTouchEnabled; }
    void setMultipleTouchEnabled(bool enabled) { _multipleTouchEnabled = enabled; }

    // Coordinates ---------------------------------------------------------
    // Between this view's space and `view`'s (null: the window's). Views of
    // different trees meet in the space their roots' frames are given in.
    Point convertPointToView(const Point& point, const View* view) const;
    Point convertPointFromView(const Point& point, const View* view) const;
    // The box around the converted corners.
    Rect convertRectToView(const Rect& rect, const View* view) const;
    Rect convertRectFromView(const Rect& rect, const View* view) const;

    // The frontmost visible, interactive view under `point` (in this view's
    // space), this view included; null when this view is hidden, does not
    // take touches, is (nearly) transparent or does not hold the point.
    virtual View* hitTest(const Point& point, Event* event = nullptr);
    virtual bool pointInside(const Point& point, Event* event = nullptr) const;

    Responder* nextResponder() const override;
    std::string description() const override;

protected:
    ~View() override;

private:
    friend class ViewController;
    friend class Window;

    // Puts `view` into `newSuperview` at `index` (or out of the tree when
    // `newSuperview` is null), with the move hooks and the appearance
    // callbacks of the controllers whose views enter or leave a shown window.
    static void moveView(View* view, View* newSuperview, std::size_t index);
    // Controllers of the views in `view`'s subtree, parents first.
    static void collectControllers(View* view, std::vector<Ref<ViewController>>& out);
    bool isInShownWindow() const;
    const View* root() const;
    // The anchor point in the bounds space.
    Point anchorInBounds() const;
    Point pointToSuperview(const Point& p) const;
    Point pointFromSuperview(const Point& p) const;
    void setBoundsSize(const Size& size);
    // Lets a view animation that is being set up see the values before a
    // change (see ViewAnimation.h).
    void noteAnimatableChange(AnimatableProperty property);

    Rect _bounds;
    Point _center;
    Point _anchorPoint{0.5, 0.5};
    AffineTransform _transform;
    double _contentScaleFactor = 1;
    View* _superview = nullptr;  // not retained: the superview owns this view
    std::vector<Ref<View>> _subviews;
    std::vector<Ref<Layer>> _sublayers;
    std::vector<Ref<GestureRecognizer>> _gestureRecognizers;
    ViewController* _viewController = nullptr;  // not retained: it owns this view
    bool _needsLayout = true;
    bool _hidden = false;
    bool _opaque = true;
    bool _clipsToBounds = false;
    double _alpha = 1;
    std::optional<Color> _backgroundColor;
    bool _userInteractionEnabled = true;
    bool _multipleTouchEnabled = false;
};

}  // namespace platform
