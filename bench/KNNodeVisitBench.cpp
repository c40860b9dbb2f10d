// One visit of a 10,000-node tree that draws nothing: the cost of walking the
// scene graph each frame (matrix pushes, transforms, child order) on its own.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "knot2d/KNNode.h"
#include "mxmath/mxmath.h"

namespace {

// A root with 100 children of 99 children each: 10,000 nodes below the
// root, placed, turned and scaled so that every transform is a real one.
platform::Ref<KNNode> makeTree() {
    auto root = platform::make<KNNode>(&KNNode::init);
    for (int i = 0; i < 100; ++i) {
        auto group = platform::make<KNNode>(&KNNode::init);
        group->setPosition({static_cast<double>(i * 10), 5});
        group->setRotation(static_cast<float>(i));
        root->addChild(group, i % 3 - 1);
        for (int j = 0; j < 99; ++j) {
            auto leaf = platform::make<KNNode>(&KNNode::init);
            leaf->setPosition({static_cast<double>(j), static_cast<double>(i)});
            leaf->setScale(1.0f + static_cast<float>(j % 5) / 10);
            leaf->setContentSize({10, 10});
            leaf->setAnchorPoint({0.5, 0.5});
            group->addChild(leaf, j % 5 - 2);
        }
    }
    return root;
}

void BM_NodeVisit(benchmark::State& state) {
    platform::AutoreleasePool pool;
    auto root = makeTree();
    mxGLMatrixMode(MX_GL_MODELVIEW);
    mxGLLoadIdentity();
    root->visit();  // sorts the children and caches the transforms once
    for (auto _ : state) root->visit();
    state.SetItemsProcessed(state.iterations() * 10000);
}

BENCHMARK(BM_NodeVisit)->Unit(benchmark::kMicrosecond);

}  // namespace
