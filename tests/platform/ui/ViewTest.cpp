/*
 * Exercises View as geometry, hit-test target, tree node, layout participant and responder. The
 * geometry tests derive frames from center, bounds, anchor point and transform, and convert points
 * between views along the superview chain; hit testing relies on the same mapping to reach a
 * subview's own space. The tree tests cover sibling order, ownership and refused misuse. Layout is
 * marked by a size change and run later by layoutIfNeeded, and unhandled touches climb the
 * responder chain.
 */
#include "platform/ui/View.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "platform/foundation/Exception.h"
#include "platform/ui/ViewController.h"
#include "platform/ui/Window.h"
#include "support/platform/UITestSupport.h"

namespace view_test_cpp {

using namespace platform;
using ui_test::makeView;
using ui_test::makeWindow;

namespace {

// For results that pass through rotation or fractional scaling, where rounding rules out exact
// equality.
void expectNear(Point a, Point b, double eps = 1e-9) {
    EXPECT_NEAR(a.x, b.x, eps);
    EXPECT_NEAR(a.y, b.y, eps);
}

std::vector<View*> order(const View* v) {
    std::vector<View*> out;
    for (View* s : v->subviews()) out.push_back(s);
    return out;
}

// Records layout passes into a shared list.
struct LayoutView : View {
    // Borrowed, and used without a null check, so a test must set it before any layout runs.
    std::vector<std::string>* log = nullptr;
    std::string name;
    void layoutSubviews() override { log->push_back(name); }
};

}  // namespace

TEST(ViewGeometry, FrameBoundsAndCenterFollowEachOther) {
    auto v = makeView({{10, 20}, {100, 50}});
    EXPECT_EQ(v->frame(), (Rect{{10, 20}, {100, 50}}));
    EXPECT_EQ(v->bounds(), (Rect{{0, 0}, {100, 50}}));
    // The center is the frame's origin plus half its size: 10 + 50 and 20 + 25.
    EXPECT_EQ(v->center(), (Point{60, 45}));

    // Moving the center keeps the size, so the origin becomes 0 - 50 and 0 - 25.
    v->setCenter({0, 0});
    EXPECT_EQ(v->frame(), (Rect{{-50, -25}, {100, 50}}));
    v->setBounds({{5, 5}, {40, 40}});  // resizes around the center
    EXPECT_EQ(v->frame(), (Rect{{-20, -20}, {40, 40}}));
    v->setFrame({{30, 30}, {-10, -10}});  // negative sizes are standardized
    EXPECT_EQ(v->frame(), (Rect{{20, 20}, {10, 10}}));
    EXPECT_EQ(v->bounds().origin, (Point{5, 5}));  // setFrame keeps the bounds origin
}

TEST(ViewGeometry, ScaleTransformGrowsTheFrameAroundTheCenter) {
    auto v = makeView({{0, 0}, {100, 100}});
    v->setTransform(AffineTransform::makeScale(2, 0.5));
    // The center stays at (50, 50) while the box becomes 200 by 50, so the origin is 50 - 100 and
    // 50 - 25. The bounds keep the unscaled size.
    EXPECT_EQ(v->frame(), (Rect{{-50, 25}, {200, 50}}));
    EXPECT_EQ(v->bounds().size, (Size{100, 100}));
}

TEST(ViewGeometry, TheAnchorPointSitsAtTheCenterAndTheTransformTurnsAroundIt) {
    auto root = makeView({{0, 0}, {400, 400}});
    auto v = makeView({{100, 100}, {100, 50}});
    root->addSubview(v);
    // Moving the anchor keeps the center: the frame moves.
    v->setAnchorPoint({0, 0.5});
    EXPECT_EQ(v->center(), (Point{150, 125}));
    // With the anchor at x 0 and y 0.5, the origin is 150 - 0 * 100 and 125 - 0.5 * 50.
    EXPECT_EQ(v->frame(), (Rect{{150, 100}, {100, 50}}));
    // A frame set now puts the anchor on the frame's left edge.
    v->setFrame({{100, 100}, {100, 50}});
    EXPECT_EQ(v->center(), (Point{100, 125}));
    expectNear(v->convertPointToView({0, 25}, root), {100, 125});
    // Scaling shrinks the view towards its anchor: the left edge stays.
    v->setTransform(AffineTransform::makeScale(0.1, 0.1));
    // The anchor stays at (100, 125) and the height shrinks to 5, so the top edge is 125 - 2.5.
    EXPECT_EQ(v->frame(), (Rect{{100, 122.5}, {10, 5}}));
    // The far corner lies (100, 25) from the anchor in bounds; a tenth of that added to (100, 125)
    // gives (110, 127.5).
    expectNear(v->convertPointToView({100, 50}, root), {110, 127.5});
    expectNear(root->convertPointToView({110, 127.5}, v), {100, 50});
    // A frame set under the transform keeps the anchor where the box asks.
    v->setFrame({{0, 0}, {20, 10}});
    // The bounds come from undoing the scale: 20 / 0.1 and 10 / 0.1. The center then goes to the
    // middle of the new frame's left edge, (0, 5).
    EXPECT_NEAR(v->bounds().width(), 200, 1e-9);
    EXPECT_NEAR(v->bounds().height(), 100, 1e-9);
    expectNear(v->frame().origin, {0, 0});
    expectNear(v->center(), {0, 5});
}

TEST(ViewGeometry, QuarterTurnedViewKeepsLandscapeFrameOverPortraitBounds) {
    // The game's GL view: a landscape frame on a portrait tablet window,
    // turned a quarter turn.
    auto root = makeView({{0, 0}, {768, 1024}});
    auto gl = makeView({{0, 0}, {1024, 768}});
    root->addSubview(gl);
    gl->setTransform(AffineTransform::makeRotation(1.5707963267948966));
    // Set after the transform on purpose: the requested box is mapped back through the quarter
    // turn, which swaps width and height in the bounds.
    gl->setFrame({{0, 0}, {1024, 768}});
    // The cosine of this angle is a tiny nonzero double, so a plain computation could leave the
    // sizes slightly off; these comparisons allow no such residue.
    EXPECT_EQ(gl->bounds(), (Rect{{0, 0}, {768, 1024}}));  // exact sizes
    EXPECT_EQ(gl->frame(), (Rect{{0, 0}, {1024, 768}}));
    EXPECT_EQ(gl->center(), (Point{512, 384}));

    struct Case {
        Point inGL, inRoot;
    };
    // The view's top-left corner lands at the frame's top-right: +x of the
    // view runs down the root, +y runs right to left.
    const Case cases[] = {
        {{0, 0}, {1024, 0}},      {{768, 0}, {1024, 768}}, {{0, 1024}, {0, 0}},
        {{384, 512}, {512, 384}}, {{10, 20}, {1004, 10}},
    };
    // Both directions are checked, and convertPointFromView must agree with the reverse call made
    // on root.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.inGL.x) + "," + std::to_string(c.inGL.y));
        expectNear(gl->convertPointToView(c.inGL, root), c.inRoot);
        expectNear(root->convertPointToView(c.inRoot, gl), c.inGL);
        expectNear(gl->convertPointFromView(c.inRoot, root), c.inGL);
    }
}

