/*
 * Checks how a view keeps its layers: back-to-front order, insertion by index, removal and moves
 * between views. The tests change the list through View or Layer calls, read it back with order()
 * and check superview(), so both ends of the link are covered. The view retains its layers, while
 * the link back has to clear on removal or when the view is destroyed.
 */
#include <gtest/gtest.h>

#include <vector>

#include "platform/ui/Layer.h"
#include "platform/ui/View.h"
#include "support/TestSupport.h"
#include "support/platform/UITestSupport.h"

namespace view_layer_test_cpp {

using namespace platform;
using ui_test::makeView;

namespace {

Ref<Layer> makeLayer() { return Ref<Layer>(Layer::layer()); }

std::vector<Layer*> order(const View* v) {
    std::vector<Layer*> out;
    for (const Ref<Layer>& l : v->sublayers()) out.push_back(l.get());
    return out;
}

}  // namespace

TEST(ViewLayerTest, AddingKeepsBackToFrontOrderAndReAddingBringsToFront) {
    AutoreleasePool pool;
    Ref<View> view = makeView({{0, 0}, {100, 100}});
    Ref<Layer> a = makeLayer(), b = makeLayer(), c = makeLayer();
    // Taken as a baseline because the autorelease pool may still hold references of its own; only
    // the difference the view makes is tested.
    const auto owned = a->retainCount();
    view->addSublayer(a);
    view->addSublayer(b);
    view->addSublayer(c);
    view->addSublayer(nullptr);
    EXPECT_EQ(order(view), (std::vector<Layer*>{a, b, c}));
    EXPECT_EQ(a->superview(), view.get());
    EXPECT_EQ(a->retainCount(), owned + 1) << "the view holds its layers";

    view->addSublayer(a);
    EXPECT_EQ(order(view), (std::vector<Layer*>{b, c, a}));
    EXPECT_EQ(a->retainCount(), owned + 1) << "still held once";
}

TEST(ViewLayerTest, InsertingPlacesByIndexCountedWithoutTheLayerItself) {
    AutoreleasePool pool;
    Ref<View> view = makeView({{0, 0}, {100, 100}});
    Ref<Layer> a = makeLayer(), b = makeLayer(), c = makeLayer(), d = makeLayer();
    view->insertSublayer(a, 0);
    // Index 0 is the back, so b pushes a up; c at 1 then lands between them.
    view->insertSublayer(b, 0);
    view->insertSublayer(c, 1);
    EXPECT_EQ(order(view), (std::vector<Layer*>{b, c, a}));
    view->insertSublayer(d, 3);
    EXPECT_EQ(order(view), (std::vector<Layer*>{b, c, a, d}));
    // Moving within the view: b leaves, then goes to index 3 of the rest.
    view->insertSublayer(b, 3);
    EXPECT_EQ(order(view), (std::vector<Layer*>{c, a, d, b}));

    Ref<Layer> e = makeLayer();
    // e is not in the view yet, so all 4 layers count and 4 is the last valid index. The refused
    // call leaves both e and the list untouched.
    EXPECT_EQ(knot_test::assertionReason([&] { view->insertSublayer(e, 9); }), "Layer index 9 beyond 4 layers");
    EXPECT_EQ(e->superview(), nullptr);
    EXPECT_EQ(view->sublayers().size(), 4u);
}

TEST(ViewLayerTest, RemovingLetsGoAndIgnoresStrangers) {
    AutoreleasePool pool;
    Ref<View> view = makeView({{0, 0}, {100, 100}});
    Ref<View> other = makeView({{0, 0}, {10, 10}});
    Ref<Layer> a = makeLayer(), b = makeLayer(), stranger = makeLayer();
    other->addSublayer(stranger);
    view->addSublayer(a);
    view->addSublayer(b);

    // Removal must check that the layer belongs to this view, or it would detach stranger from
    // other.
    view->removeSublayer(stranger);
    view->removeSublayer(nullptr);
    EXPECT_EQ(stranger->superview(), other.get());
    EXPECT_EQ(view->sublayers().size(), 2u);

    view->removeSublayer(a);
    EXPECT_EQ(a->superview(), nullptr);
    EXPECT_EQ(order(view), (std::vector<Layer*>{b}));
    b->removeFromSuperview();
    EXPECT_TRUE(view->sublayers().empty());
    b->removeFromSuperview();  // no superview: nothing happens

    // A layer only the view held goes away with its removal, safely.
    WeakRef<Layer> lone;
    {
        // Draining this inner pool drops the autoreleased reference, which leaves the view as the
        // only owner.
        AutoreleasePool inner;
        Layer* l = Layer::layer();
        lone = l;
        view->addSublayer(l);
    }
    ASSERT_TRUE(lone);
    // The layer loses its last reference inside its own method, so that method must not depend on
    // the view's reference to stay alive.
    lone.get()->removeFromSuperview();
    EXPECT_FALSE(lone);
}

TEST(ViewLayerTest, ALayerMovesBetweenViewsAndOutlivesItsView) {
    AutoreleasePool pool;
    Ref<View> first = makeView({{0, 0}, {100, 100}});
    Ref<View> second = makeView({{0, 0}, {50, 50}});
    Ref<Layer> a = makeLayer(), b = makeLayer();
    first->addSublayer(a);
    first->addSublayer(b);
    second->addSublayer(a);
    EXPECT_EQ(order(first), (std::vector<Layer*>{b}));
    EXPECT_EQ(order(second), (std::vector<Layer*>{a}));
    EXPECT_EQ(a->superview(), second.get());

    second->insertSublayer(b, 0);
    EXPECT_TRUE(first->sublayers().empty());
    EXPECT_EQ(order(second), (std::vector<Layer*>{b, a}));

    // a and b survive through their own Refs. A superview pointer left in place would dangle, and
    // the removeFromSuperview below would follow it.
    second = nullptr;  // the view goes; its layers forget it
    EXPECT_EQ(a->superview(), nullptr);
    EXPECT_EQ(b->superview(), nullptr);
    a->removeFromSuperview();
    first->addSublayer(a);
    EXPECT_EQ(a->superview(), first.get());
}

}  // namespace view_layer_test_cpp
