/*
 * Keeps the view tree and converts geometry between its spaces. A view stores bounds, center,
 * anchor point and transform; its frame is worked out from them, and point conversion climbs to a
 * common root and comes down again. Changes of superview go through moveView, which fixes the
 * order of hooks, list changes and appearance callbacks. Superviews own their subviews through
 * references, and the pointers back up are plain ones that must be cleared whenever the link ends.
 * Resizing only sets a flag, which layoutIfNeeded later works off from parent to child.
 */
#include "platform/ui/View.h"

#include <algorithm>
#include <functional>

#include "platform/foundation/Exception.h"
#include "platform/foundation/Log.h"
#include "platform/ui/ViewAnimation.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"

namespace platform {

namespace {

// The linear part only: sizes are vectors.
AffineTransform linearPart(const AffineTransform& t) { return {t.a, t.b, t.c, t.d, 0, 0}; }

// The children are copied after fn has run on the parent, so subviews added by the parent's hook
// are visited too.
void forEachInSubtree(View* v, const std::function<void(View*)>& fn) {
    fn(v);
    std::vector<Ref<View>> children = v->subviews();  // a hook may change the tree
    for (View* c : children) forEachInSubtree(c, fn);
}

}  // namespace

View::~View() {
    // Subviews, layers and recognizers may outlive this view through other references, so their
    // plain pointers back to it are cleared.
    for (const Ref<View>& sub : _subviews) sub->_superview = nullptr;
    for (const Ref<Layer>& layer : _sublayers) layer->_host = nullptr;
    for (const Ref<GestureRecognizer>& g : _gestureRecognizers) g->_view = nullptr;
}

void View::addGestureRecognizer(GestureRecognizer* recognizer) {
    if (!recognizer || recognizer->_view == this) return;
    // The old view's reference may be the last one, and removal would then free the recognizer
    // before it is stored here.
    Ref<GestureRecognizer> keep(recognizer);
    if (recognizer->_view) recognizer->_view->removeGestureRecognizer(recognizer);
    _gestureRecognizers.push_back(keep);
    recognizer->_view = this;
}

void View::removeGestureRecognizer(GestureRecognizer* recognizer) {
    auto it = std::find(_gestureRecognizers.begin(), _gestureRecognizers.end(), recognizer);
    if (it == _gestureRecognizers.end()) return;
    // Cleared before the erase, which may release the last reference.
    recognizer->_view = nullptr;
    _gestureRecognizers.erase(it);
}

void View::addSublayer(Layer* layer) {
    if (!layer) return;
    Ref<Layer> keep(layer);
    layer->removeFromSuperview();
    _sublayers.push_back(keep);
    layer->_host = this;
}

void View::insertSublayer(Layer* layer, std::size_t index) {
    if (!layer) return;
    // Checked before the layer leaves its old place, so a bad index changes
    // nothing.
    std::size_t count = _sublayers.size() - (layer->_host == this ? 1 : 0);
    // A layer already here doesn't count, as it leaves the list first: with three layers, moving
    // one of them allows indexes 0 to 2.
    assertion(index <= count, format("Layer index %zu beyond %zu layers", index, count), "View::insertSublayer");
    Ref<Layer> keep(layer);
    layer->removeFromSuperview();
    _sublayers.insert(_sublayers.begin() + static_cast<std::ptrdiff_t>(index), keep);
    layer->_host = this;
}

void View::removeSublayer(Layer* layer) {
    auto it = std::find_if(_sublayers.begin(), _sublayers.end(), [&](const Ref<Layer>& l) { return l.get() == layer; });
    if (it == _sublayers.end()) return;
    // Keeps the layer alive past the erase, since its host is still to be cleared.
    Ref<Layer> keep = *it;
    _sublayers.erase(it);
    layer->_host = nullptr;
}

bool View::initWithFrame(const Rect& frame) {
    setFrame(frame);
    return true;
}

// Geometry ------------------------------------------------------------------

Rect View::frame() const {
    // The box is laid out around the anchor, so the bounds' origin plays no part. Bounds of 768 x
    // 1024 give {-384, -512, 768, 1024}; a quarter turn makes that {-512, -384, 1024, 768}, and a
    // center of (512, 384) puts the frame at {0, 0, 1024, 768}.
    Rect local{{-_bounds.width() * _anchorPoint.x, -_bounds.height() * _anchorPoint.y},
               {_bounds.width(), _bounds.height()}};
    return _transform.apply(local).offsetBy(_center.x, _center.y);
}

Point View::anchorInBounds() const {
    return {_bounds.origin.x + _bounds.width() * _anchorPoint.x, _bounds.origin.y + _bounds.height() * _anchorPoint.y};
}

void View::setFrame(const Rect& frame) {
    // Both properties are noted before either is written, so that an animation being set up can
    // see the old values.
    noteAnimatableChange(AnimatableProperty::Center);
    noteAnimatableChange(AnimatableProperty::Bounds);
    Rect f = frame.standardized();
    Size size = f.size;
    // With a quarter turn, a 1024 x 768 frame gives 768 x 1024 bounds. A transform that has no
    // inverse leaves the frame's own size.
    if (!_transform.isIdentity()) {
        // The bounds that the transform turns into a box of the frame's size.
        if (auto inverse = linearPart(_transform).inverted()) size = inverse->apply(Rect{{0, 0}, f.size}).size;
    }
    setBoundsSize(size);
    // The center that puts the transformed bounds' box on the frame.
    const Rect local{{-size.width * _anchorPoint.x, -size.height * _anchorPoint.y}, size};
    const Rect box = _transform.isIdentity() ? local : linearPart(_transform).apply(local);
    // For that quarter turn and a frame at (0, 0), the box starts at (-512, -384), so the center
    // becomes (512, 384).
    _center = {f.origin.x - box.origin.x, f.origin.y - box.origin.y};
}

void View::noteAnimatableChange(AnimatableProperty property) { ViewAnimation::noteChange(this, property); }

void View::setBounds(const Rect& bounds) {
    Rect b = bounds.standardized();
    // setBoundsSize notes a change only when the size differs, so a change of origin alone has to
    // be noted here.
    noteAnimatableChange(AnimatableProperty::Bounds);
    setBoundsSize(b.size);
    // The center stays, so a new size grows or shrinks the view around its anchor. A new origin
    // alone doesn't mark the view for layout.
    _bounds.origin = b.origin;
}

void View::setBoundsSize(const Size& size) {
    // Moving a view through setFrame without resizing it ends here and costs no layout pass.
    if (size == _bounds.size) return;
    noteAnimatableChange(AnimatableProperty::Bounds);
    _bounds.size = size;
    setNeedsLayout();
}

// Measures from the anchor, transforms, then adds the center. With 100 x 50 bounds at origin (0,
// 0), center (200, 100) and no transform, (10, 10) becomes (-40, -15) and then (160, 85).
Point View::pointToSuperview(const Point& p) const {
    Point local = _transform.apply(p - anchorInBounds());
    return _center + local;
}

Point View::pointFromSuperview(const Point& p) const {
    Point local = p - _center;
    // Undoes pointToSuperview in reverse order. When the transform can't be inverted, the point is
    // only shifted from center to anchor.
    if (auto inverse = _transform.inverted()) local = inverse->apply(local);
    return local + anchorInBounds();
}

const View* View::root() const {
    const View* v = this;
    while (v->_superview) v = v->_superview;
    return v;
}

Point View::convertPointToView(const Point& point, const View* view) const {
    if (!view) view = window();
    if (!view) view = root();
    const View* top = root();
    bool shared = view->root() == top;
    // Up to the common root's space (or, across trees, the space in which
    // the roots' frames are given), then down into `view`.
    Point p = point;
    // In a shared tree the climb stops below the root, whose own transform would only be applied
    // and undone again. Across trees it goes through the root as well.
    for (const View* v = this; v && !(shared && v == top); v = v->_superview) p = v->pointToSuperview(p);
    std::vector<const View*> path;
    for (const View* v = view; v && !(shared && v == top); v = v->_superview) path.push_back(v);
    // The path was gathered from `view` upwards, so it is walked backwards to come down from the
    // outermost view.
    for (auto it = path.rbegin(); it != path.rend(); ++it) p = (*it)->pointFromSuperview(p);
    return p;
}

Point View::convertPointFromView(const Point& point, const View* view) const {
    // A null view is resolved here because the conversion is called on it.
    if (!view) view = window();
    if (!view) view = root();
    return view->convertPointToView(point, this);
}

Rect View::convertRectToView(const Rect& rect, const View* view) const {
    Rect r = rect.standardized();
    Point corners[4] = {{r.minX(), r.minY()}, {r.maxX(), r.minY()}, {r.minX(), r.maxY()}, {r.maxX(), r.maxY()}};
    Point first = convertPointToView(corners[0], view);
    double x0 = first.x, x1 = first.x, y0 = first.y, y1 = first.y;
    // Under a rotation, any corner may become the leftmost or topmost one, so all four are
    // compared. A quarter turn makes a 10 x 20 rectangle 20 x 10.
    for (const Point& c : corners) {
        Point q = convertPointToView(c, view);
        x0 = std::min(x0, q.x);
        x1 = std::max(x1, q.x);
        y0 = std::min(y0, q.y);
        y1 = std::max(y1, q.y);
    }
    return {{x0, y0}, {x1 - x0, y1 - y0}};
}

Rect View::convertRectFromView(const Rect& rect, const View* view) const {
    if (!view) view = window();
    if (!view) view = root();
    return view->convertRectToView(rect, this);
}

// Hit testing -----------------------------------------------------------------

bool View::pointInside(const Point& point, Event*) const { return _bounds.contains(point); }

View* View::hitTest(const Point& point, Event* event) {
    // Nearly transparent views let touches through.
    if (_hidden || !_userInteractionEnabled || _alpha < 0.01 || !pointInside(point, event)) return nullptr;
    // Walks from front to back, and the first subview with a hit wins. Points outside this view's
    // own area were refused above, so a subview that sticks out can't be hit there, even though it
    // may be drawn there.
    for (auto it = _subviews.rbegin(); it != _subviews.rend(); ++it) {
        View* sub = *it;
        if (View* hit = sub->hitTest(sub->pointFromSuperview(point), event)) return hit;
    }
    return this;
}

// Tree ------------------------------------------------------------------------

Window* View::window() const { return dynamic_cast<Window*>(const_cast<View*>(root())); }

bool View::isInShownWindow() const {
    Window* w = window();
    return w && !w->isHidden();
}

bool View::isDescendantOfView(const View* view) const {
    for (const View* v = this; v; v = v->_superview)
        if (v == view) return true;
    return false;
}

void View::addSubview(View* view) {
    assertion(view != nullptr, "Can't add a nil subview", "View::addSubview");
    // The index counts positions after `view` has left the list: adding A again to [A, B, C] uses
    // index 2 and gives [B, C, A].
    insertSubview(view, _subviews.size() - (view->_superview == this ? 1 : 0));
}

void View::insertSubview(View* view, std::size_t index) {
    assertion(view != nullptr, "Can't add a nil subview", "View::insertSubview");
    // Refuses this view itself and its ancestors, since either would close a loop and the walks up
    // the superviews would not end.
    assertion(!isDescendantOfView(view), "Can't add self as subview", "View::insertSubview");
    std::size_t limit = _subviews.size() - (view->_superview == this ? 1 : 0);
    assertion(index <= limit, format("Subview index %zu beyond bounds [0 .. %zu]", index, limit),
              "View::insertSubview");
    moveView(view, this, index);
}

void View::bringSubviewToFront(View* view) {
    if (!view || view->_superview != this) return;
    auto it = std::find(_subviews.begin(), _subviews.end(), view);
    // Rotating keeps the order of the others: bringing B forward in [A, B, C, D] gives [A, C, D,
    // B].
    std::rotate(it, it + 1, _subviews.end());
}

void View::sendSubviewToBack(View* view) {
    if (!view || view->_superview != this) return;
    auto it = std::find(_subviews.begin(), _subviews.end(), view);
    // Sending C back in [A, B, C, D] gives [C, A, B, D].
    std::rotate(_subviews.begin(), it, it + 1);
}

void View::removeFromSuperview() {
    // The check is needed: with no superview, a null target would match it in moveView and be
    // dereferenced as a mere reordering.
    if (_superview) moveView(this, nullptr, 0);
}

void View::collectControllers(View* view, std::vector<Ref<ViewController>>& out) {
    forEachInSubtree(view, [&out](View* v) {
        if (v->_viewController) out.emplace_back(v->_viewController);
    });
}

// The "will" hooks run while the old tree still stands and the "did" hooks once the new links are
// in place, with the appearance callbacks around them all.
void View::moveView(View* view, View* newSuperview, std::size_t index) {
    Ref<View> keep(view);  // the old superview's reference may be the last one
    Ref<View> keepTarget(newSuperview);

    // No hooks run and no layout is marked here.
    if (view->_superview == newSuperview) {
        // A move within the same superview only reorders.
        auto& subs = newSuperview->_subviews;
        auto it = std::find(subs.begin(), subs.end(), view);
        Ref<View> held = *it;
        subs.erase(it);
        subs.insert(subs.begin() + static_cast<std::ptrdiff_t>(index), held);
        return;
    }

    // Read before the move, because window() follows the superview links that are about to change.
    Window* oldWindow = view->window();
    Window* newWindow = newSuperview ? newSuperview->window() : nullptr;
    bool wasShown = oldWindow && !oldWindow->isHidden();
    bool willBeShown = newWindow && !newWindow->isHidden();
    std::vector<Ref<ViewController>> controllers;
    // Moving between two shown windows, or between two places that aren't shown, sends no
    // appearance callbacks.
    if (wasShown != willBeShown) {
        // The list is taken once and holds references, so the controllers told of the beginning
        // are the ones told of the end, whatever the hooks do to the tree.
        collectControllers(view, controllers);
        for (ViewController* c : controllers) c->beginAppearanceTransition(willBeShown, false);
    }
    if (oldWindow != newWindow) forEachInSubtree(view, [newWindow](View* v) { v->willMoveToWindow(newWindow); });
    view->willMoveToSuperview(newSuperview);

    // The superview is read afresh, since a hook may already have taken the view out.
    if (View* old = view->_superview) {
        auto& subs = old->_subviews;
        subs.erase(std::find(subs.begin(), subs.end(), view));
        view->_superview = nullptr;
        old->setNeedsLayout();
    }
    if (newSuperview) {
        auto& subs = newSuperview->_subviews;
        // Hooks may have removed subviews since the index was checked, so it is limited again.
        index = std::min(index, subs.size());
        subs.insert(subs.begin() + static_cast<std::ptrdiff_t>(index), Ref<View>(view));
        view->_superview = newSuperview;
        newSuperview->setNeedsLayout();
        view->setNeedsLayout();
    }

    view->didMoveToSuperview();
    if (oldWindow != newWindow) forEachInSubtree(view, [](View* v) { v->didMoveToWindow(); });
    for (ViewController* c : controllers) c->endAppearanceTransition();
}

// Layout ----------------------------------------------------------------------

void View::layoutIfNeeded() {
    Ref<View> keep(this);
    if (_needsLayout) {
        // Cleared before the call, so that a setNeedsLayout made during layoutSubviews stays set
        // for a later pass.
        _needsLayout = false;
        layoutSubviews();
    }
    // Copied after layoutSubviews, so subviews it added are laid out in this pass. Children are
    // visited even when this view needed nothing, as the flag isn't passed up to parents.
    std::vector<Ref<View>> children = _subviews;
    for (View* c : children) c->layoutIfNeeded();
}

// Responder -------------------------------------------------------------------

Responder* View::nextResponder() const {
    // A view with a controller hands events to it, and the superview is then reached only if the
    // controller passes them on.
    if (_viewController) return _viewController;
    return _superview;
}

std::string View::description() const {
    Rect f = frame();
    std::string s =
        format("<%s = %p | frame = %s", className().c_str(), static_cast<const void*>(this), f.toString().c_str());
    if (!_transform.isIdentity())
        s += format("; transform = [%g, %g, %g, %g, %g, %g]", _transform.a, _transform.b, _transform.c, _transform.d,
                    _transform.tx, _transform.ty);
    if (_hidden) s += "; hidden";
    return s + ">";
}

}  // namespace platform