TEST(ViewGeometry, ConvertPointThroughNestedViewsAndBoundsOrigins) {
    auto window = makeWindow({{0, 0}, {768, 1024}});
    auto a = makeView({{100, 200}, {300, 300}});
    auto b = makeView({{10, 10}, {50, 50}});
    auto c = makeView({{5, 5}, {20, 20}});
    auto sibling = makeView({{400, 0}, {100, 100}});
    window->addSubview(a);
    a->addSubview(b);
    b->addSubview(c);
    window->addSubview(sibling);

    // The origins add up on the way to the window: 1 + 5 + 10 + 100 and 2 + 5 + 10 + 200.
    EXPECT_EQ(c->convertPointToView({1, 2}, window), (Point{116, 217}));
    EXPECT_EQ(c->convertPointToView({1, 2}, nullptr), (Point{116, 217}));  // null: the window
    // Siblings meet in their common ancestor: window x 116 minus the sibling's origin 400 gives
    // -284.
    EXPECT_EQ(c->convertPointToView({1, 2}, sibling), (Point{-284, 217}));
    EXPECT_EQ(sibling->convertPointToView({-284, 217}, c), (Point{1, 2}));
    EXPECT_EQ(c->convertPointFromView({116, 217}, nullptr), (Point{1, 2}));
    EXPECT_EQ(c->convertRectToView({{0, 0}, {20, 20}}, window), (Rect{{115, 215}, {20, 20}}));

    // Scrolling a's bounds moves everything inside it the other way.
    a->setBounds({{30, 40}, {300, 300}});
    // The bounds origin is subtracted when leaving a: 116 - 30 and 217 - 40.
    EXPECT_EQ(c->convertPointToView({1, 2}, window), (Point{86, 177}));
    EXPECT_EQ(window->convertPointToView({86, 177}, c), (Point{1, 2}));

    // A scaled middle view scales what is inside it.
    a->setBounds({{0, 0}, {300, 300}});
    b->setTransform(AffineTransform::makeScale(2, 2));  // around b's center (35, 35) in a
    // c's origin is (5, 5) in b, 20 short of b's bounds center at 25. Doubled, that is 40 before
    // 35, so the result is (-5, -5).
    EXPECT_EQ(c->convertPointToView({0, 0}, a), (Point{35 + 2 * (5 - 25), 35 + 2 * (5 - 25)}));
}

