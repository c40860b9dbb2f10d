// KNClippingNode: draws itself and its children only where another node, the
// stencil, draws (or, inverted, only where it does not), with one bit of the
// stencil buffer per nesting level. Transparent texels of a textured stencil
// can be cut away with an alpha threshold.
//
//   KNClippingNode* window = KNClippingNode::clippingNodeWithStencil(KNSprite::spriteWithFile("mask.png"));
//   window->setAlphaThreshold(0.5f);      // only texels above half alpha clip
//   window->addChild(picture);
//   layer->addChild(window);
//
// The framebuffer needs a stencil buffer (a view made with
// kKNDepthFormat24Stencil8). Without one the children are drawn unclipped.
// One visit:
//
//   1. layer = the enclosing clipping nodes + 1; no bit left: draw unclipped
//   2. clear this layer's bit (set it, when inverted) over the whole buffer
//   3. draw the stencil (in this node's space) into the bit only: colour and
//      depth stay untouched
//   4. draw this node and its children where this bit and every outer
//      layer's bit are set
//   5. put the stencil state back as it was
#pragma once

#include <cstdint>

#include "knot2d/KNNode.h"

class KNClippingNode : public KNNode {
public:
    // Autoreleased, or null.
    static KNClippingNode* clippingNode();
    static KNClippingNode* clippingNodeWithStencil(KNNode* stencil);

    KNClippingNode() = default;
    bool init() override;
    // Alpha threshold 1 (no alpha test), not inverted. Reads the stencil
    // buffer's bit count of the bound framebuffer the first time a clipping
    // node is made with the current GL context.
    bool initWithStencil(KNNode* stencil);

    void onEnter() override;
    void onEnterTransitionDidFinish() override;
    void onExitTransitionDidStart() override;
    void onExit() override;
    void visit() override;

    // Drawn with this node's transform, as if it were a child; not a child.
    KNNode* stencil() const { return _stencil.get(); }
    void setStencil(KNNode* stencil) { _stencil = stencil; }
    // Below 1, the stencil and all its descendants draw with the alpha-test
    // program, so that texels at or below the threshold do not clip.
    float alphaThreshold() const { return _alphaThreshold; }
    void setAlphaThreshold(float threshold) { _alphaThreshold = threshold; }
    bool inverted() const { return _inverted; }
    void setInverted(bool inverted) { _inverted = inverted; }

    // The stencil bits found (-1 before the first clipping node), and the
    // layer being drawn (-1 when no clipping node draws).
    static std::int32_t stencilBits();
    static std::int32_t currentLayer();

protected:
    ~KNClippingNode() override = default;

private:
    platform::Ref<KNNode> _stencil;
    float _alphaThreshold = 1;
    bool _inverted = false;
};
