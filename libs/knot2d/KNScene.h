// KNScene: the root node of what the director draws. Every screen is a
// scene; the director runs one at a time and hands over from one to the next.
// A scene differs from a plain node only in its starting geometry: it covers
// the window (content size = the window size when it is made), its position
// places its lower-left corner, and it scales and turns about its centre.
//
//   KNScene* scene = KNScene::node();
//   scene->addChild(layer);
//   director->runWithScene(scene);
#pragma once

#include "knot2d/KNNode.h"

class KNScene : public KNNode {
public:
    static KNScene* node();

    // The node's init, then: anchor ignored for the position, anchor point
    // (0.5, 0.5), content size = the director's window size now.
    bool init() override;

protected:
    ~KNScene() override = default;
};