TEST(ViewGeometry, ViewsOfSeparateTreesMeetInTheirRootsSpace) {
    auto w1 = makeWindow({{0, 0}, {100, 100}});
    auto w2 = makeWindow({{50, 0}, {100, 100}});
    auto v = makeView({{10, 10}, {10, 10}});
    w1->addSubview(v);
    // v's origin is (10, 10) in w1, whose own origin adds nothing; taking off w2's origin (50, 0)
    // leaves (-40, 10).
    EXPECT_EQ(v->convertPointToView({0, 0}, w2), (Point{-40, 10}));
    EXPECT_EQ(w2->convertPointToView({-40, 10}, v), (Point{0, 0}));
}

TEST(ViewHitTest, FindsTheFrontmostVisibleInteractiveView) {
    auto root = makeView({{0, 0}, {200, 200}});
    auto back = makeView({{0, 0}, {100, 100}});
    auto front = makeView({{50, 50}, {100, 100}});
    auto inner = makeView({{0, 0}, {10, 10}});  // at (50, 50) in root
    root->addSubview(back);
    root->addSubview(front);
    front->addSubview(inner);

    struct Case {
        const char* what;
        Point p;
        View* expected;
    };
    // Rectangles include their near edges but not their far ones: inner covers 50 up to but
    // excluding 60, so (60, 60) falls to front, and x 200 is already outside root.
    const Case cases[] = {
        {"only back", {10, 10}, back},
        {"overlap goes to the front", {55, 55}, inner},
        {"inner's far edge is not in it", {60, 60}, front},
        {"front, not inner", {80, 80}, front},
        {"root alone", {190, 10}, root},
        {"outside", {200, 10}, nullptr},
        {"negative", {-1, 5}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(root->hitTest(c.p), c.expected);
    }

    inner->setHidden(true);
    EXPECT_EQ(root->hitTest({55, 55}), front.get());
    front->setUserInteractionEnabled(false);  // takes its subviews with it
    inner->setHidden(false);
    // inner is visible again, yet the disabled front blocks the way to it, so the search goes on
    // to back, which also contains the point.
    EXPECT_EQ(root->hitTest({55, 55}), back.get());
    front->setUserInteractionEnabled(true);
    front->setAlpha(0.0);
    // (120, 120) is inside front but beyond back, so once front is fully transparent only root
    // remains.
    EXPECT_EQ(root->hitTest({120, 120}), root.get());
    front->setAlpha(1.0);
    root->setHidden(true);
    // The view that receives the call is tested too, not just its subviews.
    EXPECT_EQ(root->hitTest({10, 10}), nullptr);
}

TEST(ViewHitTest, SubviewsReachOnlyAsFarAsTheirSuperview) {
    auto root = makeView({{0, 0}, {100, 100}});
    auto small = makeView({{0, 0}, {20, 20}});
    auto overhang = makeView({{10, 10}, {50, 50}});  // sticks out of `small`
    root->addSubview(small);
    small->addSubview(overhang);
    EXPECT_EQ(root->hitTest({15, 15}), overhang.get());
    // The point is inside overhang, but small ends at 20 and is not entered, so its subviews are
    // not asked.
    EXPECT_EQ(root->hitTest({40, 40}), root.get());
}

TEST(ViewHitTest, RotatedViewIsHitInItsOwnSpace) {
    auto root = makeView({{0, 0}, {1024, 1024}});
    auto gl = makeView({{0, 0}, {1024, 768}});
    gl->setTransform(AffineTransform::makeRotation(M_PI / 2));
    gl->setFrame({{0, 0}, {1024, 768}});
    root->addSubview(gl);
    auto corner = makeView({{0, 0}, {10, 10}});  // gl's own top-left
    gl->addSubview(corner);
    // Undoing the turn takes (1020, 5) to (5, 4) in gl, inside corner. The next point, (5, 5),
    // becomes (5, 1019), which is in gl's bounds but far from corner.
    EXPECT_EQ(root->hitTest({1020, 5}), corner.get());
    EXPECT_EQ(root->hitTest({5, 5}), gl.get());
}

TEST(ViewTree, AddInsertBringSendAndRemoveKeepTheOrder) {
    auto root = makeView({{0, 0}, {10, 10}});
    auto a = makeView({}), b = makeView({}), c = makeView({}), d = makeView({});
    root->addSubview(a);
    root->addSubview(b);
    root->addSubview(c);
    EXPECT_EQ(order(root), (std::vector<View*>{a, b, c}));
    root->insertSubview(d, 1);
    EXPECT_EQ(order(root), (std::vector<View*>{a, d, b, c}));
    root->addSubview(a);  // again: to the front
    EXPECT_EQ(order(root), (std::vector<View*>{d, b, c, a}));
    root->bringSubviewToFront(b);
    EXPECT_EQ(order(root), (std::vector<View*>{d, c, a, b}));
    root->sendSubviewToBack(a);
    EXPECT_EQ(order(root), (std::vector<View*>{a, d, c, b}));
    root->insertSubview(b, 0);  // a subview moved within its superview
    EXPECT_EQ(order(root), (std::vector<View*>{b, a, d, c}));
    // The index counts the siblings left once b is taken out: a, d, c, so 3 means the front.
    root->insertSubview(b, 3);
    EXPECT_EQ(order(root), (std::vector<View*>{a, d, c, b}));
    c->removeFromSuperview();
    EXPECT_EQ(order(root), (std::vector<View*>{a, d, b}));
    EXPECT_EQ(c->superview(), nullptr);

    auto other = makeView({});
    root->bringSubviewToFront(other);  // not a subview: ignored
    EXPECT_EQ(order(root), (std::vector<View*>{a, d, b}));
    other->addSubview(d);  // moving takes it from the old superview
    EXPECT_EQ(order(root), (std::vector<View*>{a, b}));
    EXPECT_EQ(d->superview(), other.get());
}

TEST(ViewTree, MisuseAsserts) {
    auto root = makeView({});
    auto child = makeView({});
    root->addSubview(child);
    EXPECT_THROW(root->addSubview(root), Exception);
    // Accepting this, or a view added to itself, would close a loop in the tree and walks up the
    // superviews would not end.
    EXPECT_THROW(child->addSubview(root), Exception);  // an ancestor
    EXPECT_THROW(root->addSubview(nullptr), Exception);
    // With one subview the valid indexes are 0 and 1, the latter being an append.
    EXPECT_THROW(root->insertSubview(makeView({}), 2), Exception);
    try {
        root->insertSubview(makeView({}), 5);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.name(), kInternalInconsistencyException);
        EXPECT_EQ(e.reason(), "Subview index 5 beyond bounds [0 .. 1]");
    }
    // The refused calls must leave the list as it was, with child alone.
    EXPECT_EQ(root->subviews().size(), 1u);
}

TEST(ViewTree, SuperviewOwnsItsSubviews) {
    auto root = makeView({});
    // Created by hand so that the test holds a plain counted reference: one from creation and one
    // from the superview make 2.
    View* child = new View();
    child->init();
    root->addSubview(child);
    EXPECT_EQ(child->retainCount(), 2u);
    child->release();  // the superview's reference is now the only one
    EXPECT_EQ(child->retainCount(), 1u);
    // Observes the child without adding to its count, so the removal below can still destroy it.
    WeakRef<View> seen(child);
    child->removeFromSuperview();  // last reference: gone, and safely so
    EXPECT_EQ(seen.get(), nullptr);

    auto kept = makeView({});
    {
        auto parent = makeView({});
        parent->addSubview(kept);
    }
    // kept outlives parent through its own Ref, so a back pointer that was not cleared would point
    // to a destroyed view.
    EXPECT_EQ(kept->superview(), nullptr);  // a destroyed superview lets go
}

TEST(ViewTree, WindowIsTheRootWindowOnly) {
    auto window = makeWindow();
    auto a = makeView({}), b = makeView({});
    a->addSubview(b);
    // A tree whose root is not a window has none. Once a joins the window, b finds it through a,
    // without being told itself.
    EXPECT_EQ(b->window(), nullptr);
    window->addSubview(a);
    EXPECT_EQ(b->window(), window.get());
    EXPECT_EQ(window->window(), window.get());
    EXPECT_TRUE(b->isDescendantOfView(window));
    EXPECT_FALSE(window->isDescendantOfView(b));
}

TEST(ViewLayout, ResizingMarksAndLayoutRunsParentsFirstOnce) {
    std::vector<std::string> log;
    auto parent = makeView<LayoutView>({{0, 0}, {100, 100}});
    auto child = makeView<LayoutView>({{0, 0}, {10, 10}});
    parent->log = child->log = &log;
    parent->name = "parent";
    child->name = "child";
    parent->addSubview(child);
    parent->layoutIfNeeded();
    // New views start out needing layout, so the first pass visits both; the second finds the
    // marks cleared and logs nothing.
    EXPECT_EQ(log, (std::vector<std::string>{"parent", "child"}));
    log.clear();
    parent->layoutIfNeeded();
    EXPECT_TRUE(log.empty());

    child->setCenter({50, 50});  // a move alone needs no layout
    // The center moves back but the size is still 10 by 10, so nothing is marked.
    child->setFrame({{0, 0}, {10, 10}});
    parent->layoutIfNeeded();
    EXPECT_TRUE(log.empty());
    child->setFrame({{0, 0}, {20, 10}});
    EXPECT_TRUE(log.empty());  // never inside the setter
    parent->layoutIfNeeded();
    // The pass started at parent still reaches the marked child, though parent itself needs no
    // layout and logs nothing.
    EXPECT_EQ(log, (std::vector<std::string>{"child"}));
}

TEST(ViewResponder, UnhandledTouchesClimbToSuperviewAndController) {
    struct Catcher : ViewController {
        int began = 0;
        // Does not call the base method, so the touch stops here instead of climbing further.
        void touchesBegan(const TouchSet&, Event*) override { ++began; }
    };
    struct CatcherView : View {
        int began = 0;
        void touchesBegan(const TouchSet&, Event*) override { ++began; }
    };
    auto top = makeView<CatcherView>({});
    auto controller = make<Catcher>();
    auto controlled = makeView({});
    controller->setView(controlled);
    auto leaf = makeView({});
    top->addSubview(controlled);
    controlled->addSubview(leaf);

    EXPECT_EQ(leaf->nextResponder(), controlled.get());
    EXPECT_EQ(controlled->nextResponder(), controller.get());
    // The controller sits between its view and that view's superview, so the chain runs leaf,
    // controlled, controller, top.
    EXPECT_EQ(controller->nextResponder(), top.get());
    leaf->touchesBegan({}, nullptr);
    EXPECT_EQ(controller->began, 1);  // the controller handles it first
    EXPECT_EQ(top->began, 0);
    // Without its controller, controlled passes the touch straight to its superview, so the second
    // touch reaches top.
    controller->setView(nullptr);
    leaf->touchesBegan({}, nullptr);
    EXPECT_EQ(top->began, 1);
}

}  // namespace view_test_cpp
